// The reader's operations: value checks and conversions, DYNAMIC lists, the check with its
// defaults, the release, the flags and the errors outside the parse.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "tests/config/keyini_test_util.h"

namespace keyinitest {
namespace {

// The file header and the group line that most tests append one assignment to; every line ends in
// CR LF.
const std::string kG = "KEYINI\r\n[G]\r\n";

// ---------------------------------------------------------------------------------------------
// Type checks

struct ValueCase {
    const char* param;  // in group G
    const char* text;   // as written after "="
    bool valid;
    // Bool, int and long cases are compared as int32 after a cast, so TRUE is 1 and 2147483647.0
    // becomes 2147483647; rows that are not valid expect 0 because each test starts from a fresh
    // zero-filled table.
    double value;        // the converted number (bool, int, long, double) or character code
    const char* string;  // the converted text for S
};

// Each row is one test: a single line "param = text" in group G, then the descriptor's found,
// content, valid flag and converted value are checked.
const ValueCase kValueCases[] = {
    // S: 1 to 5 characters.
    {"S", "a", true, 0, "a"},
    {"S", "abcde", true, 0, "abcde"},
    {"S", "abcdef", false, 0, nullptr},
    {"S", "=", true, 0, "="},
    // C: exactly one character; a lone delimiter is one.
    {"C", "x", true, 'x', nullptr},
    {"C", "=", true, '=', nullptr},
    {"C", "]", true, ']', nullptr},
    {"C", "ab", false, 0, nullptr},
    // B: exactly TRUE or FALSE.
    {"B", "TRUE", true, 1, nullptr},
    {"B", "FALSE", true, 0, nullptr},
    {"B", "true", false, 0, nullptr},
    {"B", "1", false, 0, nullptr},
    {"B", "TRUEX", false, 0, nullptr},
    // I: digits only, 1 to 30000.
    {"I", "1", true, 1, nullptr},
    {"I", "30000", true, 30000, nullptr},
    {"I", "0007", true, 7, nullptr},
    {"I", "0", false, 0, nullptr},
    {"I", "30001", false, 0, nullptr},
    {"I", "-5", false, 0, nullptr},
    {"I", "+5", false, 0, nullptr},
    {"I", "5a", false, 0, nullptr},
    {"I", "5.0", false, 0, nullptr},
    // L: digits only, 0 to 1e12; a number beyond int32 is not valid rather than wrapped.
    {"L", "0", true, 0, nullptr},
    {"L", "2147483647", true, 2147483647.0, nullptr},
    {"L", "2147483648", false, 0, nullptr},
    {"L", "99999999999999999999999999", false, 0, nullptr},
    // D: digits and "." only, 0 to 10; the longest leading number counts.
    {"D", "1.2.3", true, 1.2, nullptr},
    {"D", ".", true, 0, nullptr},
    {"D", ".5", true, 0.5, nullptr},
    {"D", "10", true, 10, nullptr},
    {"D", "10.5", false, 0, nullptr},
    {"D", "-1", false, 0, nullptr},
    {"D", "1e0", false, 0, nullptr},
};

class ValueTest : public ReaderTest, public ::testing::WithParamInterface<ValueCase> {};

// One assignment is read, and the test expects found set, the raw text kept as content, the valid
// flag and, for a valid value, the converted value in the union member for the descriptor's type.
TEST_P(ValueTest, CheckAndConversion) {
    const ValueCase& c = GetParam();
    // The read succeeds even for a value that is not valid; only the descriptor's valid flag
    // records the failed check.
    ASSERT_EQ(Run(kG + c.param + " = " + c.text + "\r\n").result, 1);
    const ParamDescriptor& d = Param("G", c.param);
    EXPECT_EQ(d.found, 1);
    EXPECT_STREQ(d.content, c.text);
    EXPECT_EQ(d.valid, c.valid ? 1 : 0);
    // The switch is on the descriptor's type rather than the case's name, so the union member
    // compared is the one the table declares.
    switch (d.type) {
        case TYPSTRING:
            // An S value that is not valid leaves the text empty, so "abcdef" expects "" rather
            // than the cut-off text.
            EXPECT_STREQ(d.value.text, c.valid ? c.string : "");
            break;
        case TYPCHAR:
            EXPECT_EQ(d.value.character, static_cast<char>(c.value));
            break;
        case TYPDOUBLE:
            EXPECT_DOUBLE_EQ(d.value.real, c.value);
            break;
        default:
            // Bool, int and long all share value.number.
            EXPECT_EQ(d.value.number, static_cast<int32_t>(c.value));
            break;
    }
}

// Cases are named by position, Case0 for the first S row, because the texts hold characters such
// as "=" and "." that cannot appear in a test name.
INSTANTIATE_TEST_SUITE_P(Types, ValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The first line holds 0, below I's minimum of 1, and is not valid; 7 and then 8 are valid, so the
// last valid value wins, and content follows the last line.
TEST_F(ReaderTest, LaterValidValueReplacesEarlierOne) {
    ASSERT_EQ(Run(kG + "I = 0\r\nI = 7\r\nI = 8\r\n").result, 1);
    EXPECT_EQ(Param("G", "I").value.number, 8);
    EXPECT_STREQ(Param("G", "I").content, "8");
}

// 99999 is above 30000, so only content follows the file; the value and the valid flag keep the
// earlier 7.
TEST_F(ReaderTest, LaterInvalidValueReplacesOnlyContent) {
    ASSERT_EQ(Run(kG + "I = 7\r\nI = 99999\r\n").result, 1);
    const ParamDescriptor& d = Param("G", "I");
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(d.value.number, 7);
    EXPECT_STREQ(d.content, "99999");
}

TEST_F(ReaderTest, SecondReadKeepsWhatItDoesNotOverwrite) {
    ASSERT_EQ(Run(kG + "I = 7\r\nS = abc\r\n").result, 1);
    ASSERT_EQ(Run(kG + "I = 9\r\n").result, 1);
    EXPECT_EQ(Param("G", "I").value.number, 9);
    EXPECT_STREQ(Param("G", "S").value.text, "abc");
    EXPECT_EQ(Param("G", "S").found, 1);
}

// A descriptor the file never names keeps the zeroed fields that TestTable gave it.
TEST_F(ReaderTest, MissingParameterKeepsItsFields) {
    ASSERT_EQ(Run(kG + "S = abc\r\n").result, 1);
    const ParamDescriptor& d = Param("G", "I");
    EXPECT_EQ(d.found, 0);
    EXPECT_EQ(d.valid, 0);
    EXPECT_EQ(d.value.number, 0);
    EXPECT_STREQ(d.content, "");
}

TEST_F(ReaderTest, ListTypeOutsideDynamicBlockRecordsOnlyContent) {
    // The type -7 is used by no other descriptor in the table; like the list, Z then gets only its
    // content recorded and stays not valid.
    table.push_back(Descriptor("G", "Z", -7, 0, 0, "z"));
    ASSERT_EQ(Run("KEYINI\r\n[D]\r\nlist = 5\r\n[G]\r\nZ = 6\r\n").result, 1);
    const ParamDescriptor& list = Param("D", "list");
    EXPECT_EQ(list.found, 1);
    EXPECT_EQ(list.valid, 0);
    EXPECT_STREQ(list.content, "5");
    EXPECT_EQ(list.value.list, nullptr);
    // The default text is left as the table set it; only a DYNAMIC block replaces it (see the next
    // section).
    EXPECT_STREQ(list.defaultText, "keine");
    EXPECT_STREQ(Param("G", "Z").content, "6");
    EXPECT_EQ(Param("G", "Z").valid, 0);
}

// ---------------------------------------------------------------------------------------------
// DYNAMIC lists

std::string EntryText(const char (&field)[100]) {
    // strnlen stops at 100, so a field that fills all 100 bytes with no terminator still gives a
    // string of exactly 100 characters.
    return std::string(field, strnlen(field, 100));
}

TEST_F(ReaderTest, DynamicBlockBuildsListInFileOrder) {
    // After the DYNAMIC line, each assignment becomes one entry in file order, and "c = =" stores
    // "=" as its value; the list descriptor ends up valid, with an empty content and a null
    // default text.
    ASSERT_EQ(Run("KEYINI\r\n[D]\r\nDYNAMIC\r\nb = 2\r\na = 1\r\nc = =\r\n").result, 1);
    const ParamDescriptor& d = Param("D", "list");
    EXPECT_EQ(d.found, 1);
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(d.defaultText, nullptr);
    EXPECT_STREQ(d.content, "");
    ASSERT_EQ(d.dynCount, 3);
    ASSERT_NE(d.value.list, nullptr);
    const char* names[] = {"b", "a", "c"};
    const char* values[] = {"2", "1", "="};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(EntryText(d.value.list[i].name), names[i]);
        EXPECT_EQ(EntryText(d.value.list[i].value), values[i]);
        // zero-filled behind the text
        EXPECT_EQ(d.value.list[i].name[99], '\0');
        EXPECT_EQ(d.value.list[i].value[50], '\0');
    }
}

TEST_F(ReaderTest, DynamicEntryOf100CharactersHasNoTerminator) {
    std::string name(100, 'n');
    std::string value(100, 'v');
    // Tokens here are separated by spaces alone, and a name and a value of 100 characters each
    // fill their fields with no terminator, so exactly 100 bytes are compared.
    ASSERT_EQ(Run("KEYINI [D] DYNAMIC " + name + " = " + value + " ").result, 1);
    const ParamDescriptor& d = Param("D", "list");
    ASSERT_EQ(d.dynCount, 1);
    EXPECT_EQ(std::string(d.value.list[0].name, 100), name);
    EXPECT_EQ(std::string(d.value.list[0].value, 100), value);
}

TEST_F(ReaderTest, DynamicNamesAreFreeAndNotLookedUp) {
    ASSERT_EQ(Run("KEYINI\r\n[D]\r\nDYNAMIC\r\nDYNAMIC = x\r\nlist = y\r\n[G]\r\nI = 5\r\n").result,
              1);
    const ParamDescriptor& d = Param("D", "list");
    ASSERT_EQ(d.dynCount, 2);
    EXPECT_EQ(EntryText(d.value.list[0].name), "DYNAMIC");
    EXPECT_EQ(Param("G", "I").value.number, 5);
}

TEST_F(ReaderTest, SecondDynamicBlockReplacesTheFirst) {
    // Two DYNAMIC blocks for D in one file leave only the second block's single entry, not four.
    ASSERT_EQ(Run("KEYINI\r\n[D] DYNAMIC a = 1 b = 2 c = 3\r\n[D] DYNAMIC z = 9\r\n").result, 1);
    const ParamDescriptor& d = Param("D", "list");
    ASSERT_EQ(d.dynCount, 1);
    EXPECT_EQ(EntryText(d.value.list[0].name), "z");
    // A later read into the same table, without a release, does the same.
    ASSERT_EQ(Run("KEYINI\r\n[D] DYNAMIC p = 1 q = 2\r\n").result, 1);
    // The second read's block replaces the list of the first read: two entries, with q at index 1.
    ASSERT_EQ(d.dynCount, 2);
    EXPECT_EQ(EntryText(d.value.list[1].name), "q");
}

TEST_F(ReaderTest, FreeReleasesListAndLaterReadStartsAfresh) {
    ASSERT_EQ(Run("KEYINI [D] DYNAMIC a = 1 b = 2 ").result, 1);
    // A release alone needs no path, and it does not write err, which keeps the marker.
    Outcome o = RunOnFile(nullptr, KEYINI_FREE);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, kUntouched);
    const ParamDescriptor& d = Param("D", "list");
    EXPECT_EQ(d.value.list, nullptr);
    EXPECT_EQ(d.dynCount, 0);
    // Releasing clears only the list pointer and the count.
    EXPECT_EQ(d.found, 1);  // what the read found stays recorded
    ASSERT_EQ(Run("KEYINI [D] DYNAMIC c = 3 ").result, 1);
    ASSERT_EQ(d.dynCount, 1);
    EXPECT_EQ(EntryText(d.value.list[0].name), "c");
    // FREE given twice is the same flag; the call still succeeds.
    EXPECT_EQ(RunOnFile(nullptr, KEYINI_FREE | KEYINI_FREE).result, 1);
    EXPECT_EQ(RunOnFile(nullptr, KEYINI_FREE).result, 1);  // a null list releases nothing
}

TEST_F(ReaderTest, ReadAndFreeInOneCall) {
    testsupport::WriteFile(path, "KEYINI [D] DYNAMIC a = 1 ");
    // The read happens before the release in one call: found is recorded, and the list is already
    // released when the call returns.
    Outcome o = RunOnFile(path.c_str(), KEYINI_READ | KEYINI_FREE);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(Param("D", "list").found, 1);
    EXPECT_EQ(Param("D", "list").value.list, nullptr);
}

TEST_F(ReaderTest, DynamicErrorKeepsEntriesStoredBefore) {
    // The final "c" has no "=" before the end of the file; the call fails with the EOF error, yet
    // the entries a and b stay stored and counted.
    Outcome o = Run("KEYINI\r\n[D]\r\nDYNAMIC\r\na = 1\r\nb = 2\r\nc\r\n");
    EXPECT_EQ(o.err, KEYINI_ERR_EOF);
    EXPECT_EQ(Param("D", "list").dynCount, 2);
}

// Storage that cannot be had: the child process gets an address-space limit just above what
// it uses, then reads a DYNAMIC block whose list outgrows it.
TEST(DynamicStorage, ListThatCannotGrowKeepsWhatWasBuilt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "sanitizers reserve more address space than any limit leaves";
#endif
#endif
    testsupport::TempDir dir;
    std::string file = dir.File("big.ini");
    std::string text = "KEYINI\n[D]\nDYNAMIC\n";
    // Each "a=b\n" is 4 bytes of file, while each entry holds two 100-byte fields, so 100000
    // entries take 20,000,000 bytes of list from 400,000 bytes of file.
    const int entries = 100000;  // 20 MB of list from 400 kB of file
    for (int i = 0; i < entries; ++i) {
        text += "a=b\n";
    }
    text += "[G]\nI=5\n";
    testsupport::WriteFile(file, text);

    // The child's results come back through the pipe, since the lowered limit and its table exist
    // only in the child.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Forking confines the address-space limit to the child, so the test runner's own allocations
    // are not affected.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // Index 7 of TestTable is D/list, the descriptor that report[3] and report[4] read.
        std::vector<ParamDescriptor> table = TestTable();
        rlimit limit{};
        // getrlimit fills rlim_max, so the setrlimit call below lowers only the soft limit.
        getrlimit(RLIMIT_AS, &limit);
        // The current size of the address space, from /proc, plus 4 MB of room.
        long pages = 0;
        // The first field of statm is the total program size in pages; if it cannot be read, pages
        // stays 0 and the limit becomes just the 4 MB margin.
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) {
                pages = 0;
            }
            std::fclose(f);
        }
        limit.rlim_cur =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
        setrlimit(RLIMIT_AS, &limit);
        // The layout is: 0 the result, 1 err, 2 errLine, 3 the list's count, 4 whether the last
        // stored entry still begins with 'a'.
        int report[5] = {0, 0, 0, 0, 0};
        report[0] = KeyIniProcess(file.c_str(), KEYINI_READ, table.data(),
                                  static_cast<int>(table.size()), &report[1], &report[2]);
        report[3] = table[7].dynCount;
        report[4] = table[7].value.list != nullptr && table[7].dynCount > 0 &&
                    table[7].value.list[table[7].dynCount - 1].name[0] == 'a';
        ssize_t written = write(fds[1], report, sizeof report);
        // _exit ends the forked child without running destructors or atexit handlers; the exit
        // status shows whether all 20 bytes were written.
        _exit(written == sizeof report ? 0 : 1);
    }
    close(fds[1]);
    int report[5] = {};
    // If the child died before it wrote its report, got falls short, and the ASSERT below fails
    // before any field is read.
    ssize_t got = read(fds[0], report, sizeof report);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(report[1], KEYINI_ERR_NOMEM);
    // Entry n stands on line n + 3 and its value's LF is counted before it is stored: the line
    // reported is that of the first entry that did not fit.
    EXPECT_EQ(report[2], report[3] + 5);
    EXPECT_GT(report[3], 0);
    EXPECT_LT(report[3], entries);
    EXPECT_EQ(report[4], 1);
}

// ---------------------------------------------------------------------------------------------
// KEYINI_CHECK

class CheckTest : public ReaderTest {
  protected:
    // Every descriptor is made optional with onError set, so a check fills in defaults; single
    // tests then clear one flag to cause an error.
    void SetUp() override {
        for (auto& d : table) {
            d.optional = 1;
            d.onError = 1;
        }
    }
};

TEST_F(CheckTest, DefaultsForEveryType) {
    table.push_back(Descriptor("G", "Z", -7, 0, 0, "z"));
    table.back().optional = 1;
    table.back().onError = 1;
    // "  -42x" becomes -42 although I's range starts at 1: the default is converted without the
    // range check, past the leading spaces, and conversion stops at the "x".
    table[3].defaultText = "  -42x";  // a default may hold what a file may not
    Outcome o = Run(kG + "L = 5\r\n", KEYINI_READ | KEYINI_CHECK);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, 0);
    // On success err is set to 0, while errLine keeps the marker.
    EXPECT_EQ(o.errLine, kUntouched);
    EXPECT_STREQ(Param("G", "S").value.text, "dflt");
    EXPECT_EQ(Param("G", "C").value.character, 'c');
    EXPECT_EQ(Param("G", "B").value.number, 1);
    EXPECT_EQ(Param("G", "I").value.number, -42);
    EXPECT_EQ(Param("G", "L").value.number, 5);  // valid from the file: left alone
    EXPECT_DOUBLE_EQ(Param("G", "D").value.real, 2.5);
    // The list's default "keine" does not create a list.
    EXPECT_EQ(Param("D", "list").value.list, nullptr);
    // Defaults change neither found nor valid.
    EXPECT_EQ(Param("G", "I").found, 0);
    EXPECT_EQ(Param("G", "I").valid, 0);
}

struct DefaultCase {
    int32_t type;
    const char* text;
    double number;
};

TEST_F(CheckTest, DefaultConversions) {
    // Int defaults are clamped to the int32 limits, accept a sign, and give 0 for text that is not
    // a number or is empty; long stops at the space before 8; bool knows only the exact words, so
    // "true" gives 0; double defaults accept an exponent, which file values do not.
    const DefaultCase cases[] = {
        {TYPINT, "99999999999", 2147483647.0},
        {TYPINT, "-99999999999", -2147483648.0},
        {TYPINT, "+12", 12},
        {TYPINT, "abc", 0},
        {TYPINT, "", 0},
        {TYPLONG, "\t 7 8", 7},
        {TYPBOOL, "FALSE", 0},
        {TYPBOOL, "true", 0},
        {TYPDOUBLE, " -1.5e2", -150},
        {TYPDOUBLE, "+.25", 0.25},
        {TYPDOUBLE, "x", 0},
        {TYPCHAR, "", 0},
    };
    for (const DefaultCase& c : cases) {
        // Each case gets a table of one descriptor with no range, so no earlier conversion carries
        // over.
        std::vector<ParamDescriptor> t = {Descriptor("G", "P", c.type, 0, 0, c.text)};
        t[0].optional = 1;
        t[0].onError = 1;
        int err = 1;
        int line = 0;
        // CHECK alone runs with a null path; only READ needs a file (see NullPath).
        ASSERT_EQ(KeyIniProcess(nullptr, KEYINI_CHECK, t.data(), 1, &err, &line), 1);
        double got = c.type == TYPDOUBLE ? t[0].value.real
                     : c.type == TYPCHAR ? t[0].value.character
                                         : t[0].value.number;
        EXPECT_DOUBLE_EQ(got, c.number) << c.type << " '" << c.text << "'";
    }
}

TEST_F(CheckTest, LongStringDefaultIsCutToTheField) {
    std::string longText(150, 'd');
    // The 150-character default is cut to 100 characters in value.text, although S's own range
    // allows at most 5; longText must outlive the call because the table holds only its pointer.
    table[0].defaultText = longText.c_str();
    ASSERT_EQ(RunOnFile(nullptr, KEYINI_CHECK).result, 1);
    EXPECT_EQ(std::string(table[0].value.text), std::string(100, 'd'));
}

TEST_F(CheckTest, InvalidFileValueGetsDefaultAndStaysInvalid) {
    // 0 is below I's minimum, so the check puts the default 42 into the value, while valid stays 0
    // and content keeps the file's "0".
    ASSERT_EQ(Run(kG + "I = 0\r\n", KEYINI_READ | KEYINI_CHECK).result, 1);
    const ParamDescriptor& d = Param("G", "I");
    EXPECT_EQ(d.found, 1);
    EXPECT_EQ(d.valid, 0);
    EXPECT_EQ(d.value.number, 42);
    EXPECT_STREQ(d.content, "0");
}

TEST_F(CheckTest, MissingMandatoryIsReportedWithItsIndex) {
    // Index 4 is G/L; errLine carries the index of the failing descriptor, not a line number.
    table[4].optional = 0;
    Outcome o = Run(kG + "I = 5\r\n", KEYINI_READ | KEYINI_CHECK);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, KEYINI_ERR_MISSING);
    EXPECT_EQ(o.errLine, 4);
    // The check stops there: descriptors before it got their defaults, those after did not.
    EXPECT_STREQ(Param("G", "S").value.text, "dflt");
    // D, at index 5 after L, was never reached, so its value is still 0.
    EXPECT_DOUBLE_EQ(Param("G", "D").value.real, 0.0);
}

TEST_F(CheckTest, FoundIsTestedBeforeValid) {
    // B is absent from the file, so it is both missing and not valid; MISSING is the error
    // reported, which shows that found is tested first.
    table[2].optional = 0;
    table[2].onError = 0;
    Outcome o = RunOnFile(nullptr, KEYINI_CHECK);
    EXPECT_EQ(o.err, KEYINI_ERR_MISSING);
    EXPECT_EQ(o.errLine, 2);
}

TEST_F(CheckTest, InvalidWithoutOnErrorIsReported) {
    table[3].onError = 0;
    Outcome o = Run(kG + "I = 0\r\n", KEYINI_READ | KEYINI_CHECK);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, KEYINI_ERR_INVALID);
    EXPECT_EQ(o.errLine, 3);
}

TEST_F(CheckTest, OptionalWithoutOnErrorFailsWhenMissing) {
    // C is optional but has no onError; being absent then gives INVALID at index 1, so optional
    // only spares the MISSING error.
    table[1].onError = 0;
    Outcome o = RunOnFile(nullptr, KEYINI_CHECK);
    EXPECT_EQ(o.err, KEYINI_ERR_INVALID);
    EXPECT_EQ(o.errLine, 1);
}

TEST_F(CheckTest, FailedCheckSkipsListAndFree) {
    // The list comes from this earlier read; S is absent and has onError cleared, so the check
    // fails and the FREE in the same call never runs.
    ASSERT_EQ(Run("KEYINI [D] DYNAMIC a = 1 ").result, 1);
    table[0].onError = 0;
    Outcome o = RunOnFile(nullptr, KEYINI_CHECK | KEYINI_FREE);
    EXPECT_EQ(o.err, KEYINI_ERR_INVALID);
    EXPECT_NE(Param("D", "list").value.list, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Flags and the errors around the parse

TEST_F(ReaderTest, NoOperationBit) {
    // None of these values has a bit among the lowest four set: 16 is bit 4, and 0xFFFFFFF0 sets
    // every bit except those four.
    for (unsigned flags : {0u, 16u, 0xFFFFFFF0u}) {
        Outcome o = RunOnFile(path.c_str(), flags);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, KEYINI_ERR_NOFLAGS);
        EXPECT_EQ(o.errLine, kUntouched);
    }
}

TEST_F(ReaderTest, HigherBitsAreIgnored) {
    // The extra bit 0x100 beside READ changes neither the result nor err.
    Outcome o = Run(kG + "I = 5\r\n", KEYINI_READ | 0x100u);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, 0);
}

TEST_F(ReaderTest, NullPath) {
    // READ with a null path fails with NOPATH and leaves errLine alone.
    Outcome o = RunOnFile(nullptr, KEYINI_READ);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, KEYINI_ERR_NOPATH);
    EXPECT_EQ(o.errLine, kUntouched);
}

TEST_F(ReaderTest, FileThatCannotBeOpenedStopsTheCall) {
    // The list built here has to survive: the open fails first, so neither CHECK nor FREE runs.
    ASSERT_EQ(Run("KEYINI [D] DYNAMIC a = 1 ").result, 1);
    std::string missing = dir.File("missing.ini");
    Outcome o = RunOnFile(missing.c_str(), KEYINI_READ | KEYINI_CHECK | KEYINI_FREE);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, KEYINI_ERR_OPEN);
    EXPECT_EQ(o.errLine, kUntouched);
    EXPECT_NE(Param("D", "list").value.list, nullptr);  // no free after the failure
}

TEST_F(ReaderTest, FolderIsNoParameterFile) {
    // Only some nonzero error is expected for a directory, not a particular code.
    Outcome o = RunOnFile(dir.path().c_str(), KEYINI_READ);
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.err, 0);
}

TEST_F(ReaderTest, ParseErrorSkipsCheck) {
    // These are the same flags CheckTest sets, so a check that did run would fill in S's default
    // "dflt".
    for (auto& d : table) {
        d.optional = 1;
        d.onError = 1;
    }
    Outcome o = Run(kG + "BAD = 1\r\n", KEYINI_READ | KEYINI_CHECK);
    EXPECT_EQ(o.err, KEYINI_ERR_UNKNOWN);
    EXPECT_STREQ(Param("G", "S").value.text, "");
}

TEST_F(ReaderTest, EmptyTableSkipsEveryGroup) {
    Outcome o{-99, kUntouched, kUntouched};
    // The file holds an unknown key in G and a DYNAMIC block in H; with no descriptors to match,
    // none of this is an error.
    testsupport::WriteFile(path, kG + "BAD = 1\r\n[H] DYNAMIC x = 1\r\n");
    // A count of 0 and a negative count both act as an empty table: result 1 and err 0 for READ,
    // CHECK and FREE together.
    for (int count : {0, -3}) {
        o.result = KeyIniProcess(path.c_str(), KEYINI_READ | KEYINI_CHECK | KEYINI_FREE,
                                 table.data(), count, &o.err, &o.errLine);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.err, 0);
    }
    EXPECT_EQ(Param("G", "S").found, 0);
}

TEST_F(ReaderTest, ListAloneLeavesErr) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The listing of an empty table is its title only; run it with stdout on a pipe so that
    // this test's output stays clean.
    fflush(stdout);
    // stdout is flushed before it is redirected and again after the call, so earlier output does
    // not enter the pipe and the listing leaves the buffer before fd 1 is restored.
    int saved = dup(1);
    dup2(pipeFds[1], 1);
    Outcome o{-99, kUntouched, kUntouched};
    o.result = KeyIniProcess(nullptr, KEYINI_LIST, table.data(), 0, &o.err, &o.errLine);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(pipeFds[1]);
    char buffer[256] = {};
    // The write end is closed first so the read ends; reading at most 255 bytes keeps the buffer
    // terminated.
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
    close(pipeFds[0]);
    EXPECT_EQ(o.result, 1);
    // LIST alone writes neither err nor errLine.
    EXPECT_EQ(o.err, kUntouched);
    EXPECT_EQ(o.errLine, kUntouched);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0u),
              "Parameterliste fuer Programm-Initialisierungsdatei:\r\n");
}

}  // namespace
}  // namespace keyinitest
