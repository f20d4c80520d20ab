// The flag rewrite in the terminal file: exactly one byte of an existing line, or nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "terminals/maintenance.h"
#include "tests/support/support.h"

namespace {

namespace ts = testsupport;

const std::string kIp = "192.000.002.007";
const std::string kOther = "010.001.020.255";

// A log-on line: IP, device type, date, time, echo, type, length, then `data` and the end.
std::string Line(const std::string& ip, const std::string& data, const char* end = "\n") {
    char length[4];
    std::snprintf(length, sizeof length, "%.3u", static_cast<unsigned>(data.size()));
    return ip + "BDE-Terminal   261212120000000" + "0x80" + length + data + end;
}

struct MarkCase {
    const char* name;
    std::string content;
    MarkResult result;
    long changedAt;  // the one byte that becomes '0', or -1 for an unchanged file
};

class MarkTest : public ::testing::TestWithParam<MarkCase> {
  protected:
    ts::TempDir dir;
};

TEST_P(MarkTest, ChangesAtMostTheFlagByte) {
    const MarkCase& c = GetParam();
    const std::string path = dir.File("TERMINAL.DAT");
    ts::WriteFile(path, c.content);
    EXPECT_EQ(MarkTerminalInFile(path.c_str(), kIp.c_str()), c.result);
    std::string expected = c.content;
    if (c.changedAt >= 0)
        expected[static_cast<size_t>(c.changedAt)] = '0';
    EXPECT_EQ(ts::ReadFile(path), expected);
}

const std::string kLong(120, 'L');  // data that makes a line longer than one 85-character read
// A line whose rest, read as a chunk of its own, would begin with the IP.
const std::string kDecoy = std::string(85 - 54, 'x') + kIp + std::string(60, 'y');

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkTest,
    ::testing::Values(
        MarkCase{"OnlyLine", Line(kIp, "A1"), MarkResult::kMarked, 53},
        MarkCase{"SecondLine", Line(kOther, "A1") + Line(kIp, "B1xyz"), MarkResult::kMarked,
                 static_cast<long>(Line(kOther, "A1").size()) + 53},
        MarkCase{"FirstOfTwoLinesOfTheIp", Line(kIp, "A1") + Line(kIp, "A1"), MarkResult::kMarked,
                 53},
        MarkCase{"FlagAlreadyZero", Line(kIp, "A0"), MarkResult::kMarked, 53},
        MarkCase{"NoLineOfTheIp", Line(kOther, "A1"), MarkResult::kNoLine, -1},
        MarkCase{"EmptyFile", "", MarkResult::kNoLine, -1},
        MarkCase{"LastLineWithoutLineFeed", Line(kOther, "A1") + Line(kIp, "A1", ""),
                 MarkResult::kMarked, static_cast<long>(Line(kOther, "A1").size()) + 53},
        // A log-on without data ends at column 51, one with one character at 52: no flag
        // column. The line feed, the next line and the file's end stay as they are.
        MarkCase{"LineWithoutData", Line(kIp, "") + Line(kOther, "A1"), MarkResult::kNoFlagColumn,
                 -1},
        MarkCase{"LineWithOneCharacter", Line(kIp, "A") + Line(kIp, "A1"),
                 MarkResult::kNoFlagColumn, -1},
        MarkCase{"ShortLastLineWithoutLineFeed", Line(kIp, "A", ""), MarkResult::kNoFlagColumn, -1},
        MarkCase{"CrLfLineWithOneCharacter", Line(kIp, "A", "\r\n"), MarkResult::kNoFlagColumn, -1},
        MarkCase{"CrLfLine", Line(kIp, "A1", "\r\n"), MarkResult::kMarked, 53},
        // Long lines: the flag of a long line of the IP is still column 53 of its first read;
        // the rest of a long line never counts as a line of its own.
        MarkCase{"LongLine", Line(kIp, "A1" + kLong), MarkResult::kMarked, 53},
        MarkCase{"RestOfLongLineIsNoLine", Line(kOther, "A1" + kDecoy), MarkResult::kNoLine, -1},
        MarkCase{"LineAfterALongOne", Line(kOther, "A1" + kDecoy) + Line(kIp, "A1"),
                 MarkResult::kMarked, static_cast<long>(Line(kOther, "A1" + kDecoy).size()) + 53},
        // A line of exactly 85 characters ends in a read of its own holding only the line feed.
        MarkCase{"LineOfExactly85", Line(kOther, std::string(85 - 52, 'z')) + Line(kIp, "A1"),
                 MarkResult::kMarked, 86 + 53},
        MarkCase{"ZeroByteInALine",
                 Line(kOther, std::string("A1\0", 3) + kIp + "qq") + Line(kIp, "A1"),
                 MarkResult::kMarked,
                 static_cast<long>(Line(kOther, std::string("A1\0", 3) + kIp + "qq").size()) + 53},
        MarkCase{"IpOnlyAtTheStart", kIp.substr(0, 14) + "\n" + kIp + "\n",
                 MarkResult::kNoFlagColumn, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkFileTest, MissingFileIsTriedFiveTimesAndNotCreated) {
    ts::TempDir dir;
    const std::string path = dir.File("TERMINAL.DAT");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(MarkTerminalInFile(path.c_str(), kIp.c_str()), MarkResult::kOpenFailed);
    auto took = std::chrono::steady_clock::now() - begin;
    // Five attempts, each failure followed by the 300 ms pause.
    EXPECT_GE(took, std::chrono::milliseconds(kMarkOpenAttempts * kMarkOpenPauseMs - 50));
    EXPECT_FALSE(ts::FileExists(path));
}

TEST(MarkFileTest, DrivePathGoesThroughTheDriveFolder) {
    ts::TempDir dir;
    ts::MakeDirs(dir.File("D/COMM"));
    const std::string content = Line(kIp, "A1");
    ts::WriteFile(dir.File("D/COMM/TERMINAL.DAT"), content);
    setenv("VARNEK_DRIVES", dir.path().c_str(), 1);
    EXPECT_EQ(MarkTerminalInFile(kMaintenanceTerminalFile, kIp.c_str()), MarkResult::kMarked);
    EXPECT_EQ(ts::ReadFile(dir.File("D/COMM/TERMINAL.DAT"))[53], '0');
}

}  // namespace
