// The message journal: appending to real files, and the service-log entries of a journal that
// cannot be written. The line's format is held by journal_line_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"
#include "journal/journal.h"
#include "tests/support/support.h"

namespace {

using testsupport::FindLog;
using testsupport::LogEntry;
using testsupport::ReadLog;

// A record on the heap at its exact size, so that AddressSanitizer catches a read past its end.
std::unique_ptr<MessageRecord> MakeRecord(const char* ip, unsigned char echo, unsigned char type,
                                          unsigned char length, const char* data) {
    auto record = std::make_unique<MessageRecord>();
    std::memset(record.get(), 0, sizeof(MessageRecord));
    std::strcpy(record->deviceType, "BDE-Terminal");
    std::snprintf(record->ip, sizeof record->ip, "%s", ip);
    record->echo = echo;
    record->type = type;
    record->length = length;
    std::strncpy(record->data, data, sizeof record->data - 1);
    return record;
}

// ---------------------------------------------------------------------------------------------
// Appending to files

class MldLogTest : public testing::Test {
  protected:
    void SetUp() override {
        logPath_ = dir_.File("varnek.log");
        ASSERT_NE(CLogInit(logPath_.c_str(), 1000, 0), 0);
    }
    void TearDown() override { kernel::SetClockOffsetForTesting(0); }

    // The entries MldLog wrote, in order.
    std::vector<LogEntry> JournalEntries() const {
        std::vector<LogEntry> found;
        for (const LogEntry& e : ReadLog(logPath_)) {
            if (e.function == "MldLog()")
                found.push_back(e);
        }
        return found;
    }

    static void ExpectEntry(const LogEntry& e, int level, int code, const std::string& text1,
                            const std::string& text2) {
        EXPECT_EQ(e.module, "varnek");
        EXPECT_EQ(e.function, "MldLog()");
        EXPECT_EQ(e.level, level);
        EXPECT_EQ(e.rc, 0);
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.text1, text1);
        EXPECT_EQ(e.text2, text2);
    }

    testsupport::TempDir dir_;
    std::string logPath_;
};

std::string Stamp(const std::tm& t, const char* format) {
    char text[16];
    std::strftime(text, sizeof text, format, &t);
    return text;
}

TEST_F(MldLogTest, MissingFileIsCreatedWithOneLineAndTheLineIsTraced) {
    const std::string path = dir_.File("MSGIN.DAT");
    auto record = MakeRecord("192.000.002.007", 7, 0x80, 1, "X");

    ASSERT_EQ(MldLog(path.c_str(), record.get()), 1);

    const std::string line = FormatJournalLine(*record);
    EXPECT_EQ(testsupport::ReadFile(path), line + "\n");
    EXPECT_EQ(line.substr(30, 12), std::string(record->date) + record->time);
    const auto entries = JournalEntries();
    ASSERT_EQ(entries.size(), 1u);
    ExpectEntry(entries[0], 1000, 0, "Meldung: " + line, "");
}

TEST_F(MldLogTest, ANewJournalIsReadableByOwnerAndGroupOnly) {
    // The journals and the terminal file hold booking data. The rights come from the open, not
    // from a lucky umask.
    const std::string path = dir_.File("MSGIN.DAT");
    auto record = MakeRecord("192.000.002.007", 7, 0x80, 1, "X");
    mode_t saved = umask(0);
    int result = MldLog(path.c_str(), record.get());
    umask(saved);
    ASSERT_EQ(result, 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(MldLogTest, ExistingFileGrowsByExactlyOneLinePerCall) {
    const std::string path = dir_.File("MSGOUT.DAT");
    testsupport::WriteFile(path, "an earlier line\n");
    auto ack = MakeRecord("192.000.002.007", 7, 0x85, 0, "");
    auto error = MakeRecord("192.000.002.007", 8, 0x84, 2, "45");

    ASSERT_EQ(MldLog(path.c_str(), ack.get()), 1);
    const std::string first = FormatJournalLine(*ack);
    EXPECT_EQ(testsupport::ReadFile(path), "an earlier line\n" + first + "\n");

    ASSERT_EQ(MldLog(path.c_str(), error.get()), 1);
    EXPECT_EQ(testsupport::ReadFile(path),
              "an earlier line\n" + first + "\n" + FormatJournalLine(*error) + "\n");
}

TEST_F(MldLogTest, StampsDateAndTimeFromTheServiceClock) {
    // Far enough from today that the real clock cannot give the same date.
    kernel::SetClockOffsetForTesting(400LL * 24 * 3600);
    auto record = MakeRecord("192.000.002.007", 7, 0x80, 1, "X");

    const std::tm before = kernel::LocalNow();
    ASSERT_EQ(MldLog(dir_.File("j.dat").c_str(), record.get()), 1);
    const std::tm after = kernel::LocalNow();

    const std::string stamped = std::string(record->date) + record->time;
    EXPECT_TRUE(stamped == Stamp(before, "%y%m%d%H%M%S") || stamped == Stamp(after, "%y%m%d%H%M%S"))
        << stamped;
}

TEST_F(MldLogTest, PathInMissingFolderLogsThreeEntriesAndReturnsZero) {
    const std::string path = dir_.File("no-such-folder/MSGIN.DAT");
    auto record = MakeRecord("192.000.002.007", 7, 0x82, 3, "B12");

    EXPECT_EQ(MldLog(path.c_str(), record.get()), 0);

    const std::string line = FormatJournalLine(*record);
    const auto entries = JournalEntries();
    ASSERT_EQ(entries.size(), 3u);
    ExpectEntry(entries[0], 1, ENOENT, "fopen() Fehler: Mld-Datei oeffnen: " + path,
                std::strerror(ENOENT));
    ExpectEntry(entries[1], 1000, 0, "Meldung: " + line, "");
    ExpectEntry(entries[2], 1, 0, "Fehler beim loggen (Mld-Dat): " + line, "");
    EXPECT_FALSE(testsupport::FileExists(path));
}

TEST_F(MldLogTest, FullDiskLogsTheFailedWriteAndKeepsTheLineInTheLog) {
    auto record = MakeRecord("192.000.002.007", 7, 0x86, 2, "OK");

    EXPECT_EQ(MldLog("/dev/full", record.get()), 0);

    const std::string line = FormatJournalLine(*record);
    const auto entries = JournalEntries();
    ASSERT_EQ(entries.size(), 3u);
    ExpectEntry(entries[0], 1000, 0, "Meldung: " + line, "");
    ExpectEntry(entries[1], 1, ENOSPC,
                "Daten konnten nicht in Mld-Datei (/dev/full) geschrieben werden",
                std::strerror(ENOSPC));
    ExpectEntry(entries[2], 1, 0, "Fehler beim loggen (Mld-Dat): " + line, "");
}

TEST_F(MldLogTest, LinesLostWithTheLogTooAreCountedAndTheCountLoggedOnceWritingWorks) {
    // A full disk under both the journal and the log: the two lines leave no trace anywhere.
    ASSERT_NE(CLogInit("/dev/full", 1000, 0), 0);
    // The same line twice: an entry the log could not write is not taken as a first entry
    // whose repeats are merely counted.
    auto lost = MakeRecord("192.000.002.007", 7, 0x82, 3, "B12");
    EXPECT_EQ(MldLog("/dev/full", lost.get()), 0);
    EXPECT_EQ(MldLog("/dev/full", lost.get()), 0);

    ASSERT_NE(CLogInit(logPath_.c_str(), 1000, 0), 0);
    const std::string path = dir_.File("MSGIN.DAT");
    // Two different lines: the log would count a repeated trace entry instead of writing it.
    auto kept = MakeRecord("192.000.002.007", 8, 0x80, 1, "X");
    auto next = MakeRecord("192.000.002.007", 9, 0x80, 1, "Y");
    ASSERT_EQ(MldLog(path.c_str(), kept.get()), 1);
    ASSERT_EQ(MldLog(path.c_str(), next.get()), 1);

    const std::string count =
        "Fehler: 2 Meldungszeilen verloren (weder Mld-Datei noch Log geschrieben)";
    const auto entries = JournalEntries();
    ASSERT_EQ(entries.size(), 3u);  // trace, count (once), trace
    ExpectEntry(entries[1], 1, 0, count, "");
    EXPECT_EQ(entries[2].level, 1000);
}

TEST_F(MldLogTest, ReadOnlyFileIsLoggedAsAFailedOpen) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a read-only file for writing all the same";
    const std::string path = dir_.File("ro.dat");
    testsupport::WriteFile(path, "");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    auto record = MakeRecord("192.000.002.007", 7, 0x85, 0, "");

    EXPECT_EQ(MldLog(path.c_str(), record.get()), 0);

    const auto entries = JournalEntries();
    ASSERT_EQ(entries.size(), 3u);
    ExpectEntry(entries[0], 1, EACCES, "fopen() Fehler: Mld-Datei oeffnen: " + path,
                std::strerror(EACCES));
    EXPECT_EQ(testsupport::ReadFile(path), "");
}

// Two processes append to one journal at the same time: every line in the file is one whole
// line of one of them, never two halves.
TEST_F(MldLogTest, ConcurrentWritersNeverInterleaveHalfLines) {
    const std::string path = dir_.File("shared.dat");
    constexpr int kLinesPerWriter = 300;
    // Long data, so that a line split into two writes would show.
    const std::string payloads[2] = {std::string(200, 'a'), std::string(200, 'b')};

    std::vector<pid_t> children;
    for (const std::string& payload : payloads) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only errors reach the log in the children; the trace would only slow them down.
            CLogInit(logPath_.c_str(), 1, 0);
            bool ok = true;
            for (int i = 0; i < kLinesPerWriter; ++i) {
                auto record = MakeRecord("192.000.002.007", 1, 0x82, 200, payload.c_str());
                ok = MldLog(path.c_str(), record.get()) == 1 && ok;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const auto lines = testsupport::ReadLines(path);
    ASSERT_EQ(lines.size(), 2u * kLinesPerWriter);
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), 52u + 200u) << line;
        const std::string data = line.substr(52);
        EXPECT_TRUE(data == payloads[0] || data == payloads[1]) << line;
    }
}

// ---------------------------------------------------------------------------------------------
// The floor of free space: 15 % of the volume, at most 4 GiB, on volumes from a test's small file
// system to a large disk.

TEST(JournalFloor, IsFifteenPercentOfTheVolumeUpToFourGiB) {
    constexpr unsigned long long kMiB = 1ULL << 20, kGiB = 1ULL << 30;
    const struct {
        unsigned long long volume, floor;
    } cases[] = {
        {2 * kMiB, 314565},          // the tests' small file system
        {26 * kGiB, 4187593110ULL},  // just under the cap
        {100 * kGiB, 4 * kGiB},      // the cap
        {1024 * kGiB, 4 * kGiB},     // the cap
    };
    for (const auto& c : cases)
        EXPECT_EQ(journal::FloorFor(c.volume), c.floor) << c.volume << " bytes";
}

}  // namespace
