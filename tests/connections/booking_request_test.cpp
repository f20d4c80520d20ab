// The booking record built from a booking frame, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connections/forwarder.h"
#include "tests/connections/booking_cases.h"

namespace {

using conntest::BookingCase;
using conntest::ExpectedRecord;

class BuildBookingRequestTest : public ::testing::TestWithParam<BookingCase> {};

TEST_P(BuildBookingRequestTest, BuildsTheRecordByteForByte) {
    const BookingCase& c = GetParam();
    TerminalFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.echo = 9;
    frame.type = 0x82;
    frame.length = c.lengthByte;
    std::memcpy(frame.data, c.data.data(), c.data.size());

    MessageRecord incoming;
    std::memset(&incoming, 0, sizeof incoming);
    std::strcpy(incoming.deviceType, "BDE-Terminal");
    std::strcpy(incoming.ip, "192.000.002.007");
    std::memcpy(incoming.data, c.data.data(), c.data.size());
    MessageRecord before = incoming;

    BookingRecord request;
    std::memset(&request, 0, sizeof request);
    BuildBookingRequest(&frame, &incoming, &request);

    std::string expected = ExpectedRecord("192.000.002.007", c);
    std::string built(reinterpret_cast<const char*>(&request), sizeof request);
    EXPECT_EQ(built, expected);

    // The header is built in the incoming record; its data stays as journaled.
    EXPECT_EQ(std::string(incoming.bookingHeader, 52), expected.substr(0, 52));
    char digits[5];
    std::snprintf(digits, sizeof digits, "%.4u", static_cast<unsigned>(c.lengthByte));
    EXPECT_STREQ(incoming.lengthText, digits);
    EXPECT_EQ(std::memcmp(incoming.data, before.data, sizeof incoming.data), 0);
    EXPECT_EQ(std::memcmp(incoming.ip, before.ip, sizeof incoming.ip), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BuildBookingRequestTest,
                         ::testing::ValuesIn(conntest::BookingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame whose data area holds no terminator still gives a terminated booking text of the
// most a frame carries, and nothing is written beyond the record.
TEST(BuildBookingRequest, DataWithoutTerminatorIsCutAtTheFrameLimit) {
    TerminalFrame frame;
    std::memset(&frame, 'A', sizeof frame);
    frame.type = 0x81;
    frame.length = 255;
    frame.data[2] = 'N';
    MessageRecord incoming{};
    std::strcpy(incoming.ip, "010.000.000.001");
    struct {
        BookingRecord record;
        char guard[16];
    } request;
    std::memset(&request, 0, sizeof request);
    BuildBookingRequest(&frame, &incoming, &request.record);

    EXPECT_EQ(std::string(request.record.header + 47, 5), "Z0255");
    std::string text(request.record.data);
    ASSERT_EQ(text.size(), 3u + 253u - 2u);
    EXPECT_EQ(text.substr(0, 4), "21 N");
    EXPECT_EQ(text[26], ' ');
    for (char c : request.guard)
        EXPECT_EQ(c, 0);
}

}  // namespace
