// The two frame reads on loopback: exact framing, segments, zero-length data, declarations that
// do not fit, a peer that closes early, resets, stays silent or dribbles.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "extern/mirlan/mirlan.h"
#include "tests/extern/mirlan/loopback.h"

namespace {

using namespace mirlantest;

// The terminal frame: echo, type, count of data bytes.
std::string Frame(unsigned char type, std::string_view data, int declared = -1) {
    // The frame is a 0x01 byte, the type, a single count byte, then the data, so Frame(0x80,
    // "ABC") is six bytes with a count of 3; a negative `declared` means the count is the data's
    // own size.
    std::string f;
    f += '\x01';
    f += static_cast<char>(type);
    // An explicit `declared` lets a header promise more or fewer bytes than follow: close_in_data
    // declares 10 and sends 3, and Frame(0x81, "", 255) is just the three header bytes that a
    // refused read is expected to leave in buf.
    f += static_cast<char>(declared >= 0 ? declared : static_cast<int>(data.size()));
    f += data;
    return f;
}

// The booking program's answer header: 48 characters, then a four-character count.
std::string Header52(std::string_view count) {
    // 48 + 4 = 52, the header length every ReadVarLen call here passes; the count is read from the
    // header's last lenWidth characters, so with width 2 "xx03" counts 3.
    return std::string(48, 'h') + std::string(count);
}

// Every byte of buf starts as this value, so any byte the read wrote shows up as a changed byte.
constexpr char kGuard = '\x5A';
// The buffer gets this many bytes beyond `size`, so a write past the size the read was given is
// caught.
constexpr int kGuardBytes = 32;

struct FrameCase {
    const char* name;
    int lenWidth;  // 0: CSocketReadOfLen with a 3-byte header; else ReadVarLen, 52-byte header
    std::vector<std::string> segments;  // sent with a short pause between them
    // The peer shuts down its write side after the last segment, so the read meets end of stream
    // rather than waiting.
    bool peerClosesAfter;
    int size;
    int expectRc;
    std::string expectStored;  // what buf holds from its start; the rest must stay untouched
};

// Lets gtest print a case by its name instead of dumping its byte strings.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ReadFrame, StoresExactlyTheFrameAndNothingBeyondSize) {
    const FrameCase& c = GetParam();
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    // The peer sends from its own thread while the read blocks on this one; it captures `pair` and
    // `c` by reference, so it is joined before either goes out of scope.
    std::thread peer([&] {
        for (size_t i = 0; i < c.segments.size(); ++i) {
            // The 30 ms pause keeps segments from arriving as one, so the read has to assemble a
            // frame over several receives.
            if (i > 0)
                SleepMs(30);
            SendRaw(pair.client, c.segments[i]);
        }
        if (c.peerClosesAfter)
            rawsocket::ShutdownWrite(pair.client);
    });
    // A guard region after `size`: the read must not touch it, nor the unused part of buf.
    std::vector<char> buf(static_cast<size_t>(c.size + kGuardBytes), kGuard);
    // lenWidth 0 selects the one-byte-count read with its 3-byte header; the other read gets the
    // 52-byte header and the width; both get a time-out of 1.
    int rc = c.lenWidth == 0
                 ? CSocketReadOfLen(pair.server, buf.data(), c.size, 3, 1)
                 : CSocketReadVarLen(pair.server, buf.data(), c.size, 52, c.lenWidth, 1);
    peer.join();
    EXPECT_EQ(rc, c.expectRc) << LastSocketError().text;
    // For a refused frame expectStored is only the header, so the read is expected to keep the
    // header and copy no data.
    EXPECT_EQ(std::string(buf.data(), c.expectStored.size()), c.expectStored);
    // Checks from the end of the expected bytes through the guard region: fills_buffer stores 3 +
    // 254 = 257 = size, so only the 32 guard bytes are left to check, while only_first_frame
    // checks that the second frame's bytes never reached buf.
    for (size_t i = c.expectStored.size(); i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], kGuard) << "byte " << i << " of a buffer of size " << c.size;
    }
    LastError e = LastSocketError();
    // A good read leaves a cleared error: zero result and empty text.
    if (rc == 0) {
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(e.text, "");
    } else {
        // Every failure here is a real one, with its own code and a text that says so.
        EXPECT_EQ(e.code, rc);
        // rfind with position 0 succeeds only at the start, so this is a starts-with test on
        // "read: ".
        EXPECT_EQ(e.text.rfind("read: ", 0), 0u) << e.text;
    }
}

// 3 + 254 = 257 fills the OfLen buffer exactly; 52 + 257 = 309 fills the VarLen one.
const std::string k254(254, 'd');
const std::string k257(257, 'a');

// With size 257 the largest count that fits is 254: a count of 255 needs 258 bytes and is refused;
// with size 8, 3 + 5 fits and 3 + 6 does not. A peer that closes keeps whatever bytes had arrived.
INSTANTIATE_TEST_SUITE_P(
    OfLen, ReadFrame,
    ::testing::Values(
        FrameCase{"exact", 0, {Frame(0x80, "ABC")}, false, 257, 0, Frame(0x80, "ABC")},
        FrameCase{"segments",
                  0,
                  {"\x01",
                   "\x82\x05"
                   "AB",
                   "C", "DE"},
                  false,
                  257,
                  0,
                  Frame(0x82, "ABCDE")},
        FrameCase{"zero_length", 0, {Frame(0x85, "")}, false, 257, 0, Frame(0x85, "")},
        FrameCase{"fills_buffer", 0, {Frame(0x81, k254)}, false, 257, 0, Frame(0x81, k254)},
        FrameCase{"one_too_many",
                  0,
                  {Frame(0x81, k254 + "e")},
                  false,
                  257,
                  kMirlanFrameTooLarge,
                  Frame(0x81, "", 255)},
        FrameCase{
            "small_buffer_fits", 0, {Frame(0x81, "12345")}, false, 8, 0, Frame(0x81, "12345")},
        FrameCase{"small_buffer_too_large",
                  0,
                  {Frame(0x81, "123456")},
                  false,
                  8,
                  kMirlanFrameTooLarge,
                  Frame(0x81, "", 6)},
        FrameCase{"only_first_frame",
                  0,
                  {Frame(0x80, "A") + Frame(0x80, "B")},
                  false,
                  257,
                  0,
                  Frame(0x80, "A")},
        FrameCase{"close_in_data",
                  0,
                  {Frame(0x81, "ABC", 10)},
                  true,
                  257,
                  kMirlanPeerClosed,
                  Frame(0x81, "ABC", 10)},
        FrameCase{"close_in_header", 0, {"\x01"}, true, 257, kMirlanPeerClosed, "\x01"},
        FrameCase{"close_before_any_byte", 0, {}, true, 257, kMirlanPeerClosed, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Size 309 takes a count of up to 257; 0258 and 9999 are too large, and a letter or blank among
// the four count characters is a bad length, with only the header stored in each refused case. The
// segments case splits the count itself, "00" then "07".
INSTANTIATE_TEST_SUITE_P(
    VarLen, ReadFrame,
    ::testing::Values(
        FrameCase{
            "exact", 4, {Header52("0005") + "HELLO"}, false, 309, 0, Header52("0005") + "HELLO"},
        FrameCase{"segments",
                  4,
                  {"hhhh", std::string(44, 'h') + "00", "07ab", "cdefg"},
                  false,
                  309,
                  0,
                  Header52("0007") + "abcdefg"},
        FrameCase{"zero_length", 4, {Header52("0000")}, false, 309, 0, Header52("0000")},
        FrameCase{
            "fills_buffer", 4, {Header52("0257") + k257}, false, 309, 0, Header52("0257") + k257},
        FrameCase{"one_too_many",
                  4,
                  {Header52("0258") + k257 + "b"},
                  false,
                  309,
                  kMirlanFrameTooLarge,
                  Header52("0258")},
        FrameCase{"largest_count",
                  4,
                  {Header52("9999")},
                  false,
                  309,
                  kMirlanFrameTooLarge,
                  Header52("9999")},
        FrameCase{"letter_in_count",
                  4,
                  {Header52("00A5") + "HELLO"},
                  false,
                  309,
                  kMirlanBadLength,
                  Header52("00A5")},
        FrameCase{"blank_in_count",
                  4,
                  {Header52(" 005") + "HELLO"},
                  false,
                  309,
                  kMirlanBadLength,
                  Header52(" 005")},
        FrameCase{
            "width_two", 2, {Header52("xx03") + "abc"}, false, 309, 0, Header52("xx03") + "abc"},
        FrameCase{"close_in_data",
                  4,
                  {Header52("0010") + "abc"},
                  true,
                  309,
                  kMirlanPeerClosed,
                  Header52("0010") + "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// All three frames arrive in one send, so each call must consume exactly one frame and leave the
// next one's bytes on the socket.
TEST(ReadOfLen, ReadsFramesThatFollowEachOtherOneByOne) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    ASSERT_TRUE(SendRaw(pair.client, Frame(0x80, "first") + Frame(0x82, "") + Frame(0x81, "3")));
    char buf[257];
    ASSERT_EQ(CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1), 0);
    // 3 header bytes plus "first" make 8.
    EXPECT_EQ(std::string(buf, 8), Frame(0x80, "first"));
    ASSERT_EQ(CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1), 0);
    EXPECT_EQ(std::string(buf, 3), Frame(0x82, ""));
    ASSERT_EQ(CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1), 0);
    EXPECT_EQ(std::string(buf, 4), Frame(0x81, "3"));
}

TEST(ReadOfLen, AResetByThePeerIsARealError) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    // One byte goes out and gets 50 ms to arrive before the reset, so the read may see it first.
    ASSERT_TRUE(SendRaw(pair.client, "\x01"));
    SleepMs(50);
    ASSERT_TRUE(rawsocket::CloseWithReset(pair.client));
    // Records in the pair that the client socket is already closed.
    pair.client = -1;
    char buf[257];
    int rc = CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1);
    // The byte that arrived before the reset may or may not be handed out first.
    EXPECT_TRUE(rc == kReset.code || rc == kMirlanPeerClosed) << rc;
    LastError e = LastSocketError();
    // Either outcome leaves a non-zero result, unlike a time-out.
    EXPECT_NE(e.result, 0);
    if (rc == kReset.code) {
        EXPECT_EQ(e.text, Text("read", kReset));
    }
}

TEST(ReadOfLen, EarlyCloseIsARealErrorWithItsText) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    // The header declares 9 data bytes but only 2 follow before the close.
    ASSERT_TRUE(SendRaw(pair.client, Frame(0x81, "AB", 9)));
    pair.CloseClient();
    char buf[257];
    EXPECT_EQ(CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1), kMirlanPeerClosed);
    LastError e = LastSocketError();
    // For an early close the result holds the same code the read returned.
    EXPECT_EQ(e.result, kMirlanPeerClosed);
    EXPECT_EQ(e.text.rfind("read: peer closed the connection before the frame was complete", 0), 0u)
        << e.text;
}

// ----------------------------------------------------------------------------------------------
// Time-outs

struct SilentCase {
    const char* name;
    int lenWidth;
    std::string sent;  // what arrives before the peer falls silent
    // Passed to the read as it stands, including zero and negative values.
    int timeout;
};

void PrintTo(const SilentCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadTimeout : public ::testing::TestWithParam<SilentCase> {};

// A silent peer is no error: result and code stay 0 and only the text tells of the time-out.
TEST_P(ReadTimeout, IsNoErrorAndEndsInTime) {
    const SilentCase& c = GetParam();
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    if (!c.sent.empty()) {
        ASSERT_TRUE(SendRaw(pair.client, c.sent));
    }
    char buf[309];
    auto start = Clock::now();
    int rc = c.lenWidth == 0
                 ? CSocketReadOfLen(pair.server, buf, sizeof buf, 3, c.timeout)
                 : CSocketReadVarLen(pair.server, buf, sizeof buf, 52, c.lenWidth, c.timeout);
    double took = SecondsSince(start);
    EXPECT_EQ(rc, kMirlanTimeout);
    // The zero and negative time-out cases are held to these same bounds, so such a time-out is
    // expected to wait about one second as well.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1 + kTimeoutSlack);
    LastError e = LastSocketError();
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.text.rfind("read: timed out", 0), 0u) << e.text;
}

// The silent point varies: before any byte, after a header that declares 5, partway through the
// data, or partway through the 52-byte header.
INSTANTIATE_TEST_SUITE_P(
    Silent, ReadTimeout,
    ::testing::Values(SilentCase{"of_len_nothing", 0, "", 1},
                      SilentCase{"of_len_header_only", 0, Frame(0x81, "", 5), 1},
                      SilentCase{"of_len_part_of_data", 0, Frame(0x81, "ab", 5), 1},
                      SilentCase{"of_len_timeout_zero", 0, "", 0},
                      SilentCase{"of_len_timeout_negative", 0, "", -1},
                      SilentCase{"var_len_part_of_header", 4, "hhhh", 1},
                      SilentCase{"var_len_part_of_data", 4, Header52("0010") + "abc", 1},
                      SilentCase{"var_len_timeout_zero", 4, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadTimeout, ADribblingPeerCannotStretchTheRead) {
    for (int lenWidth : {0, 4}) {
        SCOPED_TRACE(lenWidth == 0 ? "ReadOfLen" : "ReadVarLen");
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
        // One byte every 300 ms keeps every single wait short; only the deadline of the whole
        // call ends the read.
        std::string frame = lenWidth == 0 ? Frame(0x81, std::string(50, 'd'))
                                          : Header52("0050") + std::string(50, 'd');
        // The flag lets the dribbler stop soon after the read returns; a failed send also ends it.
        std::atomic<bool> stop{false};
        std::thread dribbler([&] {
            for (char byte : frame) {
                if (stop.load() || !SendRaw(pair.client, std::string(1, byte)))
                    return;
                SleepMs(300);
            }
        });
        char buf[309];
        auto start = Clock::now();
        int rc = lenWidth == 0 ? CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1)
                               : CSocketReadVarLen(pair.server, buf, sizeof buf, 52, 4, 1);
        double took = SecondsSince(start);
        // Set before join, otherwise join would wait for every remaining byte to go out at 300 ms
        // each.
        stop.store(true);
        dribbler.join();
        EXPECT_EQ(rc, kMirlanTimeout);
        EXPECT_LT(took, 1 + kTimeoutSlack);
        EXPECT_EQ(LastSocketError().result, 0);
    }
}

TEST(ReadTimeout, AHeaderThatComesLateLeavesTheBodyOnlyTheRestOfTheTime) {
    // The time-out bounds the whole call, header and body together: a body read that started a
    // time-out of its own would end at 2.5 + 3 s here, not at 3 s.
    for (int lenWidth : {0, 4}) {
        SCOPED_TRACE(lenWidth == 0 ? "ReadOfLen" : "ReadVarLen");
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
        // Both headers announce 5 data bytes that are never sent, so the body read can only end by
        // time-out.
        const std::string header = lenWidth == 0 ? Frame(0x81, "", 5) : Header52("0005");
        std::thread late([&] {
            SleepMs(2500);
            SendRaw(pair.client, header);
        });
        char buf[309];
        auto start = Clock::now();
        int rc = lenWidth == 0 ? CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 3)
                               : CSocketReadVarLen(pair.server, buf, sizeof buf, 52, 4, 3);
        double took = SecondsSince(start);
        late.join();
        EXPECT_EQ(rc, kMirlanTimeout);
        // Only an upper bound, and the slack of the other time-out tests: a busy machine may be
        // late, but never by the 2.5 s of a fresh time-out.
        EXPECT_LT(took, 3 + kTimeoutSlack);
    }
}

// ----------------------------------------------------------------------------------------------
// Arguments

TEST(ReadArguments, BadOnesAreRefusedWithoutTouchingTheSocket) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    // A real frame is queued first: a refused call that read from the socket would consume it, and
    // the good call at the end would then fail.
    ASSERT_TRUE(SendRaw(pair.client, Frame(0x80, "A")));
    char buf[64];
    // Cases with lenWidth 0 go to the OfLen read, all others to VarLen: an invalid socket, a null
    // buffer, a zero header length, sizes below the header (2 < 3, 40 < 52), and widths of -1, 10
    // for an 8-byte header, and 4 for a 3-byte header.
    struct Case {
        int socket;
        char* buf;
        int size, headerLen, lenWidth;
    } cases[] = {
        {-1, buf, 64, 3, 0},           {pair.server, nullptr, 64, 3, 0},
        {pair.server, buf, 64, 0, 0},  {pair.server, buf, 2, 3, 0},
        {pair.server, buf, 40, 52, 4},  // size below the header
        {pair.server, buf, 64, 8, -1}, {pair.server, buf, 64, 8, 10},
        {pair.server, buf, 64, 3, 4},  // width beyond the header
    };
    for (const Case& c : cases) {
        int rc = c.lenWidth == 0
                     ? CSocketReadOfLen(c.socket, c.buf, c.size, c.headerLen, 1)
                     : CSocketReadVarLen(c.socket, c.buf, c.size, c.headerLen, c.lenWidth, 1);
        EXPECT_EQ(rc, kMirlanBadArgument)
            << c.socket << " " << c.size << " " << c.headerLen << " " << c.lenWidth;
        // A refusal is also recorded as the last error's code.
        EXPECT_EQ(LastSocketError().code, kMirlanBadArgument);
    }
    // The frame is still there for a good call.
    ASSERT_EQ(CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1), 0);
    EXPECT_EQ(std::string(buf, 4), Frame(0x80, "A"));
}

}  // namespace
