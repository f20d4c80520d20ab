// Terminals served by the real gateway over loopback, with bookingsim as the booking program
// and bdeterm as the terminal side of the terminal library.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/varnek.h"
#include "tests/core/gateway.h"

namespace gateway {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

class ServingTest : public GatewayTest {
  protected:
    ts::ChildProcess& StartBookingProgram(const std::string& answer) {
        std::vector<std::string> argv = {
            ts::BinPath("bookingsim"), "--port", std::to_string(bookingPort),
            "--answer-data",           answer,   "--record",
            dir.File("bookings.txt")};
        helpers.push_back(std::make_unique<ts::ChildProcess>(argv, Environment(), "", dir.path()));
        auto& program = *helpers.back();
        EXPECT_TRUE(ts::WaitUntil(
            [&] { return program.Stdout().find("listening on") != std::string::npos; }, 10s));
        return program;
    }
};

TEST_F(ServingTest, LogOnRegistersTheTerminalAndItsBookingsReachTheBookingProgram) {
    StartBookingProgram("HELLO");
    Start();
    ASSERT_TRUE(WaitStarted());

    Reply logOn = SendFrame(srvPort, "127.0.0.2", 0x80, "AB", 11);
    ASSERT_TRUE(logOn.complete);
    EXPECT_EQ(logOn.bytes, std::string("\x0b\x85\x00", 3));
    auto lines = ts::ReadLines(TerminalDat());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 15), "127.000.000.002");
    EXPECT_EQ(lines[0].substr(52, 2), "A1");

    Reply withAnswer = SendFrame(srvPort, "127.0.0.2", 0x81, "X1 4711", 12);
    ASSERT_TRUE(withAnswer.complete);
    EXPECT_EQ(withAnswer.echo(), 12);
    EXPECT_EQ(withAnswer.type(), 0x86);
    EXPECT_EQ(withAnswer.data(), "HELLO");

    Reply plain = SendFrame(srvPort, "127.0.0.2", 0x82, "X1 4712", 13);
    EXPECT_EQ(plain.bytes, std::string("\x0d\x85\x00", 3));

    // The booking program saw both, each with the terminal's IP at header offset 20.
    auto bookings = ts::ReadLines(dir.File("bookings.txt"));
    ASSERT_EQ(bookings.size(), 2u);
    EXPECT_EQ(bookings[0].substr(20, 15), "127.000.000.002");
    EXPECT_NE(bookings[0].find("X1 4711"), std::string::npos);
    EXPECT_NE(bookings[1].find("X1 4712"), std::string::npos);

    // Three messages in, three replies out, each journaled with the normalised IP.
    auto in = ts::ReadLines(WorkFile("MSGIN.LOG"));
    auto out = ts::ReadLines(WorkFile("MSGOUT.LOG"));
    ASSERT_EQ(in.size(), 3u);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& line : in)
        EXPECT_EQ(line.substr(0, 30), "127.000.000.002BDE-Terminal   ");
    EXPECT_EQ(out[1].substr(45, 4), "0x86");
}

// The number of lines of `raw` when every one ends in `end` (the last one too), else -1.
int LinesEndingIn(const std::string& raw, const std::string& end) {
    int lines = 0;
    for (size_t start = 0; start < raw.size(); ++lines) {
        const size_t feed = raw.find('\n', start);
        if (feed == std::string::npos)
            return -1;
        const bool withCr = feed > start && raw[feed - 1] == '\r';
        if (withCr != (end == "\r\n"))
            return -1;
        start = feed + 1;
    }
    return lines;
}

// The journals and the terminal file end their lines as the system's text mode does: CR LF on
// Windows, LF on Linux. A terminal file an earlier installation wrote with CR LF, with a line LF
// after it (a mix), is read whole: both its terminals are known at their log-on, and only a new
// terminal's line is added, after the old lines as they were.
TEST_F(ServingTest, LinesEndAsTheSystemsTextModeAndACrLfTerminalFileIsRead) {
#ifdef _WIN32
    const std::string end = "\r\n";
#else
    const std::string end = "\n";
#endif
    std::string old = TerminalLine("127.000.000.001", '0');
    old.insert(old.size() - 1, "\r");
    old += TerminalLine("127.000.000.002", '0');
    ts::WriteFile(TerminalDat(), old);
    Start();
    ASSERT_TRUE(WaitStarted());
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
        ASSERT_TRUE(SendFrame(srvPort, ip, 0x80, "AB").complete) << ip;
    ASSERT_TRUE(ts::WaitUntil([&] { return ts::ReadLines(WorkFile("MSGOUT.LOG")).size() == 3; }));

    const std::string terminals = ts::ReadFile(TerminalDat());
    ASSERT_GT(terminals.size(), old.size());
    EXPECT_EQ(terminals.substr(0, old.size()), old);
    const std::string added = terminals.substr(old.size());
    EXPECT_EQ(added.substr(0, 15), "127.000.000.003");
    EXPECT_EQ(LinesEndingIn(added, end), 1) << added;
    for (const char* journal : {"MSGIN.LOG", "MSGOUT.LOG"})
        EXPECT_EQ(LinesEndingIn(ts::ReadFile(WorkFile(journal)), end), 3) << journal;
}

TEST_F(ServingTest, UnlistedTerminalGetsError45AndIsLogged) {
    Start();
    ASSERT_TRUE(WaitStarted());
    Reply reply = SendFrame(srvPort, "127.0.0.3", 0x82, "X1 1", 5);
    EXPECT_EQ(reply.bytes, std::string("\x05\x84\x02"
                                       "45",
                                       5));
    auto entries =
        ts::FindLog(Log(), "Fehler CheckClient(): Terminal: 127.000.000.003 nicht angemeldet!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "HandleSession()");
    EXPECT_FALSE(ts::FileExists(TerminalDat()));
}

// A terminal's escape sequences, backspaces and bells reach none of the files an operator
// reads with cat or tail; umlauts do. The files hold booking data: owner and group only.
TEST_F(ServingTest, ControlBytesAreMaskedAndTheFilesAreForOwnerAndGroupOnly) {
    Start();
    ASSERT_TRUE(WaitStarted());
    Reply logOn = SendFrame(srvPort, "127.0.0.4", 0x80, "AB\x1b[2J\x08\x07\x7f\xe4!", 3);
    ASSERT_TRUE(logOn.complete);
    ASSERT_TRUE(ts::WaitUntil([&] { return ts::ReadLines(WorkFile("MSGOUT.LOG")).size() == 1; }));
    auto terminals = ts::ReadLines(TerminalDat());
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0].substr(52), "A1?[2J???\xe4!");
    auto in = ts::ReadLines(WorkFile("MSGIN.LOG"));
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].substr(52), "AB?[2J???\xe4!");
#ifndef _WIN32  // file rights of owner, group and others are a POSIX matter
    for (const std::string& file : {TerminalDat(), WorkFile("MSGIN.LOG"), WorkFile("MSGOUT.LOG")}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
    }
#endif
}

TEST_F(ServingTest, DownloadRequestIsServedThroughTheTerminalLibrary) {
    settings["TERMCHECK"] = "TRUE";
    ts::WriteFile(TerminalDat(), TerminalLine("127.000.000.001", '0'));
    ts::WriteFile(downloadDir + "/PROG", "program text\n");
    StartTerminal("127.0.0.1");
    Start();
    ASSERT_TRUE(WaitStarted());

    Reply reply = SendFrame(srvPort, "127.0.0.1", 0x83, "PROG", 9);
    EXPECT_EQ(reply.bytes, std::string("\x09\x85\x00", 3));
    EXPECT_EQ(ts::ReadFile(storeDir + "/127.0.0.1/PROG"), "program text\n");

    // A file that is not there: the library's 10 becomes error 94.
    Reply missing = SendFrame(srvPort, "127.0.0.1", 0x83, "NOPE", 9);
    EXPECT_EQ(missing.bytes, std::string("\x09\x84\x02"
                                         "94",
                                         5));
    EXPECT_EQ(CountLog("Fehler: DuvrokDownload! IP:127.000.000.001 File:NOPE"), 1u);
}

// A terminal that sends frame after frame cut short, each of another length, gives log texts
// that differ only in their byte counts. They are one entry and its count: the flood costs a
// few lines, and an error logged before it is not rotated out of the log by it.
TEST_F(ServingTest, CutFramesOfEveryLengthCostAFewLogLinesAndAnEarlierErrorSurvives) {
    settings["MAXLOGSIZE"] = "8";  // KB: 6 files hold some 250 lines, far fewer than the flood
    // Errors and notices: the trace level writes every message's line by design.
    settings["ERRLEVEL"] = "100";
    Start();
    ASSERT_TRUE(WaitStarted());
    const std::string earlier = "Fehler CheckClient(): Terminal: 127.000.000.003 nicht angemeldet!";
    ASSERT_EQ(SendFrame(srvPort, "127.0.0.3", 0x82, "X1 1", 5).data(), "45");
    ASSERT_TRUE(WaitLog(earlier));

    constexpr int kFrames = 3000;
    int answered = 0;
    for (int i = 0; i < kFrames; ++i) {
        const int declared = 1 + i % 250;
        std::string frame = {static_cast<char>(i), static_cast<char>(0x82),
                             static_cast<char>(declared)};
        frame += std::string(static_cast<size_t>(declared / 2), 'x');
        // The terminal's end comes at once: the gateway's read fails now, not after BDETOUT.
        if (SendAndEnd(srvPort, "127.0.0.5", frame).data() == "45")
            ++answered;
    }
    EXPECT_EQ(answered, kFrames);
    RequestStop();
    EXPECT_EQ(WaitEnded(), kExitStopped);

    std::vector<ts::LogEntry> all;
    for (int g = 5; g >= 0; --g) {
        const std::string file = g == 0 ? LogPath() : LogPath() + "." + std::to_string(g);
        for (auto& entry : ts::ReadLog(file))
            all.push_back(entry);
    }
    EXPECT_LE(all.size(), 40u);
    EXPECT_EQ(ts::FindLog(all, earlier).size(), 1u);
    // Not one frame goes uncounted: the first read error whole, the others in summaries.
    long long readErrors = 0;
    for (const auto& entry : ts::FindLog(all, "Fehler CSocketReadOfLen")) {
        if (entry.text2.rfind("repeated ", 0) == 0)
            readErrors += std::stoll(entry.text2.substr(9));
        else
            ++readErrors;
    }
    EXPECT_EQ(readErrors, kFrames);
}

// The journals turn over at the first message of a new week, by the gateway's own clock; the
// terminal file, written the same way, keeps every line.
TEST_F(ServingTest, TheJournalsTurnOverWeeklyAndTheTerminalFileDoesNot) {
    Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(SendFrame(srvPort, "127.0.0.2", 0x80, "AB", 1).complete);
    SetClockOffset(7 * 24 * 3600);
    ASSERT_TRUE(SendFrame(srvPort, "127.0.0.6", 0x80, "AB", 2).complete);
    for (const char* journal : {"MSGIN.LOG", "MSGOUT.LOG"}) {
        auto now = ts::ReadLines(WorkFile(journal));
        auto lastWeek = ts::ReadLines(WorkFile(journal) + ".1");
        ASSERT_EQ(now.size(), 1u) << journal;
        ASSERT_EQ(lastWeek.size(), 1u) << journal;
        EXPECT_EQ(now[0].substr(0, 15), "127.000.000.006") << journal;
        EXPECT_EQ(lastWeek[0].substr(0, 15), "127.000.000.002") << journal;
    }
    EXPECT_EQ(ts::ReadLines(TerminalDat()).size(), 2u);
    EXPECT_FALSE(ts::FileExists(TerminalDat() + ".1"));
}

// A terminal every 0.3 s keeps every accept call from timing out (SRVTOUT 2). The stop is taken
// after the next connection all the same, and every connection accepted before it is served in
// full.
struct TrafficStop {
    const char* name;
    bool throughSignal;
};

class StopUnderTrafficTest : public GatewayTest,
                             public ::testing::WithParamInterface<TrafficStop> {};

TEST_P(StopUnderTrafficTest, TakesTheStopWhileTerminalsKeepConnecting) {
    settings["SRVTOUT"] = "2";
    auto& gateway = Start();
    ASSERT_TRUE(WaitStarted());
    int sent = 0, served = 0;
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (gateway.Running() && std::chrono::steady_clock::now() < bound) {
        if (sent == 3) {
            if (GetParam().throughSignal) {
                gateway.Signal(SIGTERM);
            } else {
                EXPECT_EQ(RunTool("varnekctl", {"stop"}), 0);
            }
        }
        const auto echo = static_cast<unsigned char>(sent++);
        Reply r = SendFrame(srvPort, "127.0.0.4", 0x05, "", echo);
        if (r.complete && r.echo() == echo)
            ++served;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_FALSE(gateway.Running()) << "still running after " << sent << " connections";
    EXPECT_EQ(WaitEnded(), kExitStopped);
    EXPECT_GE(served, 3);
    EXPECT_EQ(ts::ReadLines(WorkFile("MSGIN.LOG")).size(), static_cast<size_t>(served));
    EXPECT_EQ(ts::ReadLines(WorkFile("MSGOUT.LOG")).size(), static_cast<size_t>(served));
}

#ifdef _WIN32
// A windowless Windows process has no signal that asks it to stop: the event is the only way.
const TrafficStop kTrafficStopWays[] = {{"Varnekctl", false}};
#else
const TrafficStop kTrafficStopWays[] = {{"Varnekctl", false}, {"Sigterm", true}};
#endif
INSTANTIATE_TEST_SUITE_P(Ways, StopUnderTrafficTest, ::testing::ValuesIn(kTrafficStopWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gateway
