// The terminal registry: loading the terminal file, the normalised IP form, lookup and
// registration, and the full table.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/terminals/registry_fixture.h"

namespace {

using registrytest::Count;
using registrytest::LogOnRecord;
using registrytest::NthIp;
using registrytest::RegistryTest;
using registrytest::TerminalLine;

// Asks CheckClient about a LogOn record with empty data, so only the ip decides. It returns
// CheckClient's 1 for a listed terminal and 0 otherwise.
int IsListed(const char* ip) {
    auto record = LogOnRecord(ip, "");
    return CheckClient(record.get());
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F(RegistryTest, MissingFileLeavesTheTableAsItIsAndLogsNothing) {
    // Registering first puts one entry in the table, so the failed load can be seen to leave it in
    // place. The log size is taken after the registration so that its own lines do not count.
    auto record = LogOnRecord("192.000.002.007", "X");
    RegisterTerminal(dir_.File("TERM.DAT").c_str(), record.get());
    const auto logBefore = testsupport::ReadLog(logPath_).size();

    // A file that does not open is not an error. The load returns 1, keeps the count and the
    // entries, and writes nothing to the log.
    EXPECT_EQ(LoadTerminalTable(dir_.File("missing.dat").c_str()), 1);

    EXPECT_EQ(Count(), 1);
    EXPECT_STREQ(g_terminalTable.entries[0].ip, "192.000.002.007");
    EXPECT_EQ(testsupport::ReadLog(logPath_).size(), logBefore);
}

TEST_F(RegistryTest, EmptyFileEmptiesTheTable) {
    // The registration goes to another file, so the empty TERM.DAT is the only thing the load
    // reads.
    auto record = LogOnRecord("192.000.002.007", "X");
    RegisterTerminal(dir_.File("other.dat").c_str(), record.get());

    EXPECT_EQ(LoadTerminalTable(WriteTerminalFile("").c_str()), 1);

    EXPECT_EQ(Count(), 0);
    // The load zeroes the entries as well as the count, so the old ip text is gone and does not
    // merely lie past the count.
    EXPECT_EQ(g_terminalTable.entries[0].ip[0], '\0');
    EXPECT_EQ(IsListed("192.000.002.007"), 0);
}

// Each line's data puts its flag second, at index 53: ip 15, device 15, time 12, echo 3, type 4
// and length 3 fill indices 0 to 51, and the data starts at 52.
TEST_F(RegistryTest, ThreeLinesGiveThreeEntriesInFileOrderWithTheirFlags) {
    const std::string path = WriteTerminalFile(TerminalLine("192.000.002.007", "A0") + "\n" +
                                               TerminalLine("010.001.020.255", "B1") + "\n" +
                                               TerminalLine("001.002.003.004", "C0") + "\n");

    ASSERT_EQ(LoadTerminalTable(path.c_str()), 1);

    ASSERT_EQ(Count(), 3);
    EXPECT_STREQ(g_terminalTable.entries[0].ip, "192.000.002.007");
    EXPECT_STREQ(g_terminalTable.entries[1].ip, "010.001.020.255");
    EXPECT_STREQ(g_terminalTable.entries[2].ip, "001.002.003.004");
    EXPECT_EQ(LoadDownloadFlag(g_terminalTable.entries[0]), '0');
    EXPECT_EQ(LoadDownloadFlag(g_terminalTable.entries[1]), '1');
    EXPECT_EQ(LoadDownloadFlag(g_terminalTable.entries[2]), '0');
    // Errors drops the journal's trace lines (level 1000 and above), so an empty result means
    // nothing was logged as a fault.
    EXPECT_EQ(Errors().size(), 0u);
}

// One line of a terminal file and the entry it gives.
struct LineCase {
    const char* name;
    std::string content;
    // An entry keeps the line's first characters as they are, padding blanks and a line feed
    // included. The comparison pads this text with zeros to 16 bytes.
    std::string ip;  // the entry's ip text (zeros behind it are checked too)
    char flag;
    // The test only checks whether this is null. The lookup always asks for 192.000.002.007.
    const char* listed;  // a normalised IP the entry lists, or null
};

// A line too short to reach index 53, or holding a line feed, carriage return or zero byte there,
// gets flag '1'. A wrong IP form is stored padded, but lookup by the normalised text cannot find
// it.
const std::vector<LineCase> kLineCases = {
    {"EmptyLineTakesAPlaceAndListsNothing", "\n", "\n", '1', nullptr},
    {"FlagFromColumn53", TerminalLine("192.000.002.007", "X7") + "\n", "192.000.002.007", '7',
     "192.000.002.007"},
    {"LastLineWithoutLineFeed", TerminalLine("192.000.002.007", "X0"), "192.000.002.007", '0',
     "192.000.002.007"},
    // A LogOn without data: the line ends at column 51.
    {"LineEndingBeforeColumn53GetsFlag1", TerminalLine("192.000.002.007", "") + "\n",
     "192.000.002.007", '1', "192.000.002.007"},
    // One data character: column 53 is the line feed, not a flag.
    {"LineFeedInColumn53GetsFlag1", TerminalLine("192.000.002.007", "X") + "\n", "192.000.002.007",
     '1', "192.000.002.007"},
    {"CarriageReturnInColumn53GetsFlag1", TerminalLine("192.000.002.007", "X") + "\r\n",
     "192.000.002.007", '1', "192.000.002.007"},
    {"ZeroByteInColumn53GetsFlag1", TerminalLine("192.000.002.007", std::string("X\0Y", 3)) + "\n",
     "192.000.002.007", '1', "192.000.002.007"},
    {"WrongIpFormListsNothing", TerminalLine("192.0.2.7", "X0") + "\n", "192.0.2.7      ", '0',
     nullptr},
    {"ShortLineGivesItsWholeText", "abc\n", "abc\n", '1', nullptr},
    // A zero byte ends the ip text; the flag column behind it is still read.
    {"ZeroByteInTheIp", std::string("192.0\0", 6) + TerminalLine("", "X0").substr(6) + "\n",
     "192.0", '0', nullptr},
};

// Found by argument-dependent lookup, so a failure prints the case name instead of the struct's
// raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadLine : public RegistryTest, public testing::WithParamInterface<LineCase> {};

TEST_P(LoadLine, GivesOneEntry) {
    const LineCase& c = GetParam();

    ASSERT_EQ(LoadTerminalTable(WriteTerminalFile(c.content).c_str()), 1);

    ASSERT_EQ(Count(), 1);
    const TerminalEntry& entry = g_terminalTable.entries[0];
    // The expected text is zero-filled to 16 bytes, so the memcmp also checks that every byte
    // behind the ip text is zero.
    char expected[16] = {};
    std::memcpy(expected, c.ip.data(), c.ip.size());
    EXPECT_EQ(std::memcmp(entry.ip, expected, sizeof expected), 0) << entry.ip;
    EXPECT_EQ(LoadDownloadFlag(entry), c.flag);
    EXPECT_EQ(IsListed("192.000.002.007"), c.listed != nullptr ? 1 : 0);
}

// The generator names each instance after its case, so a failure names the line shape that broke.
INSTANTIATE_TEST_SUITE_P(Lines, LoadLine, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase>& info) {
                             return std::string(info.param.name);
                         });

// The first line has 52 fixed characters, then "X1", 202 'd's and the IP, for 301 in all; the IP
// sits at indices 256 to 270. The load must drop that tail and the second line's lone leftover
// line feed, and must not count either as a line.
TEST_F(RegistryTest, RestOfALongLineIsNotALine) {
    // A LogOn with long data: the text at columns 256 to 270 looks like a normalised IP.
    std::string data = "X1" + std::string(202, 'd') + "192.000.002.099" + std::string(30, 'e');
    const std::string path =
        WriteTerminalFile(TerminalLine("192.000.002.007", data) + "\n" +
                          // 256 characters and the line feed: the line feed is read alone.
                          TerminalLine("010.001.020.255", "B0" + std::string(202, 'f')) + "\n" +
                          TerminalLine("001.002.003.004", "C0") + "\n");

    ASSERT_EQ(LoadTerminalTable(path.c_str()), 1);

    ASSERT_EQ(Count(), 3);
    EXPECT_STREQ(g_terminalTable.entries[0].ip, "192.000.002.007");
    EXPECT_STREQ(g_terminalTable.entries[1].ip, "010.001.020.255");
    EXPECT_STREQ(g_terminalTable.entries[2].ip, "001.002.003.004");
    // The flag comes from the start of the long line ("X1"), not from its tail.
    EXPECT_EQ(LoadDownloadFlag(g_terminalTable.entries[0]), '1');
    EXPECT_EQ(LoadDownloadFlag(g_terminalTable.entries[1]), '0');
    EXPECT_EQ(IsListed("192.000.002.099"), 0);
}

class FullFile : public RegistryTest, public testing::WithParamInterface<int> {};

// Lines past the capacity are neither stored nor found by lookup. A single error line reports how
// many were skipped, not one error per line.
TEST_P(FullFile, LoadsFiftyOneEntriesAndLogsTheRest) {
    const int lines = GetParam();
    std::string content;
    for (int i = 0; i < lines; ++i)
        content += TerminalLine(NthIp(i), "X0") + "\n";
    const std::string path = WriteTerminalFile(content);

    ASSERT_EQ(LoadTerminalTable(path.c_str()), 1);

    const int loaded = std::min(lines, kTerminalCapacity);
    ASSERT_EQ(Count(), loaded);
    for (int i = 0; i < loaded; ++i)
        EXPECT_EQ(g_terminalTable.entries[i].ip, NthIp(i));
    for (int i = loaded; i < lines; ++i)
        EXPECT_EQ(IsListed(NthIp(i).c_str()), 0);

    const auto errors = Errors();
    if (lines <= kTerminalCapacity) {
        EXPECT_TRUE(errors.empty());
    } else {
        // With 60 lines the message counts 60 minus the capacity, each line beyond the last free
        // slot.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].function, "VarnekInit()");
        EXPECT_EQ(errors[0].level, 1);
        EXPECT_EQ(errors[0].text1, "Fehler: Terminaltabelle voll! " +
                                       std::to_string(lines - kTerminalCapacity) +
                                       " weitere Zeilen in " + path + " ignoriert");
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, FullFile, testing::Values(51, 52, 60));

TEST_F(RegistryTest, BinaryJunkLoadsWithoutOverrun) {
    // Fixed pseudo-random bytes: zero bytes, line feeds at random, lines of every length and no
    // final line feed.
    std::string junk;
    // A linear congruential generator with a fixed seed, so every run loads the same 40000 bytes.
    uint32_t state = 12345;
    for (int i = 0; i < 40000; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto byte = static_cast<char>(state >> 24);
        // The top 8 bits give the byte. About one byte in 40 is forced to a line feed, and any
        // byte can also be one by chance.
        junk.push_back((state >> 8) % 40 == 0 ? '\n' : byte);
    }

    ASSERT_EQ(LoadTerminalTable(WriteTerminalFile(junk).c_str()), 1);

    // Whatever the junk, every stored ip is terminated within its 16 bytes and zero behind its
    // text.
    ASSERT_GT(Count(), 0);
    ASSERT_LE(Count(), kTerminalCapacity);
    for (int i = 0; i < Count(); ++i) {
        const char* ip = g_terminalTable.entries[i].ip;
        const size_t length = strnlen(ip, 16);
        ASSERT_LT(length, 16u);
        for (size_t k = length; k < 16; ++k)
            EXPECT_EQ(ip[k], '\0');
    }
}

// On POSIX a folder opens with fopen, and its first fgets fails with EISDIR. The load returns 0
// and logs errno as the code and strerror as the second text.
TEST_F(RegistryTest, ReadErrorIsLoggedAndFails) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder does not open as a file on Windows: it reads as a missing file";
#endif
    // A folder opens for reading, and the first read fails.
    EXPECT_EQ(LoadTerminalTable(dir_.path().c_str()), 0);

    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].module, "varnek");
    EXPECT_EQ(errors[0].function, "VarnekInit()");
    EXPECT_EQ(errors[0].level, 1);
    EXPECT_EQ(errors[0].rc, 0);
    EXPECT_EQ(errors[0].code, EISDIR);
    EXPECT_EQ(errors[0].text1, "Fehler: Terminalkonfiguration einlesen (fgets)!");
    EXPECT_EQ(errors[0].text2, std::strerror(EISDIR));
}

// ---------------------------------------------------------------------------------------------
// The normalised IP form

struct IpCase {
    const char* input;
    const char* result;
};

// Each piece is converted with sign and leading blanks and is reduced to its low 8 bits. For
// example 300 gives 300 − 256 = 44, and −999 gives −999 + 4·256 = 25. A fifth piece is dropped.
const IpCase kIpCases[] = {
    {"192.0.2.7", "192.000.002.007"},
    {"10.1.20.255", "010.001.020.255"},
    {"1.2.3.256", "001.002.003.000"},
    {"1.2.3.300", "001.002.003.044"},
    {"1..2.3", "001.000.002.003"},
    {"1.2.3.4.5", "001.002.003.004"},
    {"-1.0.0.0", "255.000.000.000"},
    {"192.000.002.007", "192.000.002.007"},  // already normalised
    {"0255.1.1.1", "255.001.001.001"},       // four characters are converted whole
    {" 7.+8.x.9", "007.008.000.009"},        // white space, a sign, a piece without digits
    {"-999.0.0.0", "025.000.000.000"},       // the low 8 bits of a negative value
    {"+-1.2.3.4", "000.002.003.004"},        // one sign only
    {"1 2.3.4.5", "001.003.004.005"},        // digits end at the blank
    // Decisions: a longer piece is converted from its first 4 characters, missing pieces are 0.
    {"12345.1.1.1", "210.001.001.001"},                 // 1234
    {"99999999999999999999.1.1.1", "015.001.001.001"},  // 9999, no overflow
    {"1.2", "001.002.000.000"},
    {"7", "007.000.000.000"},
    {"", "000.000.000.000"},
    {"....", "000.000.000.000"},
};

// Quotes the input so that empty and blank inputs show in a failure message.
void PrintTo(const IpCase& c, std::ostream* os) {
    *os << '"' << c.input << '"';
}

class Normalise : public testing::TestWithParam<IpCase> {};

TEST_P(Normalise, GivesFifteenCharactersAndTouchesNothingBehind) {
    const IpCase& c = GetParam();
    // The text in a larger buffer whose bytes behind the 16th are marked: nothing beyond the
    // 16 characters may change, whatever the input's length.
    char buffer[64];
    // The 0x5A fill marks the bytes behind the input. An input longer than 15 characters reaches
    // past byte 16, and those input bytes must also stay as they were.
    std::memset(buffer, 0x5A, sizeof buffer);
    const size_t length = std::strlen(c.input);
    std::memcpy(buffer, c.input, length + 1);
    char before[64];
    std::memcpy(before, buffer, sizeof buffer);

    NormalizeIPString(buffer);

    EXPECT_STREQ(buffer, c.result);
    // Only the first 16 bytes (15 characters and the terminator) may differ from before.
    EXPECT_EQ(std::memcmp(buffer + 16, before + 16, sizeof buffer - 16), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Normalise, testing::ValuesIn(kIpCases));

TEST(NormaliseBounds, SixteenByteBufferOnTheHeap) {
    // Exactly 16 bytes: a write or read past them is a heap overflow under AddressSanitizer.
    for (const char* input : {"255.255.255.255", "1.2.3.4", "123456789012345"}) {
        // A fresh 16-byte allocation each time, so a 15-character input fills it exactly with its
        // terminator.
        auto buffer = std::make_unique<char[]>(16);
        std::strcpy(buffer.get(), input);
        NormalizeIPString(buffer.get());
        EXPECT_EQ(std::strlen(buffer.get()), 15u) << input;
    }
}

// ---------------------------------------------------------------------------------------------
// Lookup

TEST_F(RegistryTest, CheckClientComparesWholeTexts) {
    // Before any load the table is empty and nothing matches.
    EXPECT_EQ(IsListed("192.000.002.007"), 0);  // empty table

    // The second IP appears twice, to show that a duplicate matches and that the slot is the first
    // one.
    ASSERT_EQ(LoadTerminalTable(WriteTerminalFile(TerminalLine("192.000.002.007", "A0") + "\n" +
                                                  TerminalLine("010.001.020.255", "B1") + "\n" +
                                                  TerminalLine("010.001.020.255", "C0") + "\n")
                                    .c_str()),
              1);

    EXPECT_EQ(IsListed("192.000.002.007"), 1);
    EXPECT_EQ(IsListed("010.001.020.255"), 1);  // listed twice
    EXPECT_EQ(IsListed("192.000.002.008"), 0);
    // A prefix of a listed text does not match. The texts must be equal in full.
    EXPECT_EQ(IsListed("192.000.002.00"), 0);  // length counts
    // CheckClient compares the text as given and does not normalise it.
    EXPECT_EQ(IsListed("192.0.2.7"), 0);

    // The slot is the first entry that lists the terminal (its counters' slot), -1 for none.
    for (const auto& [ip, expected] : {std::pair<const char*, int>{"192.000.002.007", 0},
                                       {"010.001.020.255", 1},
                                       {"192.000.002.008", -1}}) {
        auto asked = LogOnRecord(ip, "");
        // Starting at −2 shows that the slot is written on a miss too, with −1.
        int slot = -2;
        EXPECT_EQ(CheckClient(asked.get(), &slot), expected >= 0 ? 1 : 0) << ip;
        EXPECT_EQ(slot, expected) << ip;
    }

    // A record whose ip lacks its terminator matches nothing and is not read past.
    auto record = LogOnRecord("", "");
    // All 16 bytes are filled and none is a terminator, so under AddressSanitizer a read past the
    // field would be caught.
    std::memcpy(record->ip, "192.000.002.0077", 16);
    EXPECT_EQ(CheckClient(record.get()), 0);
}

// ---------------------------------------------------------------------------------------------
// Registration

struct RegisterCase {
    const char* name;
    const char* data;
    std::string lineData;  // the data column of the terminal-file line
};

// Registration sets the second data character to '1' before writing. A one-character data gains
// it, and longer data has it overwritten.
const RegisterCase kRegisterCases[] = {
    {"TwoCharacters", "AB", "A1"},
    {"OneCharacter", "X", "X1"},
    {"LongerData", "ABCD", "A1CD"},
    // The '1' lies behind the end of the text: the line ends at column 51.
    {"NoData", "", ""},
};

void PrintTo(const RegisterCase& c, std::ostream* os) {
    *os << c.name;
}

class Register : public RegistryTest, public testing::WithParamInterface<RegisterCase> {};

TEST_P(Register, AppendsItsLineAndItsEntry) {
    const RegisterCase& c = GetParam();
    // One line is loaded first, so the new terminal must be appended as the second line and the
    // second entry.
    const std::string path = WriteTerminalFile(TerminalLine("001.002.003.004", "C0") + "\n");
    ASSERT_EQ(LoadTerminalTable(path.c_str()), 1);
    auto record = LogOnRecord("192.000.002.007", c.data);

    EXPECT_EQ(RegisterTerminal(path.c_str(), record.get()), 1);

    const auto lines = testsupport::ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], TerminalLine("001.002.003.004", "C0"));
    // The line equals FormatJournalLine of the same record after the call, and its data reads with
    // the '1', so the record carries the flag afterwards.
    EXPECT_EQ(lines[1], FormatJournalLine(*record));
    EXPECT_EQ(lines[1].substr(0, 15), "192.000.002.007");
    // Fixed columns: the ip at indices 0 to 14 and the type at 45 to 48.
    EXPECT_EQ(lines[1].substr(45, 4), "0x80");
    EXPECT_EQ(lines[1].substr(52), c.lineData);

    ASSERT_EQ(Count(), 2);
    EXPECT_STREQ(g_terminalTable.entries[1].ip, "192.000.002.007");
    // The new entry's flag in memory is '1', matching the flag written to the line.
    EXPECT_EQ(LoadDownloadFlag(g_terminalTable.entries[1]), '1');
    EXPECT_EQ(IsListed("192.000.002.007"), 1);
}

INSTANTIATE_TEST_SUITE_P(Data, Register, testing::ValuesIn(kRegisterCases),
                         [](const testing::TestParamInfo<RegisterCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RegistryTest, RegisteredTerminalsAreListedAgainAfterARestart) {
    // The file does not exist yet. The first registration creates it and each later one appends to
    // it.
    const std::string path = dir_.File("TERM.DAT");  // created by the first registration
    for (const char* ip : {"192.000.002.007", "010.001.020.255", "001.002.003.004"}) {
        auto record = LogOnRecord(ip, "X");
        RegisterTerminal(path.c_str(), record.get());
    }

    // Clearing the table and loading again stands for a restart. Each line's data "X" was written
    // as "X1", so all three come back with flag '1'.
    ResetTerminalTableForTesting();
    ASSERT_EQ(LoadTerminalTable(path.c_str()), 1);

    ASSERT_EQ(Count(), 3);
    EXPECT_STREQ(g_terminalTable.entries[0].ip, "192.000.002.007");
    EXPECT_STREQ(g_terminalTable.entries[1].ip, "010.001.020.255");
    EXPECT_STREQ(g_terminalTable.entries[2].ip, "001.002.003.004");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(LoadDownloadFlag(g_terminalTable.entries[i]), '1');
}

TEST_F(RegistryTest, FailedJournalStillListsTheTerminal) {
    auto record = LogOnRecord("192.000.002.007", "X");

    // The folder does not exist, so the journal write fails. The entry is added anyway and the
    // failure is logged with the full journal line.
    RegisterTerminal(dir_.File("no-such-folder/TERM.DAT").c_str(), record.get());

    ASSERT_EQ(Count(), 1);
    EXPECT_EQ(IsListed("192.000.002.007"), 1);
    EXPECT_EQ(testsupport::FindLog(testsupport::ReadLog(logPath_),
                                   "Fehler beim loggen (Mld-Dat): " + FormatJournalLine(*record))
                  .size(),
              1u);
}

// The table is filled to capacity from the file, so the next registration finds no free slot.
TEST_F(RegistryTest, FullTableRegistersNothingAndSaysSo) {
    std::string content;
    for (int i = 0; i < kTerminalCapacity; ++i)
        content += TerminalLine(NthIp(i), "X0") + "\n";
    const std::string path = WriteTerminalFile(content);
    ASSERT_EQ(LoadTerminalTable(path.c_str()), 1);
    ASSERT_EQ(Count(), kTerminalCapacity);
    auto record = LogOnRecord("192.000.002.099", "AB");

    // It returns 0 without appending a line and without flagging the record, and the message names
    // the refused IP.
    EXPECT_EQ(RegisterTerminal(path.c_str(), record.get()), 0);

    EXPECT_EQ(Count(), kTerminalCapacity);
    EXPECT_EQ(g_terminalTable.entries[kTerminalCapacity - 1].ip, NthIp(kTerminalCapacity - 1));
    EXPECT_EQ(IsListed("192.000.002.099"), 0);
    EXPECT_EQ(testsupport::ReadFile(path), content);  // no line appended
    EXPECT_STREQ(record->data, "AB");                 // the record is left as received
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].module, "varnek");
    EXPECT_EQ(errors[0].function, "RegisterTerminal()");
    EXPECT_EQ(errors[0].level, 1);
    EXPECT_EQ(errors[0].rc, 0);
    EXPECT_EQ(errors[0].code, 0);
    EXPECT_EQ(errors[0].text1,
              "Fehler: Terminaltabelle voll! Terminal: 192.000.002.099 nicht registriert");
    EXPECT_EQ(errors[0].text2, "");
}

}  // namespace
