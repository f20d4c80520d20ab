// The journal line both ways: FormatJournalLine column by column and within its fields' bounds;
// every line it writes decodes into the record's fields, and those fields written again give
// the same line byte for byte; lines that are no journal lines are refused with the column that
// is wrong.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "journal/journal_line.h"

namespace {

MessageRecord Record(const char* ip, unsigned echo, unsigned type, unsigned length,
                     const std::string& data) {
    MessageRecord r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.deviceType, "BDE-Terminal");
    std::snprintf(r.ip, sizeof r.ip, "%s", ip);
    std::strcpy(r.date, "261212");
    std::strcpy(r.time, "130501");
    r.echo = static_cast<unsigned char>(echo);
    r.type = static_cast<unsigned char>(type);
    r.length = static_cast<unsigned char>(length);
    std::memcpy(r.data, data.data(), std::min(data.size(), sizeof r.data - 1));
    return r;
}

// The record that `line` describes, written again.
std::string Reformatted(const JournalLine& d) {
    MessageRecord r = Record(d.ip.c_str(), d.echo, d.type, d.length, d.data);
    std::snprintf(r.deviceType, sizeof r.deviceType, "%s", d.deviceType.c_str());
    std::snprintf(r.date, sizeof r.date, "%s", d.date.c_str());
    std::snprintf(r.time, sizeof r.time, "%s", d.time.c_str());
    return FormatJournalLine(r);
}

void ExpectRoundTrip(const MessageRecord& r) {
    const std::string line = FormatJournalLine(r);
    JournalLine d;
    ASSERT_EQ(DecodeJournalLine(line, &d), JournalLineError::kNone) << line;
    EXPECT_EQ(d.ip, r.ip);
    EXPECT_EQ(d.deviceType, "BDE-Terminal");
    EXPECT_EQ(d.date, r.date);
    EXPECT_EQ(d.time, r.time);
    EXPECT_EQ(d.echo, r.echo) << line;
    EXPECT_EQ(d.type, r.type) << line;
    EXPECT_EQ(d.length, r.length) << line;
    // The data as the line holds it: the journal masks some bytes, and keeps their number.
    EXPECT_EQ(d.data, line.substr(line.size() - std::strlen(r.data))) << line;
    EXPECT_EQ(Reformatted(d), line);
}

struct RoundTripCase {
    const char* name;
    unsigned echo, type, length;
    std::string data;
};

class JournalLineRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JournalLineRoundTrip, DecodesIntoTheRecordAndFormatsBackByteForByte) {
    const RoundTripCase& c = GetParam();
    ExpectRoundTrip(Record("192.000.002.007", c.echo, c.type, c.length, c.data));
}

// The widths of the type column (1, 3 and 4 columns), data that begins with digits or hex
// letters right behind a narrow type, and the bytes a terminal may send.
INSTANTIATE_TEST_SUITE_P(
    Lines, JournalLineRoundTrip,
    ::testing::Values(RoundTripCase{"LogOn", 7, 0x80, 2, "AB"},
                      RoundTripCase{"AckWithoutData", 255, 0x85, 0, ""},
                      RoundTripCase{"ErrorReply", 0, 0x84, 2, "45"},
                      RoundTripCase{"TypeZero", 0, 0, 0, ""},
                      RoundTripCase{"TypeZeroWithData", 1, 0, 3, "123"},
                      RoundTripCase{"NarrowTypeThenDigits", 9, 0x5, 3, "0AB"},
                      RoundTripCase{"NarrowTypeLengthStartsLikeHex", 9, 0xf, 12, "abcdef012345"},
                      RoundTripCase{"NarrowTypeLongData", 9, 0x1, 200, std::string(200, '7')},
                      RoundTripCase{"WideTypeThenDigits", 9, 0x10, 3, "999"},
                      RoundTripCase{"TypeFF", 9, 0xff, 1, "x"},
                      RoundTripCase{"HighBytes", 3, 0x82, 4, "\xE4\xF6\xFC\x7F"},
                      RoundTripCase{"ControlBytes", 3, 0x82, 4, "\x1b[2J"},
                      RoundTripCase{"Backslash", 3, 0x81, 3, "a\\b"},
                      RoundTripCase{"LongestData", 3, 0x82, 253, std::string(253, 'Z')}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// Every type and length with data as long as its length says (the gateway's normal line), in
// the narrow types with data that starts with the digits that make the two readings close.
TEST(JournalLine, EveryTypeAndLengthRoundTrips) {
    std::mt19937 random(4711);
    for (unsigned type = 0; type <= 0xff; ++type) {
        for (unsigned length : {0u, 1u, 2u, 9u, 10u, 99u, 100u, 199u, 253u}) {
            std::string data;
            for (unsigned i = 0; i < length; ++i)
                data += static_cast<char>('0' + random() % 10);
            ExpectRoundTrip(Record("010.001.020.255", type % 7, type, length, data));
        }
    }
}

// A frame that came cut: fewer data bytes than the length says.
TEST(JournalLine, DataShorterThanItsLengthDecodes) {
    ExpectRoundTrip(Record("010.001.020.255", 1, 0x82, 200, "B12"));
    ExpectRoundTrip(Record("010.001.020.255", 1, 0x3, 40, "X"));
}

TEST(JournalLine, TheCarriageReturnOfATextModeLineEndIsDropped) {
    const std::string line = FormatJournalLine(Record("192.000.002.007", 7, 0x80, 2, "AB"));
    JournalLine d;
    ASSERT_EQ(DecodeJournalLine(line + "\r", &d), JournalLineError::kNone);
    EXPECT_EQ(d.data, "AB");
}

TEST(JournalLine, ATerminalFileLineShowsItsFlagAsData) {
    JournalLine d;
    ASSERT_EQ(DecodeJournalLine("192.000.002.007BDE-Terminal   2612121305010070x80002X0", &d),
              JournalLineError::kNone);
    EXPECT_EQ(d.ip, "192.000.002.007");
    EXPECT_EQ(d.type, 0x80u);
    EXPECT_EQ(d.data, "X0");
}

struct BadCase {
    const char* name;
    std::string line;
    JournalLineError error;
};

class JournalLineRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(JournalLineRefused, NamesTheWrongColumns) {
    JournalLine d;
    EXPECT_EQ(DecodeJournalLine(GetParam().line, &d), GetParam().error);
    EXPECT_STRNE(JournalLineErrorText(GetParam().error), "unknown error");
}

const std::string kHead = "192.000.002.007BDE-Terminal   ";

INSTANTIATE_TEST_SUITE_P(
    Lines, JournalLineRefused,
    ::testing::Values(
        BadCase{"Empty", "", JournalLineError::kTooShort},
        BadCase{"CutInTheType", kHead + "2612121305010070x8", JournalLineError::kTooShort},
        BadCase{"DateNotDigits", kHead + "26-2121305010070x80000", JournalLineError::kBadDate},
        BadCase{"TimeNotDigits", kHead + "26121213:5010070x80000", JournalLineError::kBadTime},
        BadCase{"EchoAbove255", kHead + "2612121305013000x80000", JournalLineError::kBadEcho},
        BadCase{"TypeUpperCase", kHead + "2612121305010070X80000", JournalLineError::kBadType},
        BadCase{"TypeLeadingZero", kHead + "2612121305010070x08000", JournalLineError::kBadType},
        BadCase{"TypeNotHex", kHead + "2612121305010070xg0000", JournalLineError::kBadType},
        BadCase{"LengthAbove255", kHead + "2612121305010070x8a999", JournalLineError::kBadLength},
        BadCase{"LengthNotDigits", kHead + "2612121305010070x80 12AB",
                JournalLineError::kBadLength},
        BadCase{"ShiftedByAShortIp", "1.2.3.4        BDE-Terminal   2612121305010070x8",
                JournalLineError::kTooShort}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Writing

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

class JournalLineColumns : public testing::TestWithParam<LineCase> {};

TEST_P(JournalLineColumns, ColumnByColumn) {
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

INSTANTIATE_TEST_SUITE_P(Shapes, JournalLineColumns, testing::ValuesIn(kLineCases),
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

}  // namespace
