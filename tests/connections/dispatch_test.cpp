// One terminal connection from its frame to its reply, through real loopback sockets, with
// bookingsim as the booking program and bdeterm's server side as the terminal that downloads
// go to. For every case of the dispatch: the reply bytes, both journals, the terminal file, the
// registry, what the booking program and the terminal received, and the log entries.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "connections/session.h"
#include "extern/faults/faults.h"
#include "extern/mirlan/mirlan.h"
#include "terminals/registry.h"
#include "tests/connections/booking_cases.h"
#include "tests/connections/peers.h"
#include "tests/connections/session_fixture.h"

namespace conntest {
namespace {

using testsupport::LogEntry;

constexpr int kAny = INT_MIN;          // rc or code not checked
constexpr int kNonzero = INT_MIN + 1;  // rc or code must be nonzero

struct Entry {
    const char* function;
    int level;
    int rc;
    int code;
    std::string text1;
};

enum class Booker { kNone, kAnswers, kAnswersEmpty, kSilent, kCloseMid, kBadHeader };
enum class Download { kAsked, kTermcheckOff, kFaultMinus1, kFault3 };

constexpr char kAnswerData[] = "ANSWER-DATA-42";

struct DispatchCase {
    const char* name;
    bool listed;             // the terminal is listed before the connection
    std::string sent;        // the bytes the terminal sends
    bool closeAfterSend;     // the terminal ends its side after sending (early end of frame)
    Booker booker;           // who listens as the booking program
    Download download;       // TERMCHECK and the terminal library's result
    std::string reply;       // the exact reply bytes
    bool replyJournaled;     // the reply reaches the outgoing journal
    const char* termData;    // data of the terminal-file line; null: no line, no registration
    int bookings;            // bookings the booking program receives
    const char* downloaded;  // the file the terminal receives; null: none
    std::vector<Entry> entries;
    const char* storedData = nullptr;  // data text the read stored; null: the frame's own
};

// Test names in failure messages instead of the case's bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Reply(unsigned char echo, unsigned char type, const std::string& data = {}) {
    return Frame(echo, type, data);
}
std::string Ack(unsigned char echo) {
    return Reply(echo, 0x85);
}
std::string Err(unsigned char echo, const char* code) {
    return Reply(echo, 0x84, code);
}

std::string NotListed(const char* norm) {
    return std::string("Fehler CheckClient(): Terminal: ") + norm + " nicht angemeldet!";
}
Entry UnlistedEntry() {
    return {"HandleSession()", 1, 0, 0, NotListed(kUnlistedNorm)};
}
Entry ClosedEntry() {
    return {"ForwardWithReply()", 1000, 0, 0, "Socket zum Remote-Rechner erfolgreich geschlossen"};
}
Entry ConnectFailed() {
    return {"ForwardWithReply()", 1, kNonzero, kNonzero, "Fehler: CSocketClientOpen"};
}
Entry AnswerReadFailed(int rc, int code) {
    return {"ForwardWithReply()", 1, rc, code, "Fehler CSocketReadVarLen"};
}
Entry FrameReadFailed(int rc, int code) {
    return {"HandleSession()", 1, rc, code, "Fehler CSocketReadOfLen"};
}
Entry FrameTimedOut() {
    return FrameReadFailed(kMirlanTimeout, 0);
}
Entry FrameCut() {
    return FrameReadFailed(kMirlanPeerClosed, kMirlanPeerClosed);
}
Entry FrameTooLarge() {
    return FrameReadFailed(kMirlanFrameTooLarge, kMirlanFrameTooLarge);
}
Entry DownloadFailed(int rc, const std::string& file) {
    return {"HandleSession()", 1, rc, 0,
            std::string("Fehler: DuvrokDownload! IP:") + kListedNorm + " File:" + file};
}

// clang-format off
std::vector<DispatchCase> DispatchCases() {
    const std::string booking = "AB1234";
    const std::string data253(253, 'q');
    const std::string w254(254, 'w'), w255(255, 'w');
    using B = Booker;
    using D = Download;
    return {
        // name, listed, sent, closeAfterSend, booker, download,
        //   reply, replyJournaled, termData, bookings, downloaded, entries[, storedData]
        // LogOn
        {"LogOnListed", true, Frame(7, 0x80, "XY"), false, B::kNone, D::kAsked,
         Ack(7), true, nullptr, 0, nullptr, {}},
        {"LogOnUnlisted", false, Frame(8, 0x80, "XY"), false, B::kNone, D::kAsked,
         Ack(8), true, "X1", 0, nullptr, {}},
        {"LogOnUnlistedOneChar", false, Frame(9, 0x80, "X"), false, B::kNone, D::kAsked,
         Ack(9), true, "X1", 0, nullptr, {}},
        {"LogOnUnlistedNoData", false, Frame(10, 0x80, ""), false, B::kNone, D::kAsked,
         Ack(10), true, "", 0, nullptr, {}},
        // BookingWithAnswer
        {"BookingWithAnswerUnlisted", false, Frame(11, 0x81, booking), false, B::kAnswers, D::kAsked,
         Err(11, "45"), true, nullptr, 0, nullptr, {UnlistedEntry()}},
        {"BookingWithAnswerAnswered", true, Frame(12, 0x81, booking), false, B::kAnswers, D::kAsked,
         Reply(12, 0x86, kAnswerData), true, nullptr, 1, nullptr, {ClosedEntry()}},
        {"BookingWithAnswerEmptyAnswer", true, Frame(13, 0x81, booking), false, B::kAnswersEmpty, D::kAsked,
         Reply(13, 0x86, ""), true, nullptr, 1, nullptr, {ClosedEntry()}},
        {"BookingWithAnswerLongestFrame", true, Frame(14, 0x81, data253), false, B::kAnswers, D::kAsked,
         Reply(14, 0x86, kAnswerData), true, nullptr, 1, nullptr, {ClosedEntry()}},
        {"BookingWithAnswerNoBookingProgram", true, Frame(15, 0x81, booking), false, B::kNone, D::kAsked,
         Err(15, "88"), true, nullptr, 0, nullptr, {ConnectFailed()}},
        {"BookingWithAnswerSilent", true, Frame(16, 0x81, booking), false, B::kSilent, D::kAsked,
         Err(16, "88"), true, nullptr, 1, nullptr,
         {AnswerReadFailed(kMirlanTimeout, 0), ClosedEntry()}},
        {"BookingWithAnswerClosedMidAnswer", true, Frame(17, 0x81, booking), false, B::kCloseMid, D::kAsked,
         Err(17, "88"), true, nullptr, 1, nullptr,
         {AnswerReadFailed(kMirlanPeerClosed, kMirlanPeerClosed), ClosedEntry()}},
        {"BookingWithAnswerBadHeader", true, Frame(18, 0x81, booking), false, B::kBadHeader, D::kAsked,
         Err(18, "88"), true, nullptr, 1, nullptr,
         {AnswerReadFailed(kMirlanBadLength, kMirlanBadLength), ClosedEntry()}},
        // Booking
        {"BookingUnlisted", false, Frame(19, 0x82, booking), false, B::kAnswers, D::kAsked,
         Err(19, "45"), true, nullptr, 0, nullptr, {UnlistedEntry()}},
        {"BookingAnswered", true, Frame(20, 0x82, booking), false, B::kAnswers, D::kAsked,
         Ack(20), true, nullptr, 1, nullptr, {ClosedEntry()}},
        {"BookingNoBookingProgram", true, Frame(21, 0x82, booking), false, B::kNone, D::kAsked,
         Err(21, "88"), true, nullptr, 0, nullptr, {ConnectFailed()}},
        {"BookingSilent", true, Frame(22, 0x82, booking), false, B::kSilent, D::kAsked,
         Err(22, "88"), true, nullptr, 1, nullptr,
         {AnswerReadFailed(kMirlanTimeout, 0), ClosedEntry()}},
        // DownloadRequest
        {"DownloadUnlisted", false, Frame(23, 0x83, "FEHL    "), false, B::kNone, D::kAsked,
         Err(23, "45"), true, nullptr, 0, nullptr, {UnlistedEntry()}},
        {"DownloadTermcheckOff", true, Frame(24, 0x83, "FEHL    "), false, B::kNone, D::kTermcheckOff,
         Ack(24), true, nullptr, 0, nullptr, {}},
        {"DownloadDone", true, Frame(25, 0x83, "FEHL    "), false, B::kNone, D::kAsked,
         Ack(25), true, nullptr, 0, "FEHL", {}},
        {"DownloadResultMinus1", true, Frame(26, 0x83, "FEHL    "), false, B::kNone, D::kFaultMinus1,
         Ack(26), true, nullptr, 0, nullptr, {}},
        {"DownloadResult3", true, Frame(27, 0x83, "FEHL    "), false, B::kNone, D::kFault3,
         Ack(27), true, nullptr, 0, nullptr, {DownloadFailed(3, "FEHL    ")}},
        {"DownloadFileMissing", true, Frame(28, 0x83, "GRUND   "), false, B::kNone, D::kAsked,
         Err(28, "94"), true, nullptr, 0, nullptr, {DownloadFailed(10, "GRUND   ")}},
        // Other types
        {"Type05Unlisted", false, Frame(29, 0x05, "Z"), false, B::kNone, D::kAsked,
         Ack(29), true, nullptr, 0, nullptr, {UnlistedEntry()}},
        {"Type05Listed", true, Frame(30, 0x05, "Z"), false, B::kNone, D::kAsked,
         Ack(30), true, nullptr, 0, nullptr, {}},
        {"Type00Listed", true, Frame(0, 0x00, ""), false, B::kNone, D::kAsked,
         Ack(0), true, nullptr, 0, nullptr, {}},
        {"Type7FListed", true, Frame(31, 0x7F, "a"), false, B::kNone, D::kAsked,
         Ack(31), true, nullptr, 0, nullptr, {}},
        {"Type84Listed", true, Frame(32, 0x84, "45"), false, B::kNone, D::kAsked,
         Ack(32), true, nullptr, 0, nullptr, {}},
        {"Type85Unlisted", false, Frame(33, 0x85, ""), false, B::kNone, D::kAsked,
         Ack(33), true, nullptr, 0, nullptr, {UnlistedEntry()}},
        {"Type86Listed", true, Frame(34, 0x86, "data"), false, B::kNone, D::kAsked,
         Ack(34), true, nullptr, 0, nullptr, {}},
        {"TypeFFListed", true, Frame(255, 0xFF, "x"), false, B::kNone, D::kAsked,
         Ack(255), true, nullptr, 0, nullptr, {}},
        // A frame that did not arrive whole is journaled as received and not acted on.
        {"NothingArrives", true, "", false, B::kAnswers, D::kAsked,
         Ack(0), true, nullptr, 0, nullptr, {FrameTimedOut()}, ""},
        {"EarlyEndOfBookingWithAnswer", true, Frame(40, 0x81, "AB1234").substr(0, 6), true, B::kAnswers, D::kAsked,
         Err(40, "88"), true, nullptr, 0, nullptr, {FrameCut()}},
        {"EarlyEndOfBooking", true, Frame(41, 0x82, "AB1234").substr(0, 5), true, B::kAnswers, D::kAsked,
         Err(41, "88"), true, nullptr, 0, nullptr, {FrameCut()}},
        {"EarlyEndOfBookingUnlisted", false, Frame(48, 0x82, "AB1234").substr(0, 5), true, B::kAnswers, D::kAsked,
         Err(48, "45"), true, nullptr, 0, nullptr, {FrameCut(), UnlistedEntry()}},
        {"EarlyEndOfBookingWithAnswerUnlisted", false, Frame(49, 0x81, "AB1234").substr(0, 6), true, B::kAnswers, D::kAsked,
         Err(49, "45"), true, nullptr, 0, nullptr, {FrameCut(), UnlistedEntry()}},
        // The same frames stopping short with the connection left open: the read ends at
        // BDETOUT, and a timed-out frame is no more whole than a cut one.
        {"StopsShortOfBookingWithAnswer", true, Frame(53, 0x81, "AB1234").substr(0, 6), false, B::kAnswers, D::kAsked,
         Err(53, "88"), true, nullptr, 0, nullptr, {FrameTimedOut()}},
        {"StopsShortOfBooking", true, Frame(54, 0x82, "AB1234").substr(0, 8), false, B::kAnswers, D::kAsked,
         Err(54, "88"), true, nullptr, 0, nullptr, {FrameTimedOut()}},
        {"StopsShortOfDownload", true, Frame(55, 0x83, "FEHL    ").substr(0, 7), false, B::kNone, D::kAsked,
         Err(55, "94"), true, nullptr, 0, nullptr, {FrameTimedOut()}},
        {"EarlyEndOfHeader", true, std::string("\x2a\x81", 2), true, B::kAnswers, D::kAsked,
         Err(42, "88"), true, nullptr, 0, nullptr, {FrameCut()}},
        // A cut log-on registers by its address as a whole one does.
        {"EarlyEndOfLogOn", false, Frame(43, 0x80, "XY").substr(0, 4), true, B::kNone, D::kAsked,
         Ack(43), true, "X1", 0, nullptr, {FrameCut()}},
        {"EarlyEndOfLogOnListed", true, Frame(50, 0x80, "XY").substr(0, 4), true, B::kNone, D::kAsked,
         Ack(50), true, nullptr, 0, nullptr, {FrameCut()}},
        {"EarlyEndOfDownload", true, Frame(44, 0x83, "FEHL    ").substr(0, 7), true, B::kNone, D::kAsked,
         Err(44, "94"), true, nullptr, 0, nullptr, {FrameCut()}},
        {"EarlyEndOfDownloadTermcheckOff", true, Frame(51, 0x83, "FEHL    ").substr(0, 7), true, B::kNone, D::kTermcheckOff,
         Err(51, "94"), true, nullptr, 0, nullptr, {FrameCut()}},
        {"EarlyEndOfDownloadUnlisted", false, Frame(52, 0x83, "FEHL    ").substr(0, 7), true, B::kNone, D::kAsked,
         Err(52, "45"), true, nullptr, 0, nullptr, {FrameCut(), UnlistedEntry()}},
        {"Declares254Bytes", true, std::string("\x2d\x81\xfe", 3) + w254, false, B::kAnswers, D::kAsked,
         Err(45, "88"), true, nullptr, 0, nullptr, {FrameTooLarge()}, ""},
        {"Declares255Bytes", true, std::string("\x2e\x82\xff", 3) + w255, false, B::kAnswers, D::kAsked,
         Err(46, "88"), true, nullptr, 0, nullptr, {FrameTooLarge()}, ""},
        {"Declares255BytesUnlistedOtherType", false, std::string("\x2f\x05\xff", 3) + w255, false, B::kNone, D::kAsked,
         Ack(47), true, nullptr, 0, nullptr, {FrameTooLarge(), UnlistedEntry()}, ""},
    };
}
// clang-format on

// The booking programs and the terminal are started once for all cases.
class DispatchTest : public SessionFixture, public ::testing::WithParamInterface<DispatchCase> {
  public:
    static void SetUpTestSuite() {
        downloads_ = new testsupport::TempDir();
        testsupport::WriteFile(downloads_->File("FEHL"), "fehlercodes\n01 Material fehlt\n");
        int terminalPort = testsupport::PickFreePort();
        setenv("VARNEK_DOWNLOAD_DIR", downloads_->path().c_str(), 1);
        setenv("VARNEK_TERMINAL_PORT", std::to_string(terminalPort).c_str(), 1);
        terminal_ = new TerminalServer(kListedIp, terminalPort);
    }
    static void TearDownTestSuite() {
        delete terminal_;
        terminal_ = nullptr;
        for (auto& [booker, program] : programs_)
            delete program;
        programs_.clear();
        delete downloads_;
        downloads_ = nullptr;
    }

  protected:
    static BookingProgram* Program(Booker booker) {
        auto found = programs_.find(booker);
        if (found != programs_.end())
            return found->second;
        BookingProgram* program = nullptr;
        switch (booker) {
            case Booker::kNone:
                return nullptr;
            case Booker::kAnswers:
                program = new BookingProgram("normal", kAnswerData);
                break;
            case Booker::kAnswersEmpty:
                program = new BookingProgram("normal", "");
                break;
            case Booker::kSilent:
                program = new BookingProgram("silent", kAnswerData);
                break;
            case Booker::kCloseMid:
                program = new BookingProgram("close-mid", kAnswerData);
                break;
            case Booker::kBadHeader:
                program = new BookingProgram("bad-header", kAnswerData);
                break;
        }
        programs_[booker] = program;
        return program;
    }

    static testsupport::TempDir* downloads_;
    static TerminalServer* terminal_;
    static std::map<Booker, BookingProgram*> programs_;
};

testsupport::TempDir* DispatchTest::downloads_ = nullptr;
TerminalServer* DispatchTest::terminal_ = nullptr;
std::map<Booker, BookingProgram*> DispatchTest::programs_;

void ExpectEntries(const std::vector<LogEntry>& got, const std::vector<Entry>& want) {
    ASSERT_EQ(got.size(), want.size()) << "log entries of HandleSession()/ForwardWithReply()";
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i) + ": " + want[i].text1);
        EXPECT_EQ(got[i].module, "varnek");
        EXPECT_EQ(got[i].function, want[i].function);
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].text1, want[i].text1);
        if (want[i].rc == kNonzero) {
            EXPECT_NE(got[i].rc, 0);
        } else if (want[i].rc != kAny) {
            EXPECT_EQ(got[i].rc, want[i].rc);
        }
        if (want[i].code == kNonzero) {
            EXPECT_NE(got[i].code, 0);
            EXPECT_FALSE(got[i].text2.empty()) << "a socket failure names its error";
        } else if (want[i].code != kAny) {
            EXPECT_EQ(got[i].code, want[i].code);
        }
        bool socketFailure = want[i].text1.find("CSocket") != std::string::npos;
        if (!socketFailure) {
            EXPECT_EQ(got[i].text2, "");
        }
    }
}

// The data text of the frame bytes: up to the first zero, at most 253 characters.
std::string DataText(const std::string& frame) {
    if (frame.size() <= 3)
        return {};
    std::string data = frame.substr(3).substr(0, 253);
    return data.substr(0, data.find('\0'));
}

unsigned char ByteAt(const std::string& bytes, size_t i) {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
}

TEST_P(DispatchTest, RepliesJournalsAndLogs) {
    const DispatchCase& c = GetParam();
    const char* sourceIp = c.listed ? kListedIp : kUnlistedIp;
    const std::string norm = c.listed ? kListedNorm : kUnlistedNorm;
    if (c.listed)
        List(kListedNorm);
    List("010.000.000.099");  // another terminal, so the lookup walks more than one entry

    ASSERT_NE(terminal_, nullptr);
    ASSERT_TRUE(terminal_->ready()) << "bdeterm serve did not come up";
    terminal_->Clear();
    BookingProgram* program = Program(c.booker);
    if (program != nullptr) {
        ASSERT_TRUE(program->ready()) << "bookingsim did not come up";
        config_.BCHGPORT = program->port();
    }
    size_t bookingsBefore = program != nullptr ? program->Received() : 0;
    config_.TERMCHECK = c.download == Download::kTermcheckOff ? 0 : 1;
    if (c.download == Download::kFaultMinus1)
        faults::Arm("duvrok.download", 1, -1);
    if (c.download == Download::kFault3)
        faults::Arm("duvrok.download", 1, 3);
    int countBefore = g_terminalTable.count.load();

    std::string reply = Exchange(sourceIp, c.sent, c.closeAfterSend);

    // The reply, byte for byte; byte 0 is always the request's byte 0.
    EXPECT_EQ(reply, c.reply);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(ByteAt(reply, 0), ByteAt(c.sent, 0));
    EXPECT_EQ(reply.size(), 3u + static_cast<unsigned char>(reply[2]));

    // The incoming journal: the frame as it was stored by the read.
    std::string stored = c.storedData != nullptr ? std::string(c.storedData) : DataText(c.sent);
    auto in = testsupport::ReadLines(inPath_);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(WithoutStamp(in[0]),
              JournalLine(norm, ByteAt(c.sent, 0), ByteAt(c.sent, 1), ByteAt(c.sent, 2), stored));

    // The outgoing journal: the reply, once it was written.
    auto out = testsupport::ReadLines(outPath_);
    if (c.replyJournaled) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(WithoutStamp(out[0]),
                  JournalLine(norm, ByteAt(reply, 0), ByteAt(reply, 1), ByteAt(reply, 2),
                              reply.size() > 3 ? reply.substr(3) : ""));
    } else {
        EXPECT_TRUE(out.empty());
    }

    // The terminal file and the registry.
    auto term = testsupport::ReadLines(termPath_);
    if (c.termData != nullptr) {
        ASSERT_EQ(term.size(), 1u);
        EXPECT_EQ(WithoutStamp(term[0]),
                  JournalLine(norm, ByteAt(c.sent, 0), 0x80, ByteAt(c.sent, 2), c.termData));
        ASSERT_EQ(g_terminalTable.count.load(), countBefore + 1);
        EXPECT_STREQ(g_terminalTable.entries[countBefore].ip, norm.c_str());
        EXPECT_EQ(g_terminalTable.entries[countBefore].downloadFlag, '1');
    } else {
        EXPECT_TRUE(term.empty());
        EXPECT_EQ(g_terminalTable.count.load(), countBefore);
    }

    // What reached the booking program and the terminal.
    if (program != nullptr) {
        // bookingsim records a booking once it has read it; give a silent one time to land.
        testsupport::WaitUntil([&] { return program->Received() >= bookingsBefore + c.bookings; },
                               std::chrono::seconds(3));
        EXPECT_EQ(program->Received(), bookingsBefore + c.bookings);
    }
    if (c.downloaded != nullptr) {
        EXPECT_EQ(terminal_->Stored(c.downloaded),
                  testsupport::ReadFile(downloads_->File(c.downloaded)));
    } else {
        EXPECT_FALSE(terminal_->Has("FEHL"));
        EXPECT_FALSE(terminal_->Has("GRUND"));
    }

    ExpectEntries(SessionEntries(logPath_), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, DispatchTest, ::testing::ValuesIn(DispatchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What the booking program receives, byte for byte, for each kind of booking record.

class BookingRecordOnWireTest : public SessionFixture {};

TEST_F(BookingRecordOnWireTest, BookingProgramReceivesEachRecordByteForByte) {
    BookingProgram program("normal", kAnswerData);
    ASSERT_TRUE(program.ready());
    config_.BCHGPORT = program.port();
    List(kListedNorm);

    auto cases = BookingCases();
    unsigned char echo = 1;
    for (const auto& c : cases) {
        std::string frame = Frame(echo, echo % 2 ? 0x81 : 0x82, c.data);
        frame[2] = static_cast<char>(c.lengthByte);
        std::string expectedReply = echo % 2 ? Reply(echo, 0x86, kAnswerData) : Ack(echo);
        EXPECT_EQ(Exchange(kListedIp, frame), expectedReply) << c.name;
        ++echo;
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return program.RawRecords().size() == cases.size(); },
                                       std::chrono::seconds(5)));
    auto records = program.RawRecords();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(records[i], ExpectedRecord(kListedNorm, cases[i]));
    }
}

// A log-on that finds the table full leaves the terminal unlisted, and the terminal is told so.
class FullTableTest : public SessionFixture {};

TEST_F(FullTableTest, LogOnIsAnsweredUnlisted) {
    for (int i = 0; i < kTerminalCapacity; ++i) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "010.000.000.%.3d", i);
        List(ip);
    }

    EXPECT_EQ(Exchange(kUnlistedIp, Frame(1, 0x80, "L")), Err(1, "45"));
    EXPECT_EQ(g_terminalTable.count.load(), kTerminalCapacity);
    EXPECT_TRUE(testsupport::ReadLines(termPath_).empty());
    EXPECT_EQ(testsupport::ReadLines(outPath_).size(), 1u);
}

// A terminal that logs on is listed from then on: its next booking is forwarded.
TEST_F(BookingRecordOnWireTest, LogOnThenBookingIsForwarded) {
    BookingProgram program("normal", kAnswerData);
    ASSERT_TRUE(program.ready());
    config_.BCHGPORT = program.port();

    EXPECT_EQ(Exchange(kUnlistedIp, Frame(1, 0x82, "AB")), Err(1, "45"));
    EXPECT_EQ(Exchange(kUnlistedIp, Frame(2, 0x80, "L")), Ack(2));
    EXPECT_EQ(Exchange(kUnlistedIp, Frame(3, 0x82, "AB")), Ack(3));
    EXPECT_EQ(Exchange(kUnlistedIp, Frame(4, 0x80, "L")), Ack(4));  // listed now: no second line
    ASSERT_TRUE(testsupport::WaitUntil([&] { return program.Received() == 1; }));
    EXPECT_EQ(testsupport::ReadLines(termPath_).size(), 1u);
    EXPECT_EQ(g_terminalTable.count.load(), 1);
    EXPECT_EQ(testsupport::ReadLines(inPath_).size(), 4u);
    EXPECT_EQ(testsupport::ReadLines(outPath_).size(), 4u);
}

}  // namespace
}  // namespace conntest
