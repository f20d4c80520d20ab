// The message journal: the line format column by column, appending to real files, and the
// service-log entries of a journal that cannot be written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    std::strncpy(record->ip, ip, sizeof record->ip - 1);
    record->echo = echo;
    record->type = type;
    record->length = length;
    std::strncpy(record->data, data, sizeof record->data - 1);
    return record;
}

// ---------------------------------------------------------------------------------------------
// The line format

struct Column {
    size_t start;
    std::string text;
};

struct LineCase {
    const char* name;
    const char* ip;
    unsigned char echo, type, length;
    const char* data;
    std::vector<Column> columns;  // consecutive, from column 0 to the end of the line
};

// Date and time are fixed in these records: "261212" and "130501".
const LineCase kLineCases[] = {
    {"LogOnInTerminalFile",
     "192.000.002.007",
     7,
     0x80,
     1,
     "X1",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "007"},
      {45, "0x80"},
      {49, "001"},
      {52, "X"},
      {53, "1"}}},
    {"ErrorReply45",
     "010.001.020.255",
     255,
     0x84,
     2,
     "45",
     {{0, "010.001.020.255"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "255"},
      {45, "0x84"},
      {49, "002"},
      {52, "45"}}},
    {"ErrorReply88",
     "192.000.002.007",
     1,
     0x84,
     2,
     "88",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "001"},
      {45, "0x84"},
      {49, "002"},
      {52, "88"}}},
    {"ErrorReply94",
     "192.000.002.007",
     42,
     0x84,
     2,
     "94",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "042"},
      {45, "0x84"},
      {49, "002"},
      {52, "94"}}},
    // Ends after column 51.
    {"AckReply",
     "192.000.002.007",
     9,
     0x85,
     0,
     "",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "009"},
      {45, "0x85"},
      {49, "000"}}},
    {"DataReply",
     "192.000.002.007",
     9,
     0x86,
     5,
     "HELLO",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "009"},
      {45, "0x86"},
      {49, "005"},
      {52, "HELLO"}}},
    // A frame read that stored nothing: the type column is the single character 0 and the
    // columns behind it move left by three.
    {"NothingStored",
     "192.000.002.007",
     0,
     0x00,
     0,
     "",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "000"},
      {45, "0"},
      {46, "000"}}},
    // Types 0x1 to 0xF take three characters.
    {"SmallType",
     "192.000.002.007",
     3,
     0x05,
     3,
     "abc",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "003"},
      {45, "0x5"},
      {48, "003"},
      {51, "abc"}}},
    {"TopType",
     "192.000.002.007",
     128,
     0xFF,
     255,
     "z",
     {{0, "192.000.002.007"},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "128"},
      {45, "0xff"},
      {49, "255"},
      {52, "z"}}},
    // A short text is padded to 15; the length column shows the frame's byte, not the text's.
    {"ShortIpPadded",
     "10.0.0.1",
     0,
     0x82,
     4,
     "ab",
     {{0, "10.0.0.1       "},
      {15, "BDE-Terminal   "},
      {30, "261212"},
      {36, "130501"},
      {42, "000"},
      {45, "0x82"},
      {49, "004"},
      {52, "ab"}}},
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class JournalLine : public testing::TestWithParam<LineCase> {};

TEST_P(JournalLine, ColumnByColumn) {
    const LineCase& c = GetParam();
    auto record = MakeRecord(c.ip, c.echo, c.type, c.length, c.data);
    std::strcpy(record->date, "261212");
    std::strcpy(record->time, "130501");

    const std::string line = FormatJournalLine(*record);

    std::string whole;
    for (const Column& column : c.columns) {
        ASSERT_EQ(column.start, whole.size()) << "case table: columns must be consecutive";
        EXPECT_EQ(line.substr(column.start, column.text.size()), column.text)
            << "column " << column.start;
        whole += column.text;
    }
    EXPECT_EQ(line, whole);
}

INSTANTIATE_TEST_SUITE_P(Shapes, JournalLine, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(JournalLineBounds, FieldsWithoutTerminatorStopAtTheirOwnEnd) {
    auto record = MakeRecord("", 1, 0x81, 255, "");
    std::memset(record->ip, '1', sizeof record->ip);
    std::memcpy(record->date, "2612121", sizeof record->date);
    std::memcpy(record->time, "1305019", sizeof record->time);
    // 257 non-zero bytes and then the end of the allocation: a read past the field is a
    // heap overflow under AddressSanitizer.
    std::memset(record->data, 'D', sizeof record->data);

    const std::string line = FormatJournalLine(*record);

    EXPECT_EQ(line, std::string(16, '1') + "BDE-Terminal   " + "2612121" + "1305019" + "001" +
                        "0x81" + "255" + std::string(257, 'D'));
}

TEST(JournalLineBounds, LineBreaksInTheDataDoNotSplitTheLine) {
    auto record = MakeRecord("192.000.002.007", 1, 0x80, 20, "A\n192.000.002.099\rB");
    std::strcpy(record->date, "261212");
    std::strcpy(record->time, "130501");

    const std::string line = FormatJournalLine(*record);

    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(line.substr(52), "A?192.000.002.099?B");
}

TEST(JournalLineBounds, EveryControlByteIsMaskedAndHighBytesStay) {
    // Escape sequences, backspaces and bells would reach an operator's screen through cat or
    // tail. Bytes from 0x80 up are the umlauts of booking texts.
    std::string data;
    for (int c = 1; c < 0x100; ++c)
        data += static_cast<char>(c);
    auto record = MakeRecord("192.000.002.007", 1, 0x81, 255, data.c_str());
    std::strcpy(record->date, "261212");
    std::strcpy(record->time, "130501");

    const std::string written = FormatJournalLine(*record).substr(52);

    ASSERT_EQ(written.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        char expected = (c < 0x20 || c == 0x7F) ? '?' : data[i];
        EXPECT_EQ(written[i], expected) << "byte 0x" << std::hex << static_cast<int>(c);
    }
    std::strcpy(record->data, "\x1b[2J\bK\x07\xe4\xf6\xfc\xdf");
    EXPECT_EQ(FormatJournalLine(*record).substr(52), "?[2J?K?\xe4\xf6\xfc\xdf");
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
    auto lost = MakeRecord("192.000.002.007", 7, 0x82, 3, "B12");
    EXPECT_EQ(MldLog("/dev/full", lost.get()), 0);
    EXPECT_EQ(MldLog("/dev/full", lost.get()), 0);

    ASSERT_NE(CLogInit(logPath_.c_str(), 1000, 0), 0);
    const std::string path = dir_.File("MSGIN.DAT");
    auto kept = MakeRecord("192.000.002.007", 8, 0x80, 1, "X");
    ASSERT_EQ(MldLog(path.c_str(), kept.get()), 1);
    ASSERT_EQ(MldLog(path.c_str(), kept.get()), 1);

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

}  // namespace
