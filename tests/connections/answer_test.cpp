// The booking program's answer as it reaches the terminal, from a booking program in this
// process that sends exactly the given bytes; and the socket failures of the exchange and of
// the reply, made on cue through the socket library's test build.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "connections/forwarder.h"
#include "connections/session.h"
#include "extern/faults/faults.h"
#include "tests/connections/booking_cases.h"
#include "tests/connections/peers.h"
#include "tests/connections/session_fixture.h"

namespace conntest {
namespace {

using testsupport::LogEntry;

// A 52-character header whose last four characters count `declared` data characters.
std::string AnswerHeader(int declared) {
    // The precision in "%.4d" pads with zeros, so 5 gives "0005"; the 48 'H' characters and these
    // 4 digits make the 52-character header.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%.4d", declared);
    return std::string(48, 'H') + digits;
}
// The header declares the data's real length, so only the data itself can make the answer
// unusable.
std::string Answer(const std::string& data) {
    return AnswerHeader(static_cast<int>(data.size())) + data;
}

enum class Outcome {
    kData,        // 0x81: DataReply with replyData; 0x82: AckReply
    kUnusable,    // read fine, answer not usable: 0x81 "88" and an entry; 0x82 AckReply
    kReadFailed,  // the answer read fails: "88" for both kinds
};

struct AnswerCase {
    const char* name;
    std::string answer;  // the bytes the booking program sends, then it closes
    Outcome outcome;
    std::string replyData;  // kData: the DataReply's data
    int textLength = 0;     // kUnusable: the answer's text length (the entry's code)
};

std::vector<AnswerCase> AnswerCases() {
    // A zero byte at index 10 inside an otherwise well-formed header.
    std::string headerWithZero = AnswerHeader(5);
    headerWithZero[10] = '\0';
    // The entry's code is the answer's text length, 52 plus the data: 306 for 254 characters of
    // data, 308 for 256; 253 is the longest data still passed on, and 257 makes the read itself
    // fail. A zero byte ends the text, which gives 10 for HeaderWithZero and 0 for ZeroFirst; a
    // cut header, data shorter than declared, or a length that is not decimal all fail the read.
    return {
        {"Data", Answer("HELLO"), Outcome::kData, "HELLO"},
        {"NoData", Answer(""), Outcome::kData, ""},
        {"LongestData", Answer(std::string(253, 'd')), Outcome::kData, std::string(253, 'd')},
        {"DataWithZeroEndsTheText", Answer(std::string("AB\0DE", 5)), Outcome::kData, "AB"},
        {"DataOneTooLong", Answer(std::string(254, 'd')), Outcome::kUnusable, "", 306},
        {"DataFillingTheBuffer", Answer(std::string(256, 'd')), Outcome::kUnusable, "", 308},
        {"DataBeyondTheBuffer", Answer(std::string(257, 'd')), Outcome::kReadFailed, ""},
        {"DataFarBeyondTheBuffer", Answer(std::string(9999, 'd')), Outcome::kReadFailed, ""},
        {"HeaderWithZero", headerWithZero + "HELLO", Outcome::kUnusable, "", 10},
        {"ZeroFirst", std::string(1, '\0') + AnswerHeader(3).substr(1) + "abc", Outcome::kUnusable,
         "", 0},
        {"HeaderCut", AnswerHeader(5).substr(0, 30), Outcome::kReadFailed, ""},
        {"DataCut", AnswerHeader(9) + "ABC", Outcome::kReadFailed, ""},
        {"LengthNotDecimal", std::string(48, 'H') + "00x5" + "HELLO", Outcome::kReadFailed, ""},
        {"NothingSent", "", Outcome::kReadFailed, ""},
    };
}

struct AnswerParam {
    AnswerCase answer;
    unsigned char type;
};

// This gives gtest a readable description of each parameter in failure messages.
void PrintTo(const AnswerParam& p, std::ostream* os) {
    *os << p.answer.name << (p.type == 0x81 ? " with answer" : " booking");
}

class AnswerTest : public SessionFixture, public ::testing::WithParamInterface<AnswerParam> {};

TEST_P(AnswerTest, ReplyFollowsTheAnswer) {
    const AnswerCase& c = GetParam().answer;
    unsigned char type = GetParam().type;
    List(kListedNorm);
    AnswerPeer peer(c.answer);
    ASSERT_NE(peer.port(), 0);
    // The booking port is pointed at this test's in-process peer.
    config_.BCHGPORT = peer.port();

    std::string reply = Exchange(kListedIp, Frame(77, type, "AB12"));
    std::string request = peer.Request();
    // The request sent to the booking program is the same whatever the answer turns out to be.
    EXPECT_EQ(request, ExpectedRecord(kListedNorm, {"", "AB12", 4, 'B', "AB12"}));

    const std::string invalid =
        std::string("Fehler: Antwort des Buchungsprogramms ungueltig! IP:") + kListedNorm;
    const std::string closed = "Socket zum Remote-Rechner erfolgreich geschlossen";
    auto entries = SessionEntries(logPath_);
    std::vector<std::string> texts;
    for (const auto& e : entries)
        texts.push_back(e.text1);

    switch (c.outcome) {
        case Outcome::kData:
            // With 0x81 the data comes back in a 0x86 frame; a 0x82 booking always gets an empty
            // 0x85 frame, whatever data was sent.
            EXPECT_EQ(reply, type == 0x81 ? Frame(77, 0x86, c.replyData) : Frame(77, 0x85, ""));
            EXPECT_EQ(texts, std::vector<std::string>{closed});
            break;
        case Outcome::kUnusable:
            if (type == 0x81) {
                EXPECT_EQ(reply, Frame(77, 0x84, "88"));
                ASSERT_EQ(texts, (std::vector<std::string>{closed, invalid}));
                EXPECT_EQ(entries[1].function, "HandleSession()");
                EXPECT_EQ(entries[1].level, 1);
                EXPECT_EQ(entries[1].rc, 0);
                // The code of the entry is the text length from the case.
                EXPECT_EQ(entries[1].code, c.textLength);
                EXPECT_EQ(entries[1].text2, "");
            } else {
                EXPECT_EQ(reply, Frame(77, 0x85, ""));
                EXPECT_EQ(texts, std::vector<std::string>{closed});
            }
            break;
        case Outcome::kReadFailed:
            // When the read fails, both types get "88", and the read error is logged before the
            // close.
            EXPECT_EQ(reply, Frame(77, 0x84, "88"));
            ASSERT_EQ(texts, (std::vector<std::string>{"Fehler CSocketReadVarLen", closed}));
            EXPECT_EQ(entries[0].function, "ForwardWithReply()");
            EXPECT_NE(entries[0].rc, 0);
            break;
    }

    // The reply reached the outgoing journal as sent.
    auto out = testsupport::ReadLines(outPath_);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_GE(reply.size(), 3u);
    // The journal line is built from the reply's second and third bytes and the data from index 3
    // on.
    EXPECT_EQ(WithoutStamp(out[0]),
              JournalLine(kListedNorm, 77, static_cast<unsigned char>(reply[1]),
                          static_cast<unsigned char>(reply[2]), reply.substr(3)));
}

// Each case runs once per type, so 14 cases give 28 instances.
std::vector<AnswerParam> AnswerParams() {
    std::vector<AnswerParam> params;
    for (const auto& c : AnswerCases()) {
        params.push_back({c, 0x81});
        params.push_back({c, 0x82});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(AnswerParams()),
                         [](const auto& info) {
                             return std::string(info.param.answer.name) +
                                    (info.param.type == 0x81 ? "_WithAnswer" : "_Booking");
                         });

// ---------------------------------------------------------------------------------------------
// Socket failures made on cue.

class SocketFaultTest : public SessionFixture {};

TEST_F(SocketFaultTest, FailedReplyWriteIsLoggedAndNotJournaled) {
    List(kListedNorm);
    // With a 0x80 frame and no booking peer, the first write, armed to fail here, is the reply
    // itself: the terminal gets nothing, the incoming journal has one line, and the outgoing
    // journal none.
    faults::Arm("mirlan.write", 1);
    std::string reply = Exchange(kListedIp, Frame(5, 0x80, "XY"));
    EXPECT_EQ(reply, "");

    auto entries = SessionEntries(logPath_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "HandleSession()");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(entries[0].text1, "Fehler CSocketWrite");
    EXPECT_NE(entries[0].rc, 0);
    EXPECT_NE(entries[0].code, 0);
    EXPECT_EQ(testsupport::ReadLines(inPath_).size(), 1u);
    EXPECT_TRUE(testsupport::ReadLines(outPath_).empty());
}

TEST_F(SocketFaultTest, FailedBookingWriteGivesEightyEightWithoutReading) {
    List(kListedNorm);
    AnswerPeer peer(Answer("HELLO"));
    config_.BCHGPORT = peer.port();
    faults::Arm("mirlan.write", 1);  // the first write is the booking's
    std::string reply = Exchange(kListedIp, Frame(6, 0x81, "AB"));
    // The failed write to the booking program leads straight to "88", with no read of the answer;
    // that reply is still journaled.
    EXPECT_EQ(reply, Frame(6, 0x84, "88"));

    auto entries = SessionEntries(logPath_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].function, "ForwardWithReply()");
    EXPECT_EQ(entries[0].text1, "Fehler: CSocketWrite");
    EXPECT_NE(entries[0].rc, 0);
    EXPECT_EQ(entries[1].text1, "Socket zum Remote-Rechner erfolgreich geschlossen");
    // The close entry has level 1000, while the error entries in these tests have level 1.
    EXPECT_EQ(entries[1].level, 1000);
    EXPECT_EQ(testsupport::ReadLines(outPath_).size(), 1u);
}

TEST_F(SocketFaultTest, FailedCloseAfterAGoodAnswerStillAnswersTheTerminal) {
    List(kListedNorm);
    AnswerPeer peer(Answer("HELLO"));
    config_.BCHGPORT = peer.port();
    faults::Arm("mirlan.close", 1);  // the first close is the booking connection's
    std::string reply = Exchange(kListedIp, Frame(7, 0x81, "AB"));
    // A failed close after a good answer changes neither the reply nor its data.
    EXPECT_EQ(reply, Frame(7, 0x86, "HELLO"));

    auto entries = SessionEntries(logPath_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "ForwardWithReply()");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(entries[0].text1, "Fehler CSocketClose");
    EXPECT_NE(entries[0].rc, 0);
}

// Without an answer buffer the request goes out and no answer is waited for.
TEST_F(SocketFaultTest, NoAnswerBufferSendsWithoutReading) {
    AnswerPeer peer("");
    std::string request(309, 'r');
    // A null answer buffer of length 0 makes the call return 0 once the request is sent, and the
    // peer receives all 309 bytes.
    EXPECT_EQ(ForwardWithReply("127.0.0.1", peer.port(), request.data(), 309, nullptr, 0, 1), 0);
    EXPECT_EQ(peer.Request(), request);
    auto entries = SessionEntries(logPath_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text1, "Socket zum Remote-Rechner erfolgreich geschlossen");
}

}  // namespace
}  // namespace conntest
