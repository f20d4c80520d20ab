// Faults against the real gateway binary: a booking program that is down or misbehaves, a
// terminal that stalls, a journal that cannot be written, a small service log under load, and
// the process killed in the middle of a load run. Each case checks the replies the terminals
// get, the entries in the log, and that nothing is lost: every frame is in the incoming
// journal (or, when the journal cannot be written, its line is in the service log), and the
// other terminals are served again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "tests/core/harness.h"

namespace {

using namespace harness;
using benchnet::NormalisedIp;

constexpr unsigned char kAck = 0x85, kErr = 0x84, kData = 0x86;

// A terminal file that lists 127.0.0.10..19 (flag '0').
void FileTerminals(const Gateway& gw, int first = 10, int last = 19) {
    std::string lines;
    for (int t = first; t <= last; ++t)
        lines += NormalisedIp("127.0.0." + std::to_string(t)) +
                 "BDE-Terminal   2612121200000000x80002A0\n";
    testsupport::WriteFile(gw.TermDat(), lines);
}

size_t CountEntries(const std::vector<testsupport::LogEntry>& log, const std::string& function,
                    const std::string& text1Part) {
    size_t n = 0;
    for (const auto& e : log)
        if (e.function == function && e.text1.find(text1Part) != std::string::npos)
            ++n;
    return n;
}

// The journal lines whose data is exactly `data`.
size_t CountData(const std::string& journal, const std::string& data) {
    size_t n = 0;
    for (const auto& l : ReadJournal(journal).lines)
        if (l.data == data)
            ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------
// The booking program fails: every way ends in "88" for the terminal, one entry of the
// forwarder, the booking in the incoming journal, the "88" in the outgoing one, and the next
// terminal served.

struct BookingFault {
    const char* name;
    const char* mode;      // bookingsim --mode; nullptr: no booking program at all
    int delaySeconds;      // for "late"
    const char* logText1;  // the forwarder's entry
};

class BookingProgramFault : public ::testing::TestWithParam<BookingFault> {};

TEST_P(BookingProgramFault, TerminalGets88AndTheGatewayGoesOn) {
    const BookingFault& f = GetParam();
    TempDir dir;
    GatewayOptions o;
    o.bchgTimeout = 1;
    Gateway gw(dir, o);
    FileTerminals(gw);
    std::unique_ptr<BookingSim> sim;
    if (f.mode) {
        sim = std::make_unique<BookingSim>(
            dir, gw.bookingPort(), BookingSimOptions{f.mode, "LATE-ANSWER", f.delaySeconds});
        ASSERT_TRUE(sim->ready());
    }
    ASSERT_TRUE(gw.Start());

    Reply r = Send("127.0.0.10", gw.port(), 42, 0x81, "BK-FAULT-1", 10s);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.type(), kErr);
    EXPECT_EQ(r.bytes, std::string("\x2a\x84\x02"
                                   "88",
                                   5));

    // The next terminal is served as soon as the exchange has given up.
    Reply next = Send("127.0.0.11", gw.port(), 43, 0x80, "AB", 10s);
    EXPECT_TRUE(next.whole);
    EXPECT_EQ(next.type(), kAck);
    EXPECT_EQ(next.echo(), 43);

    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgOut()) == 2; }));
    EXPECT_EQ(CountData(gw.MsgIn(), "BK-FAULT-1"), 1u);
    EXPECT_EQ(CountData(gw.MsgOut(), "88"), 1u);
    auto log = gw.LogEntries();
    EXPECT_EQ(CountEntries(log, "ForwardWithReply()", f.logText1), 1u) << f.name;
    // The booking reached the booking program exactly once whenever it was listening.
    if (sim) {
        EXPECT_EQ(sim->Records().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BookingProgramFault,
    ::testing::Values(BookingFault{"Down", nullptr, 0, "Fehler: CSocketClientOpen"},
                      BookingFault{"Silent", "silent", 0, "Fehler CSocketReadVarLen"},
                      BookingFault{"LatePastTimeout", "late", 3, "Fehler CSocketReadVarLen"},
                      BookingFault{"BadHeader", "bad-header", 0, "Fehler CSocketReadVarLen"},
                      BookingFault{"CloseMidAnswer", "close-mid", 0, "Fehler CSocketReadVarLen"},
                      BookingFault{"CloseWithoutAnswer", "close", 0, "Fehler CSocketReadVarLen"},
                      BookingFault{"Oversize", "oversize", 0, "Fehler CSocketReadVarLen"}),
    [](const auto& info) { return std::string(info.param.name); });

// The booking program comes back: bookings are forwarded again without a restart.
TEST(BookingProgramBack, BookingsFlowAgainOnceItListens) {
    TempDir dir;
    GatewayOptions o;
    o.bchgTimeout = 1;
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());
    EXPECT_EQ(Send("127.0.0.10", gw.port(), 1, 0x81, "BK-1").data(), "88");
    BookingSim sim(dir, gw.bookingPort(), {"normal", "BACK", 0});
    ASSERT_TRUE(sim.ready());
    Reply r = Send("127.0.0.10", gw.port(), 2, 0x81, "BK-2");
    EXPECT_EQ(r.type(), kData);
    EXPECT_EQ(r.data(), "BACK");
    ASSERT_EQ(sim.Records().size(), 1u);
    EXPECT_NE(sim.Records()[0].find("BK-2"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// A terminal that stalls holds the gateway for at most BDETOUT; the terminal behind it is
// served right after, and the stalled frame is journaled with what arrived of it.

struct Stall {
    const char* name;
    int bdeTimeout;           // s
    std::string sent;         // what the stalling terminal sends before it stalls
    bool dribble;             // one byte a second instead of all at once
    std::string journalData;  // the data column of its incoming line
    int journalEcho, journalType, journalLength;
    int lateMs = 0;  // `sent` comes all at once after this time (0: at once)
};

class StallingTerminal : public ::testing::TestWithParam<Stall> {};

TEST_P(StallingTerminal, OthersAreServedWithinBdetout) {
    const Stall& s = GetParam();
    TempDir dir;
    GatewayOptions o;
    o.bdeTimeout = s.bdeTimeout;
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());

    int err = 0;
    auto holdUntil = benchnet::Clock::now() + 8s;
    int stalled = benchnet::ConnectFrom("127.0.0.10", "127.0.0.1", gw.port(), holdUntil, &err);
    ASSERT_GE(stalled, 0);
    std::thread dribbler;
    if (s.dribble) {
        dribbler = std::thread([&] {
            // One byte a second, half a second off the whole seconds of BDETOUT, so that which
            // bytes arrived in time does not depend on the machine's load.
            std::this_thread::sleep_for(500ms);
            for (size_t i = 0; i < s.sent.size(); ++i) {
                if (!benchnet::SendAll(stalled, &s.sent[i], 1, holdUntil))
                    break;
                std::this_thread::sleep_for(1s);
            }
        });
    } else if (s.lateMs > 0) {
        dribbler = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.lateMs));
            benchnet::SendAll(stalled, s.sent.data(), s.sent.size(), holdUntil);
        });
    } else {
        ASSERT_TRUE(benchnet::SendAll(stalled, s.sent.data(), s.sent.size(), holdUntil));
    }
    // The gateway has taken the stalled connection; the next terminal waits behind it.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    Reply next = Send("127.0.0.11", gw.port(), 77, 0x80, "AB", 10s);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(next.whole);
    EXPECT_EQ(next.echo(), 77);
    // A bound on a wait, not a speed: BDETOUT and a generous margin for a busy machine.
    EXPECT_LT(waited, std::chrono::seconds(s.bdeTimeout) + 2s);

    // The stalled terminal got the acknowledgement of what it sent (its echo, if it came).
    char ack[3] = {};
    bool timedOut = false;
    size_t got = benchnet::RecvAll(stalled, ack, 3, benchnet::Clock::now() + 5s, &timedOut);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(static_cast<unsigned char>(ack[1]), kAck);
    if (dribbler.joinable())
        dribbler.join();
    close(stalled);

    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgIn()) == 2; }));
    Journal in = ReadJournal(gw.MsgIn());
    EXPECT_TRUE(in.torn.empty());
    ASSERT_EQ(in.lines.size(), 2u);
    const JournalLine& first = in.lines[0];
    EXPECT_EQ(first.ip, "127.000.000.010");
    EXPECT_EQ(first.echo, s.journalEcho);
    EXPECT_EQ(first.type, s.journalType);
    EXPECT_EQ(first.length, s.journalLength);
    EXPECT_EQ(first.data, s.journalData);
    EXPECT_EQ(CountEntries(gw.LogEntries(), "HandleSession()", "Fehler CSocketReadOfLen"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, StallingTerminal,
                         // Dribbling from 0.5 s on with BDETOUT 2: the echo and the type arrive in
                         // time, the length byte (at 2.5 s) does not.
                         ::testing::Values(Stall{"SendsNothing", 1, "", false, "", 0, 0, 0},
                                           Stall{"HalfAFrame", 1,
                                                 std::string("\x09\x80\x0a"
                                                             "ABCDE",
                                                             8),
                                                 false, "ABCDE", 9, 0x80, 10},
                                           Stall{"OneByteASecond", 2,
                                                 std::string("\x0b\x80\x04"
                                                             "WXYZ",
                                                             7),
                                                 true, "", 11, 0x80, 0},
                                           // The header at 2.5 s of BDETOUT 3, then nothing: the
                                           // body has the 0.5 s left, not 3 s of its own (the
                                           // bound of BDETOUT + 2 s holds only then).
                                           Stall{"HeaderLateThenNothing", 3,
                                                 std::string("\x0c\x80\x05", 3), false, "", 12,
                                                 0x80, 5, 2500}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The journal cannot be written: the terminal is served all the same, and the line survives in
// the service log.

TEST(JournalFault, FullDiskKeepsTheLineInTheServiceLog) {
    TempDir dir;
    GatewayOptions o;
    o.msgIn = "/dev/full";
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());
    Reply r = Send("127.0.0.10", gw.port(), 5, 0x80, "FULL-DISK");
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.type(), kAck);
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgOut()) == 1; }));
    auto log = gw.LogEntries();
    EXPECT_GE(CountEntries(log, "MldLog()", "geschrieben werden") +
                  CountEntries(log, "MldLog()", "konnte nicht geschlossen werden"),
              1u);
    size_t survived = 0;
    for (const auto& e : log)
        if (e.level == 1 && e.text1.find("Fehler beim loggen (Mld-Dat): ") == 0 &&
            e.text1.find("FULL-DISK") != std::string::npos)
            ++survived;
    EXPECT_EQ(survived, 1u);
}

// A small file system of its own for the incoming journal, mounted for one test (root only; the
// test is skipped where mounting is not allowed).
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
        testsupport::MakeDirs(dir);
        std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_ && ::umount(dir_.c_str()) != 0)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// The journal's disk fills up in the middle of a run: the lines that fit are whole, every frame
// is either in the journal or, with the failure, in the service log, and once there is room
// again the next lines are whole too (a cut line left behind would swallow the next one).
TEST(JournalFault, DiskFillingUpLosesNoLineAndTearsNone) {
    TempDir dir;
    SmallDisk disk(dir.File("small"), "16k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Another file takes 4 KB of the disk; removing it later makes room again, as an operator
    // would after the alarm.
    testsupport::WriteFile(dir.File("small/other"), std::string(4096, 'x'));
    GatewayOptions o;
    o.msgIn = dir.File("small/MSGIN.LOG");
    // Without the floor of free space, which would keep the lines out before the disk is full:
    // this is the path beneath it, a disk that fills up all the same (another writer).
    o.env = {"VARNEK_KEEP_FREE=0"};
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());
    constexpr int kConnections = 400;  // about 60 bytes a line: the disk fills up on the way
    auto send = [&](int i) {
        Reply r = Send("127.0.0." + std::to_string(10 + i % 10), gw.port(),
                       static_cast<unsigned char>(i), 0x80, "FILL-" + std::to_string(1000 + i));
        EXPECT_TRUE(r.whole) << i;
        EXPECT_EQ(r.type(), kAck) << i;
    };
    for (int i = 0; i < kConnections - 10; ++i)
        send(i);
    std::filesystem::remove(dir.File("small/other"));
    for (int i = kConnections - 10; i < kConnections; ++i)
        send(i);
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgOut()) == kConnections; }));
    gw.Stop();

    Journal in = ReadJournal(gw.MsgIn());
    EXPECT_TRUE(in.torn.empty()) << in.torn.size()
                                 << " torn, first: " << (in.torn.empty() ? "" : in.torn.front());
    EXPECT_GT(in.lines.size(), 0u);
    EXPECT_LT(in.lines.size(), static_cast<size_t>(kConnections)) << "the disk never filled up";
    std::map<std::string, int> where;
    for (const auto& l : in.lines)
        where[l.data]++;
    for (const auto& e : gw.LogEntries()) {
        const std::string prefix = "Fehler beim loggen (Mld-Dat): ";
        if (e.text1.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (auto line = ParseJournalLine(e.text1.substr(prefix.size())))
            where[line->data]++;
    }
    for (int i = 0; i < kConnections; ++i)
        EXPECT_EQ(where["FILL-" + std::to_string(1000 + i)], 1) << i;
    // With room again, the last frames are in the journal, each on a line of its own.
    for (int i = kConnections - 10; i < kConnections; ++i)
        EXPECT_EQ(CountData(gw.MsgIn(), "FILL-" + std::to_string(1000 + i)), 1u) << i;
}

// The service log's disk fills up and gets room again: the gateway serves on, and the log holds
// no cut entry (an entry cut by the full disk would swallow the next one).
TEST(JournalFault, ServiceLogDiskFillingUpTearsNoEntry) {
    TempDir dir;
    SmallDisk disk(dir.File("small"), "16k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    testsupport::WriteFile(dir.File("small/other"), std::string(4096, 'x'));
    GatewayOptions o;
    o.logFile = dir.File("small/VARNEK.LOG");
    o.errLevel = 1000;
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());
    constexpr int kConnections = 200;  // two entries of about 120 bytes each: the disk fills up
    for (int i = 0; i < kConnections; ++i) {
        if (i == kConnections - 10)
            std::filesystem::remove(dir.File("small/other"));
        Reply r = Send("127.0.0." + std::to_string(10 + i % 10), gw.port(),
                       static_cast<unsigned char>(i), 0x80, "LOG-" + std::to_string(1000 + i));
        EXPECT_TRUE(r.whole) << i;
        EXPECT_EQ(r.type(), kAck) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgOut()) == kConnections; }));
    gw.Stop();
    EXPECT_EQ(LineCount(gw.MsgIn()), static_cast<size_t>(kConnections));
    auto torn = TornLogLines(gw.Log());
    EXPECT_TRUE(torn.empty()) << torn.size()
                              << " torn, first: " << (torn.empty() ? "" : torn.front());
}

// The journals and the log on a small volume of their own, flooded by log-ons: below the floor
// of free space (15 % of the volume) journal lines are kept out and counted, the terminals are
// answered all the same, and once an operator makes room the lines come back with the count.
struct VolumeSpace {
    unsigned long long freeBytes = 0, floor = 0;
};
VolumeSpace SpaceOf(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0)
        return {};
    unsigned long long total = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    return {static_cast<unsigned long long>(st.f_bavail) * st.f_frsize, total / 100 * 15};
}

TEST(JournalFault, FloodedVolumeKeepsItsFloorFreeAndCountsTheLinesKeptOut) {
    TempDir dir;
    SmallDisk disk(dir.File("small"), "2m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string small = dir.File("small");
    // Most of the room above the floor is taken by another file, so that a few thousand
    // log-ons reach the floor; removing it is the operator's answer to the alarm.
    VolumeSpace start = SpaceOf(small);
    ASSERT_GT(start.freeBytes, start.floor + 300 * 1024);
    testsupport::WriteFile(dir.File("small/other"),
                           std::string(start.freeBytes - start.floor - 300 * 1024, 'x'));
    GatewayOptions o;
    o.msgIn = small + "/MSGIN.LOG";
    o.msgOut = small + "/MSGOUT.LOG";
    o.logFile = small + "/VARNEK.LOG";
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());

    // Free space, looked at all through the flood.
    std::atomic<bool> flooding{true};
    std::atomic<unsigned long long> leastFree{~0ULL};
    std::thread watch([&] {
        while (flooding) {
            unsigned long long f = SpaceOf(small).freeBytes;
            if (f < leastFree)
                leastFree = f;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int sent = 0;
    bool answered = true;
    auto logOn = [&] {
        Reply r = Send("127.0.0." + std::to_string(10 + sent % 10), gw.port(),
                       static_cast<unsigned char>(sent), 0x80, "FLOOD-" + std::to_string(sent));
        answered = answered && r.whole && r.type() == kAck;
        ++sent;
    };
    const std::string kFloorText = "Fehler: Freier Platz unter der Grenze";
    auto floorEntries = [&] { return CountEntries(gw.LogEntries(), "MldLog()", kFloorText); };
    // Until the floor is reached (bounded: the room left takes about 2,000), then 500 more.
    while (sent < 20000 && (sent % 200 != 0 || floorEntries() == 0))
        logOn();
    ASSERT_EQ(floorEntries(), 1u) << "the floor was not reached in " << sent << " log-ons";
    for (int i = 0; i < 500; ++i)
        logOn();
    const size_t linesAtFloor = LineCount(gw.MsgIn()) + LineCount(gw.MsgOut());
    EXPECT_LE(linesAtFloor, static_cast<size_t>(2 * sent - 1000))
        << "lines written below the floor";

    std::filesystem::remove(dir.File("small/other"));
    // Writing resumes at the next look, within a second or so.
    const size_t inBefore = LineCount(gw.MsgIn());
    auto resumeBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LineCount(gw.MsgIn()) == inBefore && std::chrono::steady_clock::now() < resumeBy) {
        logOn();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 5; ++i)
        logOn();
    flooding = false;
    watch.join();
    gw.Stop();

    EXPECT_TRUE(answered) << "a terminal got no acknowledgement";
    EXPECT_GE(leastFree.load(), start.floor) << "free space fell below the floor";
    auto log = gw.LogEntries();
    EXPECT_EQ(CountEntries(log, "MldLog()", kFloorText), 1u);
    EXPECT_EQ(CountEntries(log, "MldLog()", "Meldungszeilen werden wieder geschrieben"), 1u);
    unsigned long lost = 0;
    size_t reports = 0;
    for (const auto& e : log) {
        if (e.function == "MldLog()" &&
            e.text1.find("Meldungszeilen verloren") != std::string::npos) {
            lost += std::stoul(e.text1.substr(e.text1.find(' ') + 1));
            ++reports;
        }
    }
    EXPECT_EQ(reports, 1u);
    const size_t written = LineCount(gw.MsgIn()) + LineCount(gw.MsgOut());
    EXPECT_EQ(written + lost, static_cast<size_t>(2 * sent))
        << written << " written, " << lost << " counted as lost";
    EXPECT_GE(lost, 1000u);
    Journal in = ReadJournal(gw.MsgIn());
    EXPECT_TRUE(in.torn.empty());
    EXPECT_EQ(CountData(gw.MsgIn(), "FLOOD-" + std::to_string(sent - 1)), 1u);
}

// A flood from unlisted addresses on the same small volume: it stops at its own floor, twice the
// listed terminals', and every line of the listed terminals' bookings sent during it is written;
// the flood's lines held back are counted in the live counters.
TEST(JournalFault, UnlistedFloodNeverCostsAListedTerminalsLine) {
    TempDir dir;
    SmallDisk disk(dir.File("small"), "2m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string small = dir.File("small");
    // The room above the unlisted senders' floor takes a few hundred frames.
    VolumeSpace start = SpaceOf(small);
    ASSERT_GT(start.freeBytes, 2 * start.floor + 200 * 1024);
    testsupport::WriteFile(dir.File("small/other"),
                           std::string(start.freeBytes - 2 * start.floor - 200 * 1024, 'x'));
    GatewayOptions o;
    o.msgIn = small + "/MSGIN.LOG";
    o.msgOut = small + "/MSGOUT.LOG";
    o.logFile = small + "/VARNEK.LOG";
    Gateway gw(dir, o);
    FileTerminals(gw);
    BookingSim sim(dir, gw.bookingPort(), {"normal", "OK", 0});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(gw.Start());

    // Download requests from ten unlisted addresses taking turns, each a file name of its own.
    int flood = 0;
    bool refused = true;
    auto unlisted = [&] {
        Reply r = Send("127.0.0." + std::to_string(100 + flood % 10), gw.port(),
                       static_cast<unsigned char>(flood), 0x83, "FLOOD-" + std::to_string(flood));
        refused = refused && r.whole && r.type() == kErr;
        ++flood;
    };
    const std::string kUnlistedFloorText =
        "Fehler: Freier Platz unter der Grenze fuer nicht angemeldete Terminals";
    auto unlistedFloorEntries = [&] {
        return CountEntries(gw.LogEntries(), "MldLog()", kUnlistedFloorText);
    };
    while (flood < 20000 && (flood % 100 != 0 || unlistedFloorEntries() == 0))
        unlisted();
    ASSERT_EQ(unlistedFloorEntries(), 1u) << "no floor for the flood in " << flood << " frames";

    // The listed terminals book while the flood goes on.
    constexpr int kBookings = 200;
    for (int i = 0; i < kBookings; ++i) {
        for (int k = 0; k < 5; ++k)
            unlisted();
        Reply r = Send("127.0.0." + std::to_string(10 + i % 10), gw.port(),
                       static_cast<unsigned char>(i), 0x82, "BOOK-" + std::to_string(i));
        EXPECT_EQ(r.type(), kAck) << i;
    }
    std::string status;
    EXPECT_EQ(testsupport::RunToEnd({testsupport::BinPath("varnekctl"), "status", "--json"},
                                    {"VARNEK_RUNTIME_DIR=" + gw.File("run")}, &status),
              0);
    gw.Stop();

    EXPECT_TRUE(refused) << "an unlisted sender got something else than \"45\"";
    for (int i = 0; i < kBookings; ++i)
        EXPECT_EQ(CountData(gw.MsgIn(), "BOOK-" + std::to_string(i)), 1u) << "booking " << i;
    size_t listedReplies = 0;
    for (const auto& l : ReadJournal(gw.MsgOut()).lines)
        if (l.ip.rfind("127.000.000.01", 0) == 0 && l.type == kAck)
            ++listedReplies;
    EXPECT_EQ(listedReplies, static_cast<size_t>(kBookings));
    auto log = gw.LogEntries();
    EXPECT_EQ(CountEntries(log, "MldLog()", "Fehler: Freier Platz unter der Grenze ("), 0u)
        << "the listed terminals' floor was reached";
    // Every frame of the flood after its floor was held back, both of its lines.
    const size_t floodLines = 2 * static_cast<size_t>(flood);
    const size_t floodWritten =
        LineCount(gw.MsgIn()) + LineCount(gw.MsgOut()) - 2 * static_cast<size_t>(kBookings);
    std::smatch held;
    ASSERT_TRUE(std::regex_search(status, held, std::regex(R"("unlisted_lines_held_back": (\d+))")))
        << status;
    EXPECT_EQ(floodWritten + std::stoul(held[1]), floodLines)
        << floodWritten << " written, " << held[1] << " held back";
    EXPECT_GE(std::stoul(held[1]), 2u * 5 * kBookings);
}

TEST(JournalFault, VanishedFolderKeepsTheLineInTheServiceLogAndRecovers) {
    TempDir dir;
    GatewayOptions o;
    o.msgIn = dir.File("journals/MSGIN.LOG");
    testsupport::MakeDirs(dir.File("journals"));
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());
    EXPECT_EQ(Send("127.0.0.10", gw.port(), 1, 0x80, "BEFORE").type(), kAck);
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgIn()) == 1; }));

    std::filesystem::remove_all(dir.File("journals"));
    EXPECT_EQ(Send("127.0.0.10", gw.port(), 2, 0x80, "WHILE-GONE").type(), kAck);
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgOut()) == 2; }));
    auto log = gw.LogEntries();
    EXPECT_EQ(CountEntries(log, "MldLog()", "fopen() Fehler: Mld-Datei oeffnen: "), 1u);
    size_t survived = 0;
    for (const auto& e : log)
        if (e.text1.find("Fehler beim loggen (Mld-Dat): ") == 0 &&
            e.text1.find("WHILE-GONE") != std::string::npos)
            ++survived;
    EXPECT_EQ(survived, 1u);

    // Once the folder is back, lines go into the journal again.
    testsupport::MakeDirs(dir.File("journals"));
    EXPECT_EQ(Send("127.0.0.10", gw.port(), 3, 0x80, "AFTER").type(), kAck);
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgIn()) == 1; }));
    EXPECT_EQ(CountData(gw.MsgIn(), "AFTER"), 1u);
}

// The service log itself cannot be written (the faulty build's write point, armed for good):
// terminals are served and journaled as ever.
TEST(JournalFault, FailingServiceLogStopsNothing) {
    TempDir dir;
    GatewayOptions o;
    o.faulty = true;
    o.env = {"VARNEK_FAULTS=mirlan.log_write"};
    Gateway gw(dir, o);
    FileTerminals(gw);
    BookingSim sim(dir, gw.bookingPort(), {"normal", "OK", 0});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(gw.Start());
    for (int i = 0; i < 20; ++i) {
        Reply r = Send("127.0.0.10", gw.port(), static_cast<unsigned char>(i), 0x81,
                       "BK-" + std::to_string(i));
        ASSERT_EQ(r.type(), kData) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgOut()) == 20; }));
    EXPECT_EQ(LineCount(gw.MsgIn()), 20u);
    EXPECT_EQ(sim.Records().size(), 20u);
}

// ---------------------------------------------------------------------------------------------
// Rotation of a small service log while terminals keep coming: no entry is torn, neither file
// grows far past its bound, and the journals are whole.

TEST(LogRotation, SmallLogUnderLoadRotatesWithoutTornEntries) {
    TempDir dir;
    GatewayOptions o;
    o.maxLogSize = 4;  // KB: a rotation every few dozen connections
    o.errLevel = 1000;
    Gateway gw(dir, o);
    FileTerminals(gw);
    ASSERT_TRUE(gw.Start());
    constexpr int kConnections = 600;
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < kConnections;) {
                Reply r = Send("127.0.0." + std::to_string(10 + i % 10), gw.port(),
                               static_cast<unsigned char>(i), 0x80, "R" + std::to_string(i));
                if (!r.whole || r.type() != kAck)
                    ++bad;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(bad, 0);
    ASSERT_TRUE(WaitUntil([&] { return LineCount(gw.MsgOut()) == kConnections; }));
    ASSERT_TRUE(testsupport::FileExists(gw.Log() + ".1"));
    for (const std::string& f : {gw.Log(), gw.Log() + ".1"}) {
        auto torn = TornLogLines(f);
        EXPECT_TRUE(torn.empty()) << f << ": " << (torn.empty() ? "" : torn.front());
        // The bound, and at most one entry beyond it (an entry is never cut).
        EXPECT_LE(std::filesystem::file_size(f), 4u * 1024 + 512) << f;
    }
    Journal in = ReadJournal(gw.MsgIn());
    EXPECT_TRUE(in.torn.empty());
    std::set<std::string> seen;
    for (const auto& l : in.lines)
        seen.insert(l.data);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kConnections));
}

// A flood of frames from one unlisted address at ERRLEVEL 1 and the smallest log bound: one
// error entry per frame used to rotate every earlier entry out of the log for good within
// seconds. Now the flood is its first entry and a count, and the earlier error stays.
TEST(LogRotation, AFloodFromOneAddressLeavesTheEarlierErrorsInTheLog) {
    TempDir dir;
    GatewayOptions o;
    o.errLevel = 1;
    o.maxLogSize = 1;  // KB: some eight entries
    Gateway gw(dir, o);
    ASSERT_TRUE(gw.Start());
    ASSERT_EQ(Send("127.0.0.5", gw.port(), 1, 0x82, "X1 1").data(), "45");
    constexpr int kFlood = 3000;
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(Send("127.0.0.6", gw.port(), 2, 0x82, "X1 2").data(), "45") << i;
    gw.Stop();  // a normal end: the count still pending is written then

    std::vector<testsupport::LogEntry> log;
    for (int g = 5; g >= 0; --g) {
        auto part = testsupport::ReadLog(g == 0 ? gw.Log() : gw.Log() + "." + std::to_string(g));
        log.insert(log.end(), part.begin(), part.end());
    }
    const std::string earlier = "Fehler CheckClient(): Terminal: 127.000.000.005 nicht angemeldet!";
    const std::string flood = "Fehler CheckClient(): Terminal: 127.000.000.006 nicht angemeldet!";
    EXPECT_EQ(testsupport::FindLog(log, earlier).size(), 1u);
    auto flooded = testsupport::FindLog(log, flood);
    ASSERT_GE(flooded.size(), 2u);
    EXPECT_EQ(flooded[0].text2, "");
    long long counted = 1;
    for (size_t i = 1; i < flooded.size(); ++i) {
        ASSERT_EQ(flooded[i].text2.rfind("repeated ", 0), 0u) << flooded[i].text2;
        counted += std::stoll(flooded[i].text2.substr(9));
    }
    EXPECT_EQ(counted, kFlood);
}

// ---------------------------------------------------------------------------------------------
// SIGKILL in the middle of a load run: no torn line in any file; after a restart the registry
// holds the terminals that registered before the kill, and terminals are served.

TEST(KilledGateway, RestartsWithWholeFilesAndTheRegistryReloaded) {
    TempDir dir;
    GatewayOptions o;
    o.bchgTimeout = 1;
    Gateway gw(dir, o);
    FileTerminals(gw);
    BookingSim sim(dir, gw.bookingPort(), {"normal", "OK", 0});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(gw.Start());
    // 127.0.0.30..34 register now.
    for (int t = 30; t < 35; ++t)
        ASSERT_EQ(Send("127.0.0." + std::to_string(t), gw.port(), 1, 0x80, "RG").type(), kAck);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    std::mutex mu;
    std::vector<std::string> answered;  // data of frames whose whole reply came
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; !stop && i < 100000; ++i) {
                std::string data = "K" + std::to_string(c) + "-" + std::to_string(i);
                unsigned char type = i % 3 == 0 ? 0x81 : 0x80;
                Reply r = Send("127.0.0." + std::to_string(10 + i % 10), gw.port(),
                               static_cast<unsigned char>(i), type, data, 2s);
                ++sent;
                if (r.whole) {
                    std::lock_guard<std::mutex> lock(mu);
                    answered.push_back(data);
                }
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return sent > 300; }, 20s));
    gw.Kill();
    stop = true;
    for (auto& t : clients)
        t.join();

    // No torn line anywhere; every frame that was answered is in the incoming journal once.
    for (const std::string& f : {gw.MsgIn(), gw.MsgOut(), gw.TermDat()}) {
        Journal j = ReadJournal(f);
        EXPECT_TRUE(j.torn.empty()) << f << ": " << (j.torn.empty() ? "" : j.torn.front());
    }
    EXPECT_TRUE(TornLogLines(gw.Log()).empty());
    std::map<std::string, int> inJournal;
    for (const auto& l : ReadJournal(gw.MsgIn()).lines)
        inJournal[l.data]++;
    for (const auto& d : answered)
        EXPECT_EQ(inJournal[d], 1) << d;

    // Started again: the terminals registered before the kill are listed (a booking is
    // forwarded, not refused with "45"), and everyone is served.
    ASSERT_TRUE(gw.Start());
    for (int t = 30; t < 35; ++t) {
        Reply r = Send("127.0.0." + std::to_string(t), gw.port(), 9, 0x81, "AFTER-RESTART");
        EXPECT_EQ(r.type(), kData) << t;
    }
    for (int t = 10; t < 20; ++t)
        EXPECT_EQ(Send("127.0.0." + std::to_string(t), gw.port(), 3, 0x80, "AB").type(), kAck);
}

}  // namespace
