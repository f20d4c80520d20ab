// The file format as the reader sees it: every parse error with its line, comments, foreign
// groups, the end-of-file rules, line numbers and the zero byte.
#include <gtest/gtest.h>

#include <string>

#include "tests/config/keyini_test_util.h"

namespace keyinitest {
namespace {

using namespace std::string_literals;

// One row of the table below: `name` becomes the test's name, `text` is the whole file as the
// reader gets it (the `s` literals keep their zero bytes), and `err` 0 means the read must
// succeed, in which case `errLine` is not compared at all.
struct ParseCase {
    const char* name;
    std::string text;
    int err;      // 0: the read succeeds
    int errLine;  // checked for errors only
};

// A word of n characters; 100 is the longest word the reader takes, so Word(100) passes as a value
// and Word(101) gives KEYINI_ERR_WORDLEN.
std::string Word(size_t n) {
    return std::string(n, 'x');
}

// Header of a file with the known group G open and the next entry on line 3.
const std::string kG = "KEYINI\r\n[G]\r\n";

const ParseCase kParseCases[] = {
    // The keyword.
    {"EmptyFile", "", KEYINI_ERR_EOF, 1},
    {"KeyiniEndsFile", "KEYINI", KEYINI_ERR_EOF, 1},
    {"KeyiniWithoutGroup", "KEYINI\r\n", KEYINI_ERR_EOF, 2},
    {"KeyiniLowerCase", "keyini\r\n[G]\r\nI = 1\r\n", KEYINI_ERR_NOKEYINI, 1},
    {"KeyiniShort", "KEYIN\r\n[G]\r\nI = 1\r\n", KEYINI_ERR_NOKEYINI, 1},
    {"KeyiniLong", "KEYINIX\r\n[G]\r\nI = 1\r\n", KEYINI_ERR_NOKEYINI, 1},
    {"KeyiniAfterDelimiter", "=KEYINI\r\n", KEYINI_ERR_NOKEYINI, 1},
    {"KeyiniWithZeroByte", "KEYINI\0\r\n[G]\r\nI = 1\r\n"s, KEYINI_ERR_NOKEYINI, 1},
    {"KeyiniOverlong", Word(101) + "\r\n", KEYINI_ERR_WORDLEN, 1},
    {"CommentsBeforeKeyini", "/* a */ // b\r\n/**/KEYINI\r\n[G]\r\nI = 1\r\n", 0, 0},
    {"CommentOpenBeforeKeyini", "/* KEYINI [G] I = 1\r\n", KEYINI_ERR_EOF, 2},

    // Group headers.
    {"WordBeforeFirstGroup", "KEYINI\r\nX\r\n[G]\r\nI = 1\r\n", KEYINI_ERR_NOGROUP, 2},
    {"DelimiterBeforeFirstGroup", "KEYINI\r\n=\r\n", KEYINI_ERR_NOGROUP, 2},
    {"KnownGroupWithoutBracket", "KEYINI\r\n[G\r\nI = 1\r\n", KEYINI_ERR_NOCLOSE, 3},
    {"EndAfterOpenBracket", "KEYINI\r\n[", KEYINI_ERR_EOF, 2},
    {"EndInsideGroupName", "KEYINI\r\n[G", KEYINI_ERR_EOF, 2},
    {"EndInsideForeignGroupName", "KEYINI\r\n[OTHER", KEYINI_ERR_EOF, 2},
    {"EndAfterGroupName", "KEYINI\r\n[G\r\n", KEYINI_ERR_EOF, 3},
    {"EndAfterKnownGroup", "KEYINI\r\n[G]", KEYINI_ERR_EOF, 2},
    // The test for DYNAMIC reports its error at once, with the line of the "]".
    {"EndAfterKnownGroupAndBreaks", "KEYINI\r\n[G]\r\n\r\n\r\n", KEYINI_ERR_EOF, 2},
    {"OverlongFirstWordOfBody", kG + "\r\n" + Word(101) + "\r\n", KEYINI_ERR_WORDLEN, 2},
    {"CommentOpenAfterKnownGroup", "KEYINI\r\n[G]\r\n/* I = 1\r\n", KEYINI_ERR_EOF, 2},
    {"KnownGroupDirectlyFollowedByGroup", kG + "[H]\r\nX = 1\r\n", KEYINI_ERR_UNKNOWN, 3},

    // Entries.
    {"UnknownParameter", kG + "BAD = 1\r\n", KEYINI_ERR_UNKNOWN, 3},
    {"ParameterOfAnotherGroup", kG + "X = 1\r\n", KEYINI_ERR_UNKNOWN, 3},
    {"ParameterWithZeroByte", kG + "I\0 = 1\r\n"s, KEYINI_ERR_UNKNOWN, 3},
    {"MissingEquals", kG + "I 1\r\n", KEYINI_ERR_NOEQUALS, 3},
    {"DoubledEqualsIsValue", kG + "C = =\r\n", 0, 0},
    {"DynamicAfterEntryIsAName", kG + "I = 1\r\nDYNAMIC = 2\r\n", KEYINI_ERR_UNKNOWN, 4},
    {"EndAfterName", kG + "I\r\n", KEYINI_ERR_EOF, 4},
    {"EndAfterEquals", kG + "I =\r\n", KEYINI_ERR_EOF, 4},
    {"EndInsideValue", kG + "I = 5", KEYINI_ERR_EOF, 3},
    {"ValueEndedBySpace", kG + "I = 5 ", 0, 0},
    {"ValueEndedByLf", kG + "I = 5\n", 0, 0},
    {"ValueEndedByCr", kG + "I = 5\r", 0, 0},
    {"ValueEndedByCrLf", kG + "I = 5\r\n", 0, 0},
    {"ValueEndedByDelimiter", kG + "I = 5[OTHER]\r\n", 0, 0},
    {"CommentOpenAfterEquals", kG + "I = /* 5\r\n", KEYINI_ERR_EOF, 4},
    {"OverlongValue", kG + "S = " + Word(101) + "\n", KEYINI_ERR_WORDLEN, 4},
    {"OverlongValueEndedByDelimiter", kG + "S = " + Word(150) + "=\r\n", KEYINI_ERR_WORDLEN, 3},
    {"Value100Characters", kG + "S = " + Word(100) + "\r\n", 0, 0},
    {"OverlongNameAfterEntry", kG + "I = 1\r\n" + Word(101) + " = 2\r\n", KEYINI_ERR_WORDLEN, 4},
    {"EntriesOnOneLine", "KEYINI [G] I = 5 L = 6 ", 0, 0},
    {"NoWhitespaceAroundDelimiters", "KEYINI\r\n[G]I=5[H]X=1\r\n", 0, 0},
    {"GroupAgain", kG + "I = 5\r\n[H]\r\nX = 1\r\n[G]\r\nL = 2\r\n", 0, 0},

    // Comments after the last entry, closed or not.
    {"BlockCommentClosedAtEnd", kG + "I = 5\r\n/* x */", 0, 0},
    {"LineCommentClosedAtEnd", kG + "I = 5\r\n// x\r\n", 0, 0},
    {"BlockCommentOpenAtEnd", kG + "I = 5\r\n/* open", 0, 0},
    {"LineCommentOpenAtEnd", kG + "I = 5 // open", 0, 0},
    {"SlashAloneAtEnd", kG + "I = 5\r\n/", KEYINI_ERR_EOF, 4},
    {"BlockCommentWithStars", kG + "/** header **/ I = 5 /*/ still */ L = 1\r\n", 0, 0},
    {"BlockCommentOfStars", kG + "/*" + std::string(150, '*') + "/\r\nI = 5\r\n", 0, 0},
    {"BlockCommentSlashStarSlashStaysOpen", kG + "/*/ I = 5 \r\n", KEYINI_ERR_EOF, 2},
    {"CommentTouchingWord", kG + "/*x*/I = 5\r\n", 0, 0},
    {"CommentInsideWordIsWord", kG + "I = 5//x\r\n", 0, 0},
    {"LineCommentEndsOnlyAtCrLf", "KEYINI // x\n[G]\r\nI = 5\r\n", KEYINI_ERR_NOGROUP, 3},
    {"LineCommentEndsAtCrLfAfterCr", "KEYINI // x\r\r\n[G]\r\nI = 5\r\n", 0, 0},
    {"LongCommentText", kG + "// " + Word(500) + "\r\nI = 5\r\n", 0, 0},

    // Foreign groups.
    {"ForeignGroupHoldsAnything",
     "KEYINI\r\n[OTHER] ]] ] X Y = = " + Word(300) + "\r\n no equals here\r\n/* [G] */ // [G]\r\n" +
         "[G]\r\nI = 7\r\n",
     0, 0},
    {"ForeignGroupEndsFileInWord", "KEYINI\r\n[OTHER]\r\nX=1", 0, 0},
    {"ForeignGroupEndsFileInComment", "KEYINI\r\n[OTHER]\r\n/* [G]", 0, 0},
    {"ForeignGroupWithoutBracketAtEnd", "KEYINI\r\n[OTHER\r\n", 0, 0},
    {"ForeignGroupHeaderOnly", "KEYINI\r\n[OTHER]", 0, 0},
    {"ForeignGroupWithZeroByteName", "KEYINI\r\n[G\0]\r\nBAD = 1\r\n"s + "[G]\r\nI = 5\r\n", 0, 0},
    {"ForeignGroupCommentHidesBracket", "KEYINI\r\n[OTHER]\r\n/* [G] */ // [G]\r\nBAD = 1\r\n", 0,
     0},
    // The character after an overlong word's 101st is dropped with it, even a "[".
    {"ForeignGroupOverlongWordEatsBracket", "KEYINI\r\n[OTHER] " + Word(101) + "[G]\r\nBAD = 1\r\n",
     0, 0},
    {"ForeignGroupThenError", "KEYINI\r\n[OTHER]\r\nA = 1\r\n\r\n/*\r\n*/[G]\r\nBAD = 1\r\n",
     KEYINI_ERR_UNKNOWN, 7},
    {"ForeignGroupBetweenKnownOnes", kG + "I = 5\r\n[OTHER]\r\nQ = 1\r\n[H]\r\nX = 1\r\n", 0, 0},
    {"ForeignDelimiterGroupName", "KEYINI\r\n[] A B [=] C\r\n[G]\r\nI = 5\r\n", 0, 0},

    // DYNAMIC blocks.
    {"DynamicWithoutEntriesThenGroup", "KEYINI\r\n[D]\r\nDYNAMIC\r\n[G]\r\nI = 1\r\n",
     KEYINI_ERR_NOEQUALS, 4},
    {"DynamicEndsFile", "KEYINI\r\n[D]\r\nDYNAMIC", KEYINI_ERR_EOF, 2},
    {"DynamicWithoutEntriesAtEnd", "KEYINI\r\n[D]\r\nDYNAMIC\r\n", KEYINI_ERR_EOF, 4},
    {"DynamicInGroupWithoutList", "KEYINI\r\n[N]\r\nDYNAMIC\r\na = 1\r\n", KEYINI_ERR_NOTDYN, 4},
    {"DynamicEntryWithoutEquals", "KEYINI\r\n[D]\r\nDYNAMIC\r\na = 1\r\nb 2\r\n",
     KEYINI_ERR_NOEQUALS, 5},

    // Line numbers: only LF counts, also inside comments and as the end of a word.
    {"CrIsNoLine", "KEYINI\r\r\r[G]\r\rBAD=1 ", KEYINI_ERR_UNKNOWN, 1},
    {"LfAlone", "KEYINI\n\n[G]\nBAD=1\n", KEYINI_ERR_UNKNOWN, 4},
    {"LfInsideLineComment", "KEYINI // a\nb\nc\r\n[G]\r\nBAD=1\r\n", KEYINI_ERR_UNKNOWN, 5},
    {"LfInsideBlockComment", "KEYINI /*\n\n\n*/ [G] BAD=1 ", KEYINI_ERR_UNKNOWN, 4},
    {"LfEndingWordIsCounted", kG + "BAD\n= 1\r\n", KEYINI_ERR_UNKNOWN, 4},
};

// ReaderTest's fixture with one ParseCase per instance, so each case starts from the fixture's own
// table and outcome.
class ParseTest : public ReaderTest, public ::testing::WithParamInterface<ParseCase> {};

// A success must leave the line output at kUntouched: the reader writes the line only when it
// reports an error.
TEST_P(ParseTest, ResultErrorAndLine) {
    const ParseCase& c = GetParam();
    Outcome o = Run(c.text);
    if (c.err == 0) {
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.err, 0);
        EXPECT_EQ(o.errLine, kUntouched);
    } else {
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.errLine, c.errLine);
    }
}

// The generator turns each case's name into the test's name suffix, so every name must be unique
// and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Format, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the successful files above leave in the table.
TEST_F(ReaderTest, DelimitersNeedNoWhitespace) {
    // ASSERT, so the value checks never run after a failed parse; "]", "=" and "[" end the word
    // before them on their own.
    ASSERT_EQ(Run("KEYINI\r\n[G]I=5[H]X=1\r\n").result, 1);
    EXPECT_EQ(Param("G", "I").value.number, 5);
    EXPECT_EQ(Param("H", "X").value.number, 1);
}

TEST_F(ReaderTest, WordIsTheValueAsWritten) {
    ASSERT_EQ(Run(kG + "/*x*/S = abc/*\r\nI = 5//x\r\nC = =\r\n").result, 1);
    EXPECT_STREQ(Param("G", "S").content, "abc/*");
    EXPECT_STREQ(Param("G", "I").content, "5//x");
    EXPECT_EQ(Param("G", "I").valid, 0);
    EXPECT_EQ(Param("G", "C").valid, 1);
    EXPECT_EQ(Param("G", "C").value.character, '=');
}

// The longest word is kept to its last character, even though this parameter's bound then rejects
// it.
TEST_F(ReaderTest, WordOf100CharactersIsKeptWhole) {
    ASSERT_EQ(Run(kG + "S = " + Word(100) + "\r\n").result, 1);
    EXPECT_EQ(std::string(Param("G", "S").content), Word(100));
    EXPECT_EQ(Param("G", "S").valid, 0);  // longer than its maximum of 5
}

// Entries of a foreign group never reach the table, even when a key has the same name as one of
// G's: both value and content come from the [G] entry.
TEST_F(ReaderTest, SkippedGroupsChangeNothing) {
    ASSERT_EQ(Run("KEYINI\r\n[OTHER]\r\nI = 9\r\n[G]\r\nI = 7\r\n[OTHER]\r\nI = 8\r\n").result, 1);
    EXPECT_EQ(Param("G", "I").value.number, 7);
    EXPECT_STREQ(Param("G", "I").content, "7");
}

TEST_F(ReaderTest, OverlongWordInSkippedGroupDropsTheNextCharacter) {
    ASSERT_EQ(Run("KEYINI\r\n[OTHER] " + Word(101) + "[G]\r\nI = 5\r\n").result, 1);
    EXPECT_EQ(Param("G", "I").found, 0);
}

// The zero bytes are copied into the content: the first four bytes are "a", zero, "b" and the
// terminator. A value holding a zero byte is marked found but not valid, for a string and for a
// character alike.
TEST_F(ReaderTest, ZeroByteValueIsStoredButNeverValid) {
    ASSERT_EQ(Run(kG + "S = a\0b\r\nC = \0\r\n"s).result, 1);
    const ParamDescriptor& s = Param("G", "S");
    EXPECT_EQ(s.found, 1);
    EXPECT_EQ(std::string(s.content, 4), std::string("a\0b\0", 4));
    EXPECT_EQ(s.valid, 0);
    EXPECT_EQ(Param("G", "C").found, 1);
    EXPECT_EQ(Param("G", "C").valid, 0);
}

// Values stored before the failing line stay in the table; L comes after the error and is never
// read.
TEST_F(ReaderTest, ErrorKeepsWhatWasStoredBefore) {
    Outcome o = Run(kG + "I = 5\r\nS = abc\r\nBAD = 1\r\nL = 3\r\n");
    ASSERT_EQ(o.err, KEYINI_ERR_UNKNOWN);
    EXPECT_EQ(Param("G", "I").value.number, 5);
    EXPECT_STREQ(Param("G", "S").value.text, "abc");
    EXPECT_EQ(Param("G", "L").found, 0);
}

// The line of each stored value is where the value's word begins, whatever ends it; a value not
// taken has its line too, a key never stored has none, and a second read forgets the first.
TEST_F(ReaderTest, TheLineOfEachValueIsWhereItsWordBegins) {
    Outcome o =
        Run("KEYINI\r\n[G]\r\nI = 5\r\n/* two\r\nlines */ S = abc\r\nB =\r\n\r\n"
            "TRUE\r\nD = 99\r\nL = 1 L = 2\r\n");
    // On a failure, the message carries the error and its line.
    ASSERT_EQ(o.result, 1) << o.err << " " << o.errLine;
    struct Case {
        int index;
        int line;
    } cases[] = {{3, 3}, {0, 5}, {2, 8}, {5, 9}, {4, 10}, {1, 0}, {6, 0}, {-1, 0}, {99, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(KeyIniFoundOnLine(c.index), c.line) << c.index;
    EXPECT_EQ(Param("G", "D").valid, 0);  // 99 is beyond D's bound: stored, not taken

    // The listing and the release leave the lines; the next read starts afresh.
    KeyIniProcess(nullptr, KEYINI_FREE, table.data(), static_cast<int>(table.size()), nullptr,
                  nullptr);
    // The release keeps the lines of the last read.
    EXPECT_EQ(KeyIniFoundOnLine(3), 3);
    Run("KEYINI\r\n[G]\r\nS = x\r\n");
    EXPECT_EQ(KeyIniFoundOnLine(3), 0);
    EXPECT_EQ(KeyIniFoundOnLine(0), 3);
}

}  // namespace
}  // namespace keyinitest
