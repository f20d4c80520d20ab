// Reading journal lines back: every line FormatJournalLine writes decodes into the record's
// fields, and those fields written again give the same line byte for byte; lines that are no
// journal lines are refused with the column that is wrong.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "journal/journal.h"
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

}  // namespace
