// The service log: level filter, line format, escaping, stamps, rotation, (re)opening.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
// (a block of its own, so that sorting keeps winsock2.h first)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"
#include "tests/extern/mirlan/loopback.h"
#include "tests/support/support.h"

namespace {

using mirlantest::Text;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ReadLines;
using testsupport::ReadLog;

// The id the log shows for the calling thread: the kernel's thread id on Linux, the Win32
// thread id on Windows.
long SystemThreadId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentThreadId());
#else
    return static_cast<long>(::syscall(SYS_gettid));
#endif
}

// Wine keeps the name of a file deleted while it is open until the last handle closes, and
// does not report the pending delete, so nothing in the process can see it.
bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

class Log : public ::testing::Test {
  protected:
    void TearDown() override { CLogClose(); }

    testsupport::TempDir dir_;
    std::string path_ = dir_.File("varnek.log");
};

TEST_F(Log, WritesOnlyEntriesUpToTheErrLevel) {
    struct Case {
        int errLevel, level;
        bool written;
    } cases[] = {
        {100, 1, true}, {100, 100, true}, {100, 1000, false}, {1000, 1000, true},
        {1, 1, true},   {1, 100, false},  {0, 1, false},      {0, 0, true},
    };
    for (const Case& c : cases) {
        std::string path = dir_.File("level" + std::to_string(c.errLevel) + "_" +
                                     std::to_string(c.level) + ".log");
        ASSERT_NE(CLogInit(path.c_str(), c.errLevel, 0), 0);
        EXPECT_EQ(CLogWrite("varnek", "F()", c.level, 0, 0, "entry", ""), 0);
        EXPECT_EQ(ReadLog(path).size(), c.written ? 1u : 0u)
            << "errLevel " << c.errLevel << " level " << c.level;
    }
}

TEST_F(Log, OneLineOfNineTabSeparatedFields) {
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    EXPECT_EQ(CLogWrite("varnek", "HandleSession()", 1, -3, 104, "Fehler CSocketReadOfLen",
                        "read: timed out"),
              0);
    // In the file when the call returns: read at once, nothing flushed in between.
    std::vector<std::string> lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    long tid = SystemThreadId();
    std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t)" + std::to_string(tid) +
                      R"(\t1\tvarnek\tHandleSession\(\)\t-3\t104\t)"
                      R"(Fehler CSocketReadOfLen\tread: timed out)");
    EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
    EXPECT_EQ(ReadFile(path_).back(), '\n');

    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].thread, tid);
    EXPECT_EQ(log[0].function, "HandleSession()");
    EXPECT_EQ(log[0].rc, -3);
    EXPECT_EQ(log[0].code, 104);
}

// Control bytes are escaped as "\xNN" so an entry stays one line of nine fields; a backslash
// stays as written, so paths read as the administrator wrote them, and only a backslash that
// would begin an escape is one itself: every text reads back exactly.
TEST_F(Log, EscapesControlBytesAndLeavesBackslashesAsWritten) {
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    struct Case {
        std::string text;     // handed to CLogWrite
        std::string written;  // as it stands in the file
    } cases[] = {
        {"D:\\COMM\\MIRLAN.INI", "D:\\COMM\\MIRLAN.INI"},
        {"\\\\server\\share\\new\\temp", "\\\\server\\share\\new\\temp"},
        {"tab\there", "tab\\x09here"},
        {"two\nlines\r\n", "two\\x0Alines\\x0D\\x0A"},
        {"C:\\x41 is no escape", "C:\\x5Cx41 is no escape"},
        {"ends in a backslash\\", "ends in a backslash\\"},
        {"\\\\x", "\\\\x5Cx"},
        {std::string("ctl \x01\x1f\x7f end"), "ctl \\x01\\x1F\\x7F end"},
        {"Fehler: Verbindung zum Buchungsprogramm gest\xF6rt",  // Latin-1 stays as it is
         "Fehler: Verbindung zum Buchungsprogramm gest\xF6rt"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, c.text.c_str(), c.text.c_str()), 0);
    EXPECT_EQ(CLogWrite("var\tnek", "F\n()", 1, 0, 0, nullptr, nullptr), 0);

    std::vector<std::string> lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (const std::string& line : lines)
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 8) << line;
    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), lines.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string fields = "\t" + cases[i].written + "\t" + cases[i].written;
        ASSERT_GE(lines[i].size(), fields.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - fields.size()), fields) << lines[i];
        EXPECT_EQ(log[i].text1, cases[i].text);
        EXPECT_EQ(log[i].text2, cases[i].text);
    }
    EXPECT_EQ(log.back().module, "var\\x09nek");
    EXPECT_EQ(log.back().function, "F\\x0A()");
    EXPECT_EQ(log.back().text1, "");
}

TEST_F(Log, StampTakesTheServicesClockOffset) {
    constexpr long long kDays400 = 400LL * 24 * 3600;
    kernel::SetClockOffsetForTesting(kDays400);
    auto date = [] {
        std::tm t = kernel::LocalNow();
        char text[40];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday);
        return std::string(text);
    };
    std::string before = date();
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "moved", "");
    std::string after = date();
    kernel::SetClockOffsetForTesting(0);
    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), 1u);
    std::string stamped = log[0].stamp.substr(0, 10);
    EXPECT_TRUE(stamped == before || stamped == after) << stamped << " vs " << before;
}

TEST_F(Log, StampsNeverGoBackAcrossSecondBoundaries) {
    // Seconds and milliseconds from two clock readings would show x.999 after (x+1).001 now
    // and then; one reading keeps the order. Write across more than one second turn.
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    auto start = mirlantest::Clock::now();
    // Numbered, since identical entries would be collapsed into one. At least 1.3 s and at
    // least 150 entries: a loaded machine (or Wine's coarse sleep) writes fewer in 1.3 s, and
    // the run is only as strong as the number of entries near each turn. 30 s bound it.
    for (int tick = 0; (mirlantest::SecondsSince(start) < 1.3 || tick < 150) &&
                       mirlantest::SecondsSince(start) < 30;
         ++tick) {
        CLogWrite("varnek", "F()", 1, 0, 0, ("tick " + std::to_string(tick)).c_str(), "");
        mirlantest::SleepMs(2);
    }
    auto log = ReadLog(path_);
    ASSERT_GT(log.size(), 100u);
    for (size_t i = 1; i < log.size(); ++i) {
        // The stamp's text orders as its time does.
        ASSERT_LE(log[i - 1].stamp, log[i].stamp) << "entry " << i;
    }
}

TEST_F(Log, AppendsToAnExistingFile) {
    testsupport::WriteFile(path_, "an earlier run\n");
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "this run", "");
    auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "an earlier run");
}

// ----------------------------------------------------------------------------------------------
// Rotation

std::string Numbered(int i) {
    return "entry " + std::to_string(i);
}

int NumberOf(const std::string& text1) {
    return std::atoi(text1.c_str() + 6);
}

TEST_F(Log, RotatesBeforeAnEntryWouldPassTheBound) {
    constexpr int kBound = 1024;
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 1), 0);
    constexpr int kEntries = 120;  // some 90 bytes each: more rotations than generations
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, Numbered(i).c_str(), "xxxxxxxxxx"), 0);
        EXPECT_LE(ReadFile(path_).size(), static_cast<size_t>(kBound)) << i;
    }
    std::string newest = path_ + ".1";
    ASSERT_TRUE(FileExists(newest));
    // Rotated only when needed: the next entry would not have fitted the rotated file.
    std::vector<std::string> current = ReadLines(path_);
    ASSERT_FALSE(current.empty());
    EXPECT_GT(ReadFile(newest).size() + current[0].size() + 1, static_cast<size_t>(kBound));

    // Five older generations and no more; together the files hold an unbroken tail of the
    // entries, the oldest in "<log>.5".
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        ++files;
    EXPECT_EQ(files, 6);
    EXPECT_FALSE(FileExists(path_ + ".6"));
    std::vector<testsupport::LogEntry> entries;
    for (const std::string& file :
         {path_ + ".5", path_ + ".4", path_ + ".3", path_ + ".2", path_ + ".1", path_}) {
        EXPECT_LE(ReadFile(file).size(), static_cast<size_t>(kBound)) << file;
        auto part = ReadLog(file);
        EXPECT_EQ(ReadLines(file).size(), part.size()) << file;  // no cut line
        entries.insert(entries.end(), part.begin(), part.end());
    }
    ASSERT_FALSE(entries.empty());
    int first = NumberOf(entries[0].text1);
    EXPECT_GT(first, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(NumberOf(entries[i].text1), first + static_cast<int>(i));
    }
    EXPECT_EQ(NumberOf(entries.back().text1), kEntries - 1);
}

TEST_F(Log, AGapAmongTheGenerationsIsNoFailure) {
    // An operator deleted "<log>.2": the shift goes on past the gap.
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 1), 0);
    testsupport::WriteFile(path_ + ".1", "generation one\n");
    testsupport::WriteFile(path_ + ".3", "generation three\n");
    for (int i = 0; i < 12 && !FileExists(path_ + ".2"); ++i)
        CLogWrite("varnek", "F()", 1, 0, 0, Numbered(i).c_str(), std::string(100, 'x').c_str());
    EXPECT_EQ(ReadFile(path_ + ".2"), "generation one\n");
    EXPECT_EQ(ReadFile(path_ + ".4"), "generation three\n");
    EXPECT_EQ(NumberOf(ReadLog(path_ + ".1").at(0).text1), 0);
}

TEST_F(Log, ZeroOrNegativeSizeMeansNoBound) {
    for (int maxLogSize : {0, -1}) {
        std::string path = dir_.File("unbounded" + std::to_string(-maxLogSize) + ".log");
        ASSERT_NE(CLogInit(path.c_str(), 1000, maxLogSize), 0);
        for (int i = 0; i < 40; ++i)
            CLogWrite("varnek", "F()", 1, 0, 0, Numbered(i).c_str(), "");
        EXPECT_GT(ReadFile(path).size(), 2048u);
        EXPECT_FALSE(FileExists(path + ".1"));
        EXPECT_EQ(ReadLog(path).size(), 40u);
    }
}

TEST_F(Log, AnEntryLargerThanTheBoundIsWrittenWholeIntoAFreshFile) {
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 1), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "small", "");
    std::string big(3000, 'b');
    ASSERT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, big.c_str(), ""), 0);
    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text1, big);
    EXPECT_EQ(ReadLog(path_ + ".1").size(), 1u);
}

// ----------------------------------------------------------------------------------------------
// Floods: repeated entries are collapsed

TEST_F(Log, AFloodOfOneEntryDoesNotRotateAnEarlierErrorAway) {
    // The smallest bound: a few entries fill it. 40,000 entries of one unlisted address used to
    // push everything before them out of both files.
    ASSERT_NE(CLogInit(path_.c_str(), 1, 1), 0);
    CLogWrite("varnek", "ForwardWithReply()", 1, -1, 111, "Fehler CSocketClientOpen",
              "connect: Connection refused");
    const char* flood = "Fehler CheckClient(): Terminal: 192.000.002.066 nicht angemeldet!";
    constexpr int kFlood = 40000;
    for (int i = 0; i < kFlood; ++i)
        CLogWrite("varnek", "HandleSession()", 1, 0, 0, flood, "");
    CLogClose();

    std::vector<testsupport::LogEntry> all;
    for (const std::string& file : {path_ + ".2", path_ + ".1", path_}) {
        auto part = ReadLog(file);
        all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text1, "Fehler CSocketClientOpen");
    EXPECT_EQ(all[1].text1, flood);
    EXPECT_EQ(all[1].text2, "");
    EXPECT_EQ(all[2].text1, flood);
    EXPECT_EQ(all[2].text2, "repeated " + std::to_string(kFlood - 1) + " times");
}

// Entries written while a connection accepted by the library is open are its peer's: after a
// burst per call site they are counted, not written, and the caller learns it; the close of
// the connection ends the peer, and the count comes out at the log's close.
TEST_F(Log, APeersEntriesBeyondItsBurstAreCountedUntilItsConnectionCloses) {
    ASSERT_NE(CLogInit(path_.c_str(), 1, 0), 0);
    mirlantest::Pair pair;
    ASSERT_NO_FATAL_FAILURE(mirlantest::MakePair(&pair));
    auto download = [](int i) {
        return "Fehler: DuvrokDownload! IP:127.000.000.001 File:N" + std::to_string(i);
    };
    constexpr int kBurst = 10;
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) {
        EXPECT_EQ(CLogWrite("varnek", "HandleSession()", 1, 10, 0, download(i).c_str(), ""),
                  i < kBurst ? 0 : kMirlanLogLeftOut)
            << i;
    }
    // Another call site of the same peer has a burst of its own.
    EXPECT_EQ(CLogWrite("varnek", "HandleSession()", 1, -1, 104, "Fehler CSocketWrite", "x"), 0);
    // The only copy of a journal line is never left out, however many.
    for (int i = 0; i < 2 * kBurst; ++i) {
        const std::string kept =
            "Fehler beim loggen (Mld-Dat): 127.000.000.001 " + std::to_string(i);
        EXPECT_EQ(CLogWriteKept("varnek", "MldLog()", 1, 0, 0, kept.c_str(), ""), 0) << i;
    }
    pair.CloseClient();  // so that the library's close finds the peer's end at once
    EXPECT_EQ(CSocketClose(pair.server), 0);
    pair.server = -1;
    // No peer any more: written, however many.
    for (int i = kFlood; i < kFlood + 3 * kBurst; ++i)
        EXPECT_EQ(CLogWrite("varnek", "HandleSession()", 1, 10, 0, download(i).c_str(), ""), 0);
    CLogClose();

    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), static_cast<size_t>(kBurst + 1 + 2 * kBurst + 3 * kBurst + 1));
    for (int i = 0; i < kBurst; ++i)
        EXPECT_EQ(log[i].text1, download(i));
    EXPECT_EQ(log[kBurst].text1, "Fehler CSocketWrite");
    EXPECT_EQ(log[kBurst + 2 * kBurst].function, "MldLog()");
    const auto& summary = log.back();
    EXPECT_EQ(summary.text1, download(kBurst));
    EXPECT_EQ(summary.text2, "left out " + std::to_string(kFlood - kBurst) + " entries of " +
                                 pair.peerIP + " beyond 10 in 60 s");
    EXPECT_EQ(summary.level, 1);
    EXPECT_EQ(summary.rc, 10);
}

TEST_F(Log, ASummaryIsWrittenAMinuteLaterByAnyCall) {
    ASSERT_NE(CLogInit(path_.c_str(), 1, 0), 0);
    for (int i = 0; i < 3; ++i)
        CLogWrite("varnek", "HandleSession()", 1, 0, 0, "flood", "");
    EXPECT_EQ(ReadLog(path_).size(), 1u);
    kernel::SetClockOffsetForTesting(61);
    // A trace entry is not written at level 1, but it brings the count that fell due.
    CLogWrite("varnek", "MldLog()", 1000, 0, 0, "Meldung: x", "");
    kernel::SetClockOffsetForTesting(0);
    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].text1, "flood");
    EXPECT_EQ(log[1].text2, "repeated 2 times");
    CLogClose();
    EXPECT_EQ(ReadLog(path_).size(), 2u) << "nothing left over for the close";
}

TEST_F(Log, ANewInitWritesTheCountIntoTheLogItReplaces) {
    std::string second = dir_.File("second.log");
    ASSERT_NE(CLogInit(path_.c_str(), 1, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "twice", "");
    CLogWrite("varnek", "F()", 1, 0, 0, "twice", "");
    ASSERT_NE(CLogInit(second.c_str(), 1, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "twice", "");
    auto a = ReadLog(path_);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].text2, "repeated 1 times");
    EXPECT_EQ(ReadLog(second).size(), 1u) << "a new log starts with the entry itself";
}

// The header (the service's start notice) heads every file the log begins after it, as it was
// first written: by a rotation, and after a rename under the log, every generation tells which
// run wrote it. A new init forgets it.
TEST_F(Log, TheHeaderHeadsEveryNewFileAsItWasFirstWritten) {
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 1), 0);
    ASSERT_EQ(CLogWriteHeader("varnek", "VarnekInit()", 100, 0, 0, "Hinweis: gestartet", "P"), 0);
    const std::string header = ReadLines(path_).at(0);
    for (int i = 0; i < 120; ++i)  // more rotations than generations
        ASSERT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, Numbered(i).c_str(), "xxxxxxxxxx"), 0);
    for (const std::string& file :
         {path_ + ".5", path_ + ".4", path_ + ".3", path_ + ".2", path_ + ".1", path_}) {
        auto lines = ReadLines(file);
        ASSERT_GE(lines.size(), 2u) << file;
        EXPECT_EQ(lines[0], header) << file;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), header), 1) << file;
        EXPECT_LE(ReadFile(file).size(), 1024u) << file;
    }

    // Renamed under the log (an outside rotation): the new file starts with the header too.
    const std::string renamed = dir_.File("renamed.log");
    ASSERT_NE(CLogInit(renamed.c_str(), 1000, 0), 0);
    ASSERT_EQ(CLogWriteHeader("varnek", "VarnekInit()", 100, 0, 0, "Hinweis: gestartet", "R"), 0);
    ASSERT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, "before", ""), 0);
    std::error_code moved;
    std::filesystem::rename(renamed, renamed + ".1", moved);
    ASSERT_FALSE(moved) << moved.message();
    ASSERT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, "after", ""), 0);
    const std::vector<std::string> expected = {ReadLines(renamed + ".1").at(0)};
    auto fresh = ReadLog(renamed);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(ReadLines(renamed).at(0), expected[0]);
    EXPECT_EQ(fresh[1].text1, "after");

    // A new init forgets it.
    const std::string second = dir_.File("second.log");
    ASSERT_NE(CLogInit(second.c_str(), 1000, 1), 0);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, Numbered(i).c_str(), "xxxxxxxxxx"), 0);
    ASSERT_TRUE(FileExists(second + ".1"));
    EXPECT_EQ(ReadFile(second).find("gestartet"), std::string::npos);
}

TEST_F(Log, ALogRenamedWhileOpenStartsAgainUnderItsName) {
    // An outside rotation (logrotate) moves the file; the next entry goes into a new one. On
    // Windows the move itself works only because the log is opened with delete sharing.
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "before", "");
    std::error_code moved;
    std::filesystem::rename(path_, path_ + ".1", moved);
    ASSERT_FALSE(moved) << moved.message();
    EXPECT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, "after", ""), 0);
    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text1, "after");
    EXPECT_EQ(ReadLog(path_ + ".1").size(), 1u);
}

TEST_F(Log, ALogDeletedWhileOpenStartsAgainUnderItsName) {
    if (UnderWine())
        GTEST_SKIP() << "Wine does not report a file deleted while open";
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "before", "");
    ASSERT_TRUE(std::filesystem::remove(path_));
    EXPECT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, "after", ""), 0);
    auto log = ReadLog(path_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text1, "after");
}

// A stream of entries looks at the file once a second, or once per 256 KB written, not before
// every entry; a rename or a delete in the middle of it is noticed by then, and no entry is lost
// or written twice on the way.
TEST_F(Log, AStreamOfEntriesNoticesARenameOrADeleteWithinASecond) {
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "renamed");
        if (deleted && UnderWine())
            continue;  // Wine does not report a file deleted while open
        std::string path = dir_.File(deleted ? "stream-deleted.log" : "stream-renamed.log");
        std::string moved = path + ".moved";
        ASSERT_NE(CLogInit(path.c_str(), 1000, 0), 0);
        int next = 0;
        for (; next < 50; ++next)  // more than the looks a quiet log keeps in hand
            CLogWrite("varnek", "F()", 1, 0, 0, Numbered(next).c_str(), "");
        if (deleted) {
            ASSERT_TRUE(std::filesystem::remove(path));
        } else {
            std::error_code error;
            std::filesystem::rename(path, moved, error);
            ASSERT_FALSE(error) << error.message();
        }
        for (int i = 0; i < 5; ++i, ++next)
            CLogWrite("varnek", "F()", 1, 0, 0, Numbered(next).c_str(), "");
        kernel::SetClockOffsetForTesting(2);  // the entries' clock, two seconds on
        const int after = next++;
        EXPECT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, Numbered(after).c_str(), ""), 0);
        kernel::SetClockOffsetForTesting(0);

        auto current = ReadLog(path);
        ASSERT_FALSE(current.empty());
        EXPECT_EQ(NumberOf(current.back().text1), after);
        std::vector<testsupport::LogEntry> all =
            deleted ? std::vector<testsupport::LogEntry>{} : ReadLog(moved);
        all.insert(all.end(), current.begin(), current.end());
        if (!deleted) {
            ASSERT_EQ(all.size(), static_cast<size_t>(next));
            for (int i = 0; i < next; ++i)
                EXPECT_EQ(NumberOf(all[static_cast<size_t>(i)].text1), i);
        }
    }
}

TEST_F(Log, AStreamOfEntriesNoticesARenameWithinItsBytes) {
    // The clock is left alone: 256 KB of entries bring the look on their own. (A second that
    // turns meanwhile brings it sooner.)
    constexpr size_t kLookBytes = 256 * 1024;
    const std::string text(1000, 'x');
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    int next = 0;
    for (; next < 50; ++next)
        CLogWrite("varnek", "F()", 1, 0, 0, Numbered(next).c_str(), text.c_str());
    std::string moved = path_ + ".moved";
    std::error_code error;
    std::filesystem::rename(path_, moved, error);
    ASSERT_FALSE(error) << error.message();
    const size_t before = ReadFile(moved).size();
    const int first = next;
    for (; next < first + 400; ++next)  // some 400 KB
        CLogWrite("varnek", "F()", 1, 0, 0, Numbered(next).c_str(), text.c_str());

    auto current = ReadLog(path_);
    ASSERT_FALSE(current.empty()) << "the rename was not noticed";
    const size_t behind = ReadFile(moved).size() - before;
    EXPECT_LE(behind, kLookBytes + 1100) << "bytes written into the moved file after its rename";
    auto all = ReadLog(moved);
    all.insert(all.end(), current.begin(), current.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(next));
    for (int i = 0; i < next; ++i)
        EXPECT_EQ(NumberOf(all[static_cast<size_t>(i)].text1), i);
}

// ----------------------------------------------------------------------------------------------
// Opening, re-opening, closing

TEST_F(Log, InitFailsWhenTheFileCannotBeOpenedAndThenWritesNowhere) {
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    std::string missing = dir_.File("no/such/folder/varnek.log");
    EXPECT_EQ(CLogInit(missing.c_str(), 1000, 0), 0);
    int code = 0;
    char text[80];
    EXPECT_EQ(CSocketGetError(&code, text, sizeof text), mirlantest::kNoFolder.code);
    EXPECT_EQ(std::string(text).rfind(Text("open", mirlantest::kNoFolder), 0), 0u) << text;
    EXPECT_NE(CLogWrite("varnek", "F()", 1, 0, 0, "lost", ""), 0);
    EXPECT_TRUE(ReadLog(path_).empty());
    EXPECT_EQ(CLogInit("", 1000, 0), 0);
    EXPECT_EQ(CLogInit(nullptr, 1000, 0), 0);
}

TEST_F(Log, ASecondInitReplacesTheLog) {
    std::string second = dir_.File("second.log");
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "first", "");
    ASSERT_NE(CLogInit(second.c_str(), 1, 0), 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "second", "");
    CLogWrite("varnek", "F()", 100, 0, 0, "above the new level", "");
    auto a = ReadLog(path_);
    auto b = ReadLog(second);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].text1, "first");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].text1, "second");
}

TEST_F(Log, PathsOfTheOriginalPlatformAreMapped) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: on Windows the service's paths are real paths, not mapped";
#else
    const char* oldDrives = std::getenv("VARNEK_DRIVES");
    std::string saved = oldDrives ? oldDrives : "";
    ::setenv("VARNEK_DRIVES", dir_.path().c_str(), 1);
    testsupport::MakeDirs(dir_.File("D/COMM"));
    int ok = CLogInit("D:\\COMM\\VARNEK.LOG", 1000, 0);
    CLogWrite("varnek", "F()", 1, 0, 0, "mapped", "");
    if (oldDrives) {
        ::setenv("VARNEK_DRIVES", saved.c_str(), 1);
    } else {
        ::unsetenv("VARNEK_DRIVES");
    }
    ASSERT_NE(ok, 0);
    auto log = ReadLog(dir_.File("D/COMM/VARNEK.LOG"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text1, "mapped");
#endif
}

TEST_F(Log, CloseStopsTheEntries) {
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    EXPECT_EQ(CLogClose(), 0);
    EXPECT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, "after close", ""), kMirlanNotInitialised);
    EXPECT_FALSE(ReadFile(path_).size() > 0);
}

TEST_F(Log, FileIsCloseOnExec) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: Windows lists no process's handles by name; the log's handle "
                    "is made without inheritance (no security attributes)";
#else
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    char real[4096];
    ASSERT_NE(::realpath(path_.c_str(), real), nullptr);
    int found = 0;
    DIR* d = ::opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::string(target) != real)
            continue;
        ++found;
        EXPECT_NE(::fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC, 0);
    }
    ::closedir(d);
    EXPECT_EQ(found, 1);
#endif
}

}  // namespace
