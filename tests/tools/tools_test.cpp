// The peer tools as separate processes: their command lines, bookingsim's answers, records and
// misbehaviour, bdeterm's frames and replies, and bdeterm's server facing malformed requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

using std::chrono::milliseconds;
using testsupport::BinPath;
using testsupport::ChildProcess;
using testsupport::TempDir;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Loopback helpers

int ConnectTo(const std::string& ip, int port) {
    // Opens a blocking TCP connection to ip:port and returns the descriptor, or -1 when connect
    // fails. Close-on-exec keeps the descriptor out of the child processes the tests start.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the bytes. It stops without a word on an error or a
// zero result. MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE in the test
// process.
void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// What ReadUpTo collected. `closed` separates a peer that ended the connection from one that only
// stayed silent until the timeout.
struct Received {
    std::string bytes;
    bool closed = false;  // the peer closed its end (or reset the connection)
};

// Reads until `size` bytes came, the peer closed, or `timeout` passed.
Received ReadUpTo(int fd, size_t size, milliseconds timeout) {
    // Recomputes the time left before every poll, so the whole call waits at most `timeout`. A
    // poll that is not ready breaks out with `closed` still false. A read of zero or an error sets
    // `closed`. Each read asks only for the bytes still missing, so the result never exceeds
    // `size`.
    Received r;
    auto deadline = Clock::now() + timeout;
    char buffer[4096];
    while (r.bytes.size() < size) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - r.bytes.size()));
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(buffer, static_cast<size_t>(n));
    }
    return r;
}

using OneShotServer = testsupport::ScriptedPeer;

// Starts the program with `out`'s folder as its working folder. It waits until stdout shows
// "listening on" or the process has ended, then expects the process to still be running, printing
// its stderr otherwise. The child is returned either way.
std::unique_ptr<ChildProcess> StartListening(std::vector<std::string> argv, const TempDir& out) {
    auto child = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, "", out.path());
    ChildProcess* raw = child.get();
    EXPECT_TRUE(testsupport::WaitUntil([raw] {
        return raw->Stdout().find("listening on") != std::string::npos || !raw->Running();
    }));
    EXPECT_TRUE(raw->Running()) << raw->Stderr();
    return child;
}

// ---------------------------------------------------------------------------------------------
// Command lines

TEST(ToolsCommandLine, HelpSucceedsAndBadCommandLinesFailWithOne) {
    // Each argument list with the exit status it must end with: 0 for the help requests, 1 for
    // every malformed or incomplete command line of either tool.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::string bdeterm = BinPath("bdeterm"), bookingsim = BinPath("bookingsim");
    const Case cases[] = {
        {{bdeterm, "--help"}, 0},
        {{bdeterm, "send", "--help"}, 0},
        {{bookingsim, "--help"}, 0},
        {{bdeterm}, 1},
        {{bdeterm, "frob"}, 1},
        {{bdeterm, "send", "--type", "logon"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1", "--type", "logon"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1:99999", "--type", "logon"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "nonsense"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "256"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "logon", "--echo", "300"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "logon", "--data-hex", "ABC"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "1", "--data", "a", "--data-hex", "62"},
         1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "1", "--data", std::string(256, 'a')},
         1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "1", "--timeout", "-1"}, 1},
        {{bdeterm, "send", "--to", "127.0.0.1:1", "--type", "1", "--from", "localhost"}, 1},
        {{bdeterm, "serve", "--listen", "127.0.0.1:1"}, 1},
        {{bdeterm, "serve", "--listen", "127.0.0.1:1", "--store", "/no/such/folder"}, 1},
        {{bdeterm, "serve", "--listen", "127.0.0.1:1", "--store", "/tmp", "--count", "0"}, 1},
        {{bookingsim}, 1},
        {{bookingsim, "--port", "0"}, 1},
        {{bookingsim, "--port", "20000", "--mode", "weird"}, 1},
        {{bookingsim, "--port", "20000", "--bind", "1.2.3"}, 1},
        {{bookingsim, "--port", "20000", "--delay", "x"}, 1},
        {{bookingsim, "--port", "20000", "--raw-dir", "/no/such/folder"}, 1},
        {{bookingsim, "--port", "20000", "--unknown", "1"}, 1},
    };
    for (const Case& c : cases) {
        // Shows the arguments after the program path, each cut to 40 characters, so the
        // 256-character data argument does not flood a failure message.
        std::string shown;
        for (size_t i = 1; i < c.args.size(); ++i)
            shown += c.args[i].substr(0, 40) + " ";
        EXPECT_EQ(testsupport::RunToEnd(c.args, {}, nullptr, std::chrono::seconds(10)), c.exitCode)
            << shown;
    }
}

TEST(ToolsCommandLine, BothServersEndOnSigtermWithZero) {
    TempDir dir;
    int port = testsupport::PickFreePort();
    auto sim = StartListening({BinPath("bookingsim"), "--port", std::to_string(port)}, dir);
    auto term = StartListening(
        {BinPath("bdeterm"), "serve", "--listen",
         "127.0.0.1:" + std::to_string(testsupport::PickFreePort()), "--store", dir.path()},
        dir);
    for (ChildProcess* child : {sim.get(), term.get()}) {
        child->Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(child->Wait(std::chrono::seconds(5), &code));
        EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(sim->Stdout(), "listening on 127.0.0.1:" + std::to_string(port) + "\n");
}

// ---------------------------------------------------------------------------------------------
// bookingsim

std::string Booking(char kind, const std::string& data) {
    std::string record = std::string(20, '0') + "127.000.000.005" + std::string(12, '0') + kind;
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", data.size());
    record += length;
    record += data;
    record.resize(309, '\0');
    return record;
}

class BookingsimTest : public ::testing::Test {
  protected:
    // Runs bookingsim on port_, recording to dir_/record, with `extra` appended. Assigning sim_
    // destroys any bookingsim started before.
    void Start(std::vector<std::string> extra) {
        std::vector<std::string> argv = {BinPath("bookingsim"), "--port", std::to_string(port_),
                                         "--record", dir_.File("record")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim_ = StartListening(argv, dir_);
    }
    // Sends one booking and reads what comes back within `timeout`.
    Received Exchange(const std::string& booking, milliseconds timeout = milliseconds(3000)) {
        // Each exchange uses a fresh connection. Asking for 100000 bytes means reading until the
        // peer closes or the timeout passes.
        int fd = ConnectTo("127.0.0.1", port_);
        EXPECT_GE(fd, 0);
        // Returns an empty Received, so the caller's expectations fail on the contents rather than
        // on a bad descriptor.
        if (fd < 0)
            return {};
        SendAll(fd, booking);
        Received r = ReadUpTo(fd, 100000, timeout);
        close(fd);
        return r;
    }
    std::vector<std::string> Record() { return testsupport::ReadLines(dir_.File("record")); }

    TempDir dir_;
    int port_ = testsupport::PickFreePort();
    std::unique_ptr<ChildProcess> sim_;
};

TEST_F(BookingsimTest, AnswersEachBookingAndRecordsItOnceWhole) {
    testsupport::MakeDirs(dir_.File("raw"));
    Start({"--answer-data", "HELLO", "--raw-dir", dir_.File("raw")});
    const std::string bookings[] = {Booking('B', "AB"),
                                    Booking('Z',
                                            "21 N\x01\\x\x7F"
                                            "end"),
                                    Booking('B', "")};
    for (const std::string& b : bookings) {
        Received r = Exchange(b);
        EXPECT_EQ(r.bytes, std::string(48, '0') + "0005HELLO");
        EXPECT_TRUE(r.closed);
    }
    const std::string header = std::string(20, '0') + "127.000.000.005" + std::string(12, '0');
    EXPECT_EQ(Record(), (std::vector<std::string>{header + "B0002\tAB",
                                                  header + "Z0011\t21 N\\x01\\x5Cx\\x7Fend",
                                                  header + "B0000\t"}));
    for (int i = 0; i < 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "raw/booking-%06d.bin", i + 1);
        // The raw file must hold the whole 309 bytes, NUL padding included.
        EXPECT_TRUE(testsupport::ReadFile(dir_.File(name)) == bookings[i]) << name;
    }
}

// One bookingsim per mode, each on its own port. Each mode is checked for the exact bytes
// answered, whether the connection closed, and the least time the answer took. "silent" leaves the
// connection open, so Exchange waits the full 1500 ms. "close-mid" sends the first 27 of the 54
// answer bytes. "oversize" declares 300 data bytes and sends exactly 300. "late" with a 0.5 s
// delay must take at least 450 ms.
TEST_F(BookingsimTest, MisbehavesAsAsked) {
    const std::string full = std::string(48, '0') + "0002OK";
    struct Case {
        const char* mode;
        std::vector<std::string> extra;
        std::string answer;
        bool closed;
        milliseconds atLeast;
    };
    const Case cases[] = {
        {"normal", {}, full, true, milliseconds(0)},
        {"silent", {}, "", false, milliseconds(0)},
        {"late", {"--delay", "0.5"}, full, true, milliseconds(450)},
        {"close", {}, "", true, milliseconds(0)},
        {"close-mid", {}, full.substr(0, full.size() / 2), true, milliseconds(0)},
        {"bad-header", {}, std::string(48, '0') + "abcdOK", true, milliseconds(0)},
        {"oversize",
         {},
         std::string(48, '0') + "0300OK" + std::string(298, 'X'),
         true,
         milliseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> extra = {"--mode", c.mode};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        port_ = testsupport::PickFreePort();
        Start(extra);
        auto start = Clock::now();
        Received r = Exchange(Booking('B', c.mode), milliseconds(1500));
        EXPECT_EQ(r.bytes, c.answer);
        EXPECT_EQ(r.closed, c.closed);
        EXPECT_GE(Clock::now() - start, c.atLeast);
        // Ends this mode's bookingsim before the next one starts. All modes write to one record
        // file, so the final count covers every case.
        sim_.reset();
    }
    // Every booking was recorded, however it was answered.
    EXPECT_EQ(Record().size(), std::size(cases));
}

// The first 100 of 309 bytes are sent and the connection is closed. That booking is not recorded,
// the next whole booking gets the normal answer, and stderr names the byte counts.
TEST_F(BookingsimTest, AnIncompleteBookingIsNotRecordedAndTheNextIsServed) {
    Start({});
    int fd = ConnectTo("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, Booking('B', "CUT").substr(0, 100));
    close(fd);
    EXPECT_EQ(Exchange(Booking('B', "WHOLE")).bytes, std::string(48, '0') + "0002OK");
    auto record = Record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_NE(record[0].find("\tWHOLE"), std::string::npos);
    EXPECT_NE(sim_->Stderr().find("incomplete booking: 100 of 309 bytes"), std::string::npos);
}

// With --count 2, bookingsim ends by itself with status 0 after the second booking, and it records
// both.
TEST_F(BookingsimTest, CountEndsTheProgramAfterThatManyBookings) {
    Start({"--count", "2"});
    Exchange(Booking('B', "1"));
    Exchange(Booking('B', "2"));
    int code = -1;
    ASSERT_TRUE(sim_->Wait(std::chrono::seconds(5), &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Record().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// bdeterm send

TEST(BdetermSend, SendsTheFrameAndPrintsTheReplyOrFailsWithTwo) {
    // Each case gives bdeterm send its extra arguments and a script the one-shot server runs on
    // its single connection. The script stores what bdeterm sent in `received` and may answer. A
    // frame here is an echo byte, a type byte, a length byte and the data.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::function<void(int fd, std::string* received)> script;
        std::string expectedFrame;
        int exitCode;
        std::string output;  // stdout on success, a piece of stderr otherwise
    };
    const Case cases[] = {
        {"whole reply",
         {"--type", "booking-answer", "--echo", "7", "--data", "HELLO"},
         [](int fd, std::string* got) {
             *got = ReadUpTo(fd, 8, milliseconds(2000)).bytes;
             // Answers with echo 7, type 0x86 and three data bytes, which bdeterm prints as the
             // output line of this case shows.
             SendAll(fd, std::string("\x07\x86\x03"
                                     "A\x01\\",
                                     6));
         },
         std::string("\x07\x81\x05HELLO", 8),
         0,
         "echo=7 type=0x86 length=3 data=A\\x01\\x5C\n"},
        {"hex data and a declared length",
         {"--type", "0x83", "--data-hex", "46454c4c00ff", "--length", "200"},
         [](int fd, std::string* got) {
             *got = ReadUpTo(fd, 9, milliseconds(2000)).bytes;
             // --length 200 puts 0xC8 into the length byte, although only the six bytes decoded
             // from --data-hex follow it.
             SendAll(fd, std::string("\x00\x85\x00", 3));
         },
         std::string("\x00\x83\xC8"
                     "FELL\x00\xFF",
                     9),
         0,
         "echo=0 type=0x85 length=0 data=\n"},
        {"partial frame",
         {"--type", "130", "--data", "ABCDEFGH", "--partial", "--timeout", "1"},
         [](int fd, std::string* got) { *got = ReadUpTo(fd, 11, milliseconds(1500)).bytes; },
         std::string("\x00\x82\x08"
                     "ABCD",
                     7),
         2,
         "no reply"},
        {"closed without a reply",
         {"--type", "logon"},
         [](int fd, std::string* got) { *got = ReadUpTo(fd, 3, milliseconds(2000)).bytes; },
         std::string("\x00\x80\x00", 3),
         2,
         "no reply: connection closed"},
        {"reply cut short",
         {"--type", "booking", "--echo", "0x11", "--data", "X"},
         [](int fd, std::string* got) {
             *got = ReadUpTo(fd, 4, milliseconds(2000)).bytes;
             // The reply declares 5 data bytes but carries only 2, which bdeterm must report as an
             // incomplete reply.
             SendAll(fd, std::string("\x11\x86\x05"
                                     "AB",
                                     5));
         },
         std::string("\x11\x82\x01X", 4),
         2,
         "reply incomplete: connection closed by the peer after 2 of 5"},
        {"no reply in time",
         {"--type", "download", "--data", "FEHL", "--timeout", "0.3"},
         [](int fd, std::string* got) {
             *got = ReadUpTo(fd, 7, milliseconds(2000)).bytes;
             // Holds the connection open until bdeterm closes it, so its 0.3 s timeout, not a
             // close, ends the wait.
             ReadUpTo(fd, 1, milliseconds(3000));  // until bdeterm gives up and closes
         },
         std::string("\x00\x83\x04"
                     "FEHL",
                     7),
         2,
         "no reply: timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        int port = testsupport::PickFreePort();
        std::string received;
        OneShotServer server(port, [&](int fd) { c.script(fd, &received); });
        std::vector<std::string> argv = {
            BinPath("bdeterm"), "send",     "--to", "127.0.0.1:" + std::to_string(port),
            "--from",           "127.0.0.5"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        int code = -1;
        {
            ChildProcess child(argv, {}, "", dir.path());
            ASSERT_TRUE(child.Wait(std::chrono::seconds(10), &code));
            if (c.exitCode == 0) {
                EXPECT_EQ(child.Stdout(), c.output);
            } else {
                EXPECT_NE(child.Stderr().find(c.output), std::string::npos) << child.Stderr();
            }
        }
        server.Join();
        EXPECT_EQ(code, c.exitCode);
        EXPECT_TRUE(received == c.expectedFrame);
        EXPECT_EQ(server.peerIp(), "127.0.0.5");
    }
}

// A free port with nobody listening ends send with status 2, the same status as the reply
// failures.
TEST(BdetermSend, NobodyListeningFailsWithTwo) {
    int port = testsupport::PickFreePort();
    EXPECT_EQ(testsupport::RunToEnd({BinPath("bdeterm"), "send", "--to",
                                     "127.0.0.1:" + std::to_string(port), "--type", "logon"}),
              2);
}

// ---------------------------------------------------------------------------------------------
// bdeterm serve

TEST(BdetermServe, AnswersMalformedRequestsWithAnErrorAndStoresOnlyPlainNames) {
    // Each request gets its own connection and exactly one answer line, and each adds one report
    // line in order. Rejected here are an unknown verb, month 13, CLOCK without its flag, a name
    // with "../", and a negative size. "FILE F 3 1" followed by three bytes is stored as store/F.
    TempDir dir;
    testsupport::MakeDirs(dir.File("store"));
    int port = testsupport::PickFreePort();
    auto term = StartListening(
        {BinPath("bdeterm"), "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--store",
         dir.File("store"), "--report", dir.File("report")},
        dir);
    struct Case {
        std::string request;
        std::string answer;
        std::string report;
    };
    const Case cases[] = {
        {"HELLO\n", "ERR bad request\n", "bad request: HELLO"},
        {"CLOCK 2026-13-01 10:00:00 *SYSVAL 1\n", "ERR bad request\n",
         "bad request: CLOCK 2026-13-01 10:00:00 *SYSVAL 1"},
        {"CLOCK 2026-12-12 10:00:00 *SYSVAL\n", "ERR bad request\n",
         "bad request: CLOCK 2026-12-12 10:00:00 *SYSVAL"},
        {"FILE ../x 3 1\nabc", "ERR bad file name\n", "bad request: file name ../x"},
        {"FILE F -3 1\n", "ERR bad request\n", "bad request: FILE F -3 1"},
        {"FILE F 3 1\nabc", "OK\n", "file F 3 bytes flag=1"},
        {"CLOCK 2026-12-12 10:00:00 *SYSVAL 1\n", "OK\n",
         "clock 2026-12-12 10:00:00 mode=*SYSVAL flag=1"},
    };
    std::vector<std::string> expectedReport;
    for (const Case& c : cases) {
        int fd = ConnectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        SendAll(fd, c.request);
        EXPECT_EQ(ReadUpTo(fd, 100, milliseconds(3000)).bytes, c.answer) << c.request;
        close(fd);
        expectedReport.push_back(c.report);
    }
    EXPECT_EQ(testsupport::ReadLines(dir.File("report")), expectedReport);
    // "../x" from inside store would be dir/x, so its absence shows that nothing was written
    // outside the store.
    EXPECT_FALSE(testsupport::FileExists(dir.File("x")));
    EXPECT_EQ(testsupport::ReadFile(dir.File("store/F")), "abc");
}

TEST(BdetermServe, ServersOnTwoLoopbackAddressesShareAPort) {
    TempDir dir;
    testsupport::MakeDirs(dir.File("store"));
    int port = testsupport::PickFreePort();
    std::vector<std::unique_ptr<ChildProcess>> terms;
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        terms.push_back(StartListening(
            {BinPath("bdeterm"), "serve", "--listen", std::string(ip) + ":" + std::to_string(port),
             "--store", dir.File("store"), "--count", "1"},
            dir));
    }
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        int fd = ConnectTo(ip, port);
        ASSERT_GE(fd, 0) << ip;
        SendAll(fd, "CLOCK 2026-12-12 10:00:00 *SYSVAL 1\n");
        EXPECT_EQ(ReadUpTo(fd, 100, milliseconds(3000)).bytes, "OK\n");
        close(fd);
    }
    for (auto& t : terms) {
        int code = -1;
        ASSERT_TRUE(t->Wait(std::chrono::seconds(5), &code));
        EXPECT_EQ(code, 0);
    }
}

}  // namespace
