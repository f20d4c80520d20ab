#include "connections/forwarder.h"

#include <cstdio>
#include <cstring>

#include "counters/counters.h"
#include "extern/mirlan/mirlan.h"

namespace {

constexpr char kModule[] = "varnek";
constexpr char kFunction[] = "ForwardWithReply()";

// The booking program's answer header ends in four decimal digits that count the data.
constexpr int kAnswerLengthWidth = 4;

// The position whose character a 'Z' booking turns into a space, and the prefix that replaces
// the first two characters of its text.
constexpr size_t kZSpacePosition = 25;
constexpr char kZPrefix[] = "21 ";

// Logs a failed socket call with the library's error code and text for this thread. A failure
// of the exchange itself (not of the close after it) is also the booking program's last failure
// that the counters show.
void LogSocketFailure(const char* text1, int rc, bool exchangeFailed = true) {
    int code = 0;
    char text[80] = {};
    CSocketGetError(&code, text, static_cast<int>(sizeof text));
    CLogWrite(kModule, kFunction, 1, rc, code, text1, text);
    if (exchangeFailed)
        NoteBookingFailure(text1, text);
}

}  // namespace

void BuildBookingRequest(TerminalFrame* frame, MessageRecord* incoming, BookingRecord* request) {
    char* header = incoming->bookingHeader;
    std::memset(header, '0', sizeof incoming->bookingHeader);
    std::snprintf(incoming->lengthText, sizeof incoming->lengthText, "%.4u",
                  static_cast<unsigned>(frame->length));
    std::memcpy(header + kBookingIpOffset, incoming->ip, 15);
    std::memcpy(header + kBookingLengthOffset, incoming->lengthText, 4);

    // The data text ends at its first zero, and never runs past the data a frame can carry:
    // the frame buffer keeps its last byte for the terminator.
    char* text = frame->data;
    size_t textLength = strnlen(text, kFrameMaxData);
    text[textLength] = '\0';

    char* requestData = request->data;
    if (textLength > 2 && text[2] == 'N') {
        if (textLength >= kZSpacePosition) {
            text[kZSpacePosition] = ' ';
            if (textLength == kZSpacePosition) {
                ++textLength;
                text[textLength] = '\0';
            }
        }
        // At most 3 + 252 characters and a zero: the 257-byte data area always holds them.
        std::memcpy(requestData, kZPrefix, 3);
        std::memcpy(requestData + 3, text + 2, textLength - 2 + 1);
        header[kBookingKindOffset] = 'Z';
    } else {
        std::memcpy(requestData, text, textLength + 1);
        header[kBookingKindOffset] = 'B';
    }
    std::memcpy(request->header, header, kBookingHeaderSize);
}

int ForwardWithReply(const char* ip, int port, const char* request, int requestLength, char* answer,
                     int answerSize, int timeout) {
    int socket = -1;
    int result = CSocketClientOpen(&socket, ip, port, timeout);
    if (result != 0) {
        LogSocketFailure("Fehler: CSocketClientOpen", result);
        return result;
    }

    int sent = 0;
    result = CSocketWrite(socket, request, requestLength, &sent);
    if (result != 0) {
        LogSocketFailure("Fehler: CSocketWrite", result);
    } else if (answer != nullptr) {
        result = CSocketReadVarLen(socket, answer, answerSize, kBookingHeaderSize,
                                   kAnswerLengthWidth, timeout);
        if (result != 0)
            LogSocketFailure("Fehler CSocketReadVarLen", result);
    }

    int closeResult = CSocketClose(socket);
    if (closeResult != 0) {
        LogSocketFailure("Fehler CSocketClose", closeResult, false);
    } else {
        CLogWrite(kModule, kFunction, 1000, 0, 0,
                  "Socket zum Remote-Rechner erfolgreich geschlossen", "");
    }
    return result;
}
