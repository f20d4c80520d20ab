// The terminal file split into lines for the tools: on the same files, the lines it marks as
// loaded are exactly the table that LoadTerminalTable fills, entry for entry and flag for flag.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminals/registry.h"
#include "terminals/terminal_file.h"
#include "tests/terminals/registry_fixture.h"

namespace {

using registrytest::NthIp;
using registrytest::TerminalLine;

// One case of the loaded-lines test: a name for the test instance, the raw bytes written as
// TERM.DAT, and how many lines SplitTerminalFile must return for those bytes.
struct FileCase {
    const char* name;
    std::string contents;
    int lines;  // lines SplitTerminalFile finds
};

// Builds `lines` terminal lines for the addresses NthIp(0) to NthIp(lines - 1), each ended by a
// line feed. The second column alternates between "A0" for even i and "A1" for odd i, so the flags
// alternate between '0' and '1'. FullTable(51) gives 51 lines and FullTable(60) gives 60.
std::string FullTable(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += TerminalLine(NthIp(i), i % 2 == 0 ? "A0" : "A1") + "\n";
    return text;
}

// Adds the FileCase parameter to RegistryTest, which supplies dir_ and the shared g_terminalTable.
class TerminalFileAsLoaded : public registrytest::RegistryTest,
                             public ::testing::WithParamInterface<FileCase> {};

// The same contents go through both readers: LoadTerminalTable fills the table, and
// SplitTerminalFile marks lines. The k-th line marked loaded must equal table entry k, so loaded
// lines must appear in table order.
TEST_P(TerminalFileAsLoaded, LoadedLinesAreTheRegistrysTable) {
    const FileCase& c = GetParam();
    const std::string path = dir_.File("TERM.DAT");
    testsupport::WriteFile(path, c.contents);
    // Every case, including the empty file, the zero bytes and the malformed addresses, must still
    // load with result 1.
    ASSERT_EQ(LoadTerminalTable(path.c_str()), 1);

    const std::vector<TerminalFileLine> lines = SplitTerminalFile(c.contents);
    EXPECT_EQ(static_cast<int>(lines.size()), c.lines);
    // Counts loaded lines and is also the index of the table entry the next loaded line must
    // match.
    int loaded = 0;
    for (const TerminalFileLine& line : lines) {
        if (!line.loaded)
            continue;
        // Stops before indexing past the filled entries if the splitter marks more lines loaded
        // than the table holds.
        ASSERT_LT(loaded, registrytest::Count()) << "line " << line.number;
        const TerminalEntry& entry = g_terminalTable.entries[loaded];
        // Compares the whole fixed-size buffers, so bytes after a terminator must match as well.
        EXPECT_EQ(std::string(line.entry.ip, sizeof line.entry.ip),
                  std::string(entry.ip, sizeof entry.ip))
            << "line " << line.number;
        EXPECT_EQ(line.entry.downloadFlag, entry.downloadFlag) << "line " << line.number;
        ++loaded;
    }
    // Catches the reverse mismatch: table entries that no loaded line accounts for.
    EXPECT_EQ(loaded, registrytest::Count());
}

// "EmptyLinesAndCarriageReturns" counts three lines: the empty one, the lone "\r" and the terminal
// line. In "ZeroBytes", the first line has a NUL inside its address and another just before its
// line feed, yet two lines are found. "FullTable" and "BeyondTheTable" bracket the table's size.
// The name callback gives each instance its case name.
INSTANTIATE_TEST_SUITE_P(
    Files, TerminalFileAsLoaded,
    ::testing::Values(
        FileCase{"Empty", "", 0},
        FileCase{"ThreeLines",
                 TerminalLine("192.000.002.007", "X0") + "\n" +
                     TerminalLine("010.001.020.255", "X1") + "\n" +
                     TerminalLine("001.002.003.004", "") + "\n",
                 3},
        FileCase{"LastLineWithoutLineFeed", TerminalLine("192.000.002.007", "X0"), 1},
        FileCase{"EmptyLinesAndCarriageReturns",
                 "\n\r\n" + TerminalLine("192.000.002.007", "X") + "\r\n", 3},
        FileCase{"LinesOfTheLongChunkSizes",
                 TerminalLine("192.000.002.007", "X0" + std::string(200, 'a')) + "\n" +
                     TerminalLine("192.000.002.008", "X1" + std::string(202, 'b')) + "\n" +
                     TerminalLine("192.000.002.009", "X0" + std::string(203, 'c')) + "\n" +
                     TerminalLine("192.000.002.010", "X1" + std::string(600, 'd')) + "\n" +
                     TerminalLine("192.000.002.011", "X0") + "\n",
                 5},
        FileCase{"ZeroBytes",
                 std::string("192.0\0"
                             "00.002.007",
                             15) +
                     "BDE-Terminal   " + std::string("2612121305010010x80002X\0\n", 26) +
                     TerminalLine("192.000.002.008", "X0") + "\n",
                 2},
        FileCase{"AddressesInOtherForms", "192.0.2.7      BDE-Terminal   x\nshort\n", 2},
        FileCase{"FullTable", FullTable(51), 51}, FileCase{"BeyondTheTable", FullTable(60), 60}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(TerminalFile, LinesBeyondTheTableAreNotLoadedAndLongLinesAreMarked) {
    std::string text = FullTable(53);
    text += TerminalLine("192.000.002.007", "X0" + std::string(300, 'z')) + "\n";
    const std::vector<TerminalFileLine> lines = SplitTerminalFile(text);
    ASSERT_EQ(lines.size(), 54u);
    EXPECT_TRUE(lines[50].loaded);
    EXPECT_FALSE(lines[51].loaded);
    EXPECT_FALSE(lines[53].loaded);
    EXPECT_TRUE(lines[53].longLine);
    EXPECT_FALSE(lines[52].longLine);
    EXPECT_EQ(lines[53].number, 54);
    EXPECT_EQ(lines[53].text.size(), 256u);
}

// A second column of "X0" carries a flag column with flag '0'. A bare "X" has no flag column, and
// the entry takes the default flag '1'.
TEST(TerminalFile, FlagColumnIsToldFromTheDefaultFlag) {
    const auto lines = SplitTerminalFile(TerminalLine("192.000.002.007", "X0") + "\n" +
                                         TerminalLine("192.000.002.008", "X") + "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].flagColumn);
    EXPECT_EQ(lines[0].entry.downloadFlag, '0');
    EXPECT_FALSE(lines[1].flagColumn);
    EXPECT_EQ(lines[1].entry.downloadFlag, '1');
}

// Only four groups of exactly three digits, each 000 to 255 and joined by dots, count as
// normalised. Short groups, a padding space, other separators, a lone newline and the empty string
// all fail.
TEST(TerminalFile, NormalizedAddresses) {
    struct Case {
        const char* ip;
        bool normalized;
    };
    for (const Case& c : {Case{"192.000.002.007", true}, Case{"255.255.255.255", true},
                          Case{"000.000.000.000", true}, Case{"256.000.000.000", false},
                          Case{"192.0.2.7", false}, Case{"192.000.002.07 ", false},
                          Case{"192-000-002-007", false}, Case{"\n", false}, Case{"", false}}) {
        // snprintf into a zeroed 16-byte buffer keeps at most 15 characters plus a terminator, the
        // same shape a table address has.
        char ip[16] = {};
        std::snprintf(ip, sizeof ip, "%s", c.ip);
        EXPECT_EQ(IsNormalizedIP(ip), c.normalized) << c.ip;
    }
}

}  // namespace
