#include "connections/session.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "connections/forwarder.h"
#include "connections/frame.h"
#include "counters/counters.h"
#include "extern/duvrok/duvrok.h"
#include "extern/mirlan/mirlan.h"
#include "terminals/registry.h"

MessageRecord g_incomingRecord;
MessageRecord g_replyRecord;

namespace {

constexpr char kModule[] = "varnek";
constexpr char kFunction[] = "HandleSession()";

// Logs a failed socket call with the library's error code and text for this thread.
void LogSocketFailure(const char* text1, int rc) {
    int code = 0;
    char text[80] = {};
    CSocketGetError(&code, text, static_cast<int>(sizeof text));
    CLogWrite(kModule, kFunction, 1, rc, code, text1, text);
}

void SetErrorReply(TerminalFrame* reply, const char* code) {
    reply->type = kErrorReply;
    reply->length = 2;
    std::memcpy(reply->data, code, 2);
}

// Passes a listed terminal's booking on and turns the outcome into the reply. The answer is
// used only when it is a text of its 52 header characters and at most as many data characters
// as a reply frame carries; anything else is no usable answer, so a BookingWithAnswer gets
// "88" and the terminal sends it again. A Booking passes nothing on, so any answer acknowledges.
void ForwardBooking(const VarnekConfig* config, TerminalFrame* frame, TerminalFrame* reply) {
    BookingRecord request;
    BookingRecord answer;
    std::memset(&request, 0, sizeof request);
    std::memset(&answer, 0, sizeof answer);

    BuildBookingRequest(frame, &g_incomingRecord, &request);
    auto begin = std::chrono::steady_clock::now();
    int result =
        ForwardWithReply(config->BCHGIP, config->BCHGPORT, reinterpret_cast<const char*>(&request),
                         kBookingRecordSize, reinterpret_cast<char*>(&answer),
                         kBookingAnswerReadSize, config->BCHGTOUT);
    CountBookingExchange(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - begin)
                                  .count()));
    if (result != 0) {
        Count(&GatewayCounters::bookingsFailed);
        SetErrorReply(reply, kErrBooking);
        return;
    }
    if (frame->type == kBooking) {
        Count(&GatewayCounters::bookingsForwarded);
        return;
    }

    const char* answerText = reinterpret_cast<const char*>(&answer);
    size_t answerLength = strnlen(answerText, kBookingAnswerReadSize);
    if (answerLength < static_cast<size_t>(kBookingHeaderSize) ||
        answerLength - kBookingHeaderSize > static_cast<size_t>(kFrameMaxData)) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "Fehler: Antwort des Buchungsprogramms ungueltig! IP:%.15s",
                      g_incomingRecord.ip);
        CLogWrite(kModule, kFunction, 1, 0, static_cast<int>(answerLength), text, "");
        Count(&GatewayCounters::bookingsFailed);
        NoteBookingFailure(text, "");
        SetErrorReply(reply, kErrBooking);
        return;
    }
    Count(&GatewayCounters::bookingsForwarded);
    size_t dataLength = answerLength - kBookingHeaderSize;
    reply->type = kDataReply;
    reply->length = static_cast<unsigned char>(dataLength);
    std::memcpy(reply->data, answerText + kBookingHeaderSize, dataLength);
}

// Frames read whole, by their type; a frame not read whole counts as a failed read, whatever its
// type byte says, so that the two add up to the connections. Returns the kind for the
// terminal's own counts.
FrameKind CountFrame(bool whole, unsigned char type) {
    if (!whole) {
        Count(&GatewayCounters::readFailures);
        return kFrameCut;
    }
    switch (type) {
        case kLogOn:
            Count(&GatewayCounters::framesLogOn);
            return kFrameLogOn;
        case kBookingWithAnswer:
            Count(&GatewayCounters::framesBookingAnswer);
            return kFrameBookingAnswer;
        case kBooking:
            Count(&GatewayCounters::framesBooking);
            return kFrameBooking;
        case kDownloadRequest:
            Count(&GatewayCounters::framesDownload);
            return kFrameDownload;
        default:
            Count(&GatewayCounters::framesOther);
            return kFrameOther;
    }
}

// A reply sent, by its kind.
ReplyKind CountReply(const TerminalFrame& reply) {
    if (reply.type == kAckReply) {
        Count(&GatewayCounters::repliesAck);
        return kReplyAck;
    }
    if (reply.type == kDataReply) {
        Count(&GatewayCounters::repliesAnswer);
        return kReplyAnswer;
    }
    if (std::memcmp(reply.data, kErrUnlisted, 2) == 0) {
        Count(&GatewayCounters::replies45);
        return kReply45;
    }
    if (std::memcmp(reply.data, kErrBooking, 2) == 0) {
        Count(&GatewayCounters::replies88);
        return kReply88;
    }
    Count(&GatewayCounters::replies94);
    return kReply94;
}

void Download(const VarnekConfig* config, const TerminalFrame* frame, TerminalFrame* reply) {
    if (config->TERMCHECK == 0)
        return;
    int result = DuvrokDownload(g_incomingRecord.ip, frame->data, frame->data, 1);
    if (result < 1)
        return;
    char text[384];
    std::snprintf(text, sizeof text, "Fehler: DuvrokDownload! IP:%.15s File:%s",
                  g_incomingRecord.ip, frame->data);
    CLogWrite(kModule, kFunction, 1, result, 0, text, "");
    // Only a file missing from the download folder is the terminal's to hear of ("94").
    if (result == kDuvrokNotFound)
        SetErrorReply(reply, kErrDownload);
}

}  // namespace

int HandleSession(const VarnekConfig* config, int clientSocket) {
    TerminalFrame frame;
    TerminalFrame reply;
    std::memset(&frame, 0, sizeof frame);
    std::memset(&reply, 0, sizeof reply);

    // One byte less than the buffer: a frame that declares 254 or 255 data bytes is refused by
    // the read, and the buffer's last byte stays the data text's terminator.
    int readResult = CSocketReadOfLen(clientSocket, reinterpret_cast<char*>(&frame), kFrameReadSize,
                                      kFrameHeaderSize, config->BDETOUT);
    if (readResult != 0)
        LogSocketFailure("Fehler CSocketReadOfLen", readResult);
    const FrameKind kind = CountFrame(readResult == 0, frame.type);

    MessageRecord* incoming = &g_incomingRecord;
    size_t textLength = strnlen(frame.data, kFrameMaxData);
    frame.data[textLength] = '\0';
    incoming->echo = frame.echo;
    incoming->type = frame.type;
    incoming->length = frame.length;
    std::memcpy(incoming->data, frame.data, textLength + 1);
    // The terminal's slot in the counters: its index in the table, -1 while it is unlisted.
    // Looked up before the line is journaled, which it does not change, because an unlisted
    // sender's lines keep a higher floor of free space: a flood from unlisted addresses stops
    // there, and the room below stays for the listed terminals' lines.
    int slot = -1;
    int listed = CheckClient(incoming, &slot);
    // A listed terminal's entries draw on a share of the log that no flood of unlisted
    // addresses can spend.
    if (listed != 0)
        CLogPeerKnown();
    MldLog(config->MSGINDAT, incoming,
           listed != 0 ? SpaceRule::kKeepFloor : SpaceRule::kKeepUnlistedFloor);
    if (listed == 0 && frame.type != kLogOn) {
        char text[80];
        std::snprintf(text, sizeof text, "Fehler CheckClient(): Terminal: %.15s nicht angemeldet!",
                      incoming->ip);
        CLogWrite(kModule, kFunction, 1, 0, 0, text, "");
    }

    reply.echo = frame.echo;
    reply.type = kAckReply;
    reply.length = 0;

    // A frame cut short (the terminal ended before its declared data was in) is answered by
    // the same rules of address as a whole one: whether a terminal is listed, and whether a
    // log-on registers it, depends on its address alone, which a cut frame has as surely as a
    // whole one. What a cut frame asks for is never done: a cut booking forwarded or a cut file
    // name downloaded would be wrong data, and acknowledging them would report a booking or a
    // download that never happened, so a listed terminal is told that it failed.
    const bool whole = readResult == 0;
    switch (frame.type) {
        case kLogOn:
            // A full table leaves the terminal unlisted: acknowledging would tell it otherwise.
            if (listed == 0) {
                if (RegisterTerminal(config->TERMDAT, incoming) == 0)
                    SetErrorReply(&reply, kErrUnlisted);
                else
                    CheckClient(incoming, &slot);  // its log-on is the new entry's first frame
            }
            break;
        case kBookingWithAnswer:
        case kBooking:
            if (listed == 0) {
                SetErrorReply(&reply, kErrUnlisted);
            } else if (!whole) {
                SetErrorReply(&reply, kErrBooking);  // the terminal sends it again
            } else {
                ForwardBooking(config, &frame, &reply);
            }
            break;
        case kDownloadRequest:
            if (listed == 0) {
                SetErrorReply(&reply, kErrUnlisted);
            } else if (!whole) {
                // The one failure a terminal knows for a download request.
                SetErrorReply(&reply, kErrDownload);
            } else {
                Download(config, &frame, &reply);
            }
            break;
        default:
            break;
    }

    int sent = 0;
    int writeResult = CSocketWrite(clientSocket, reinterpret_cast<const char*>(&reply),
                                   kFrameHeaderSize + reply.length, &sent);
    if (writeResult != 0) {
        LogSocketFailure("Fehler CSocketWrite", writeResult);
        NoteTerminalFrame(slot, kind, kReplyNone);
        return 1;
    }
    NoteTerminalFrame(slot, kind, CountReply(reply));

    MessageRecord* outgoing = &g_replyRecord;
    outgoing->echo = reply.echo;
    outgoing->type = reply.type;
    outgoing->length = reply.length;
    std::memcpy(outgoing->data, reply.data, reply.length);
    outgoing->data[reply.length] = '\0';
    std::memcpy(outgoing->deviceType, incoming->deviceType, sizeof outgoing->deviceType);
    std::memcpy(outgoing->ip, incoming->ip, sizeof outgoing->ip);
    MldLog(config->MSGOUTDAT, outgoing,
           slot >= 0 ? SpaceRule::kKeepFloor : SpaceRule::kKeepUnlistedFloor);
    return 1;
}
