// The frame between terminal and service, in both directions: echo, type, length, data.
#pragma once

#include <cstddef>

// Frame buffer: the 3 header bytes and room for 254 data bytes. The data is handled as text
// that needs a terminating zero, so a frame carries at most 253 data bytes.
inline constexpr int kFrameHeaderSize = 3;
inline constexpr int kFrameBufferSize = 257;
inline constexpr int kFrameMaxData = 253;
// The size handed to the frame read: the buffer less its last byte, so that a frame declaring
// 254 or 255 data bytes is refused by the read and the data text always keeps its terminator.
inline constexpr int kFrameReadSize = kFrameHeaderSize + kFrameMaxData;

struct TerminalFrame {
    unsigned char echo;    // opaque; copied unchanged into byte 0 of the reply
    unsigned char type;    // message type
    unsigned char length;  // number of data bytes that follow
    char data[kFrameBufferSize - kFrameHeaderSize];
};
static_assert(sizeof(TerminalFrame) == kFrameBufferSize);
static_assert(offsetof(TerminalFrame, type) == 1);
static_assert(offsetof(TerminalFrame, length) == 2);
static_assert(offsetof(TerminalFrame, data) == 3);

// Message types.
inline constexpr unsigned char kLogOn = 0x80;
inline constexpr unsigned char kBookingWithAnswer = 0x81;
inline constexpr unsigned char kBooking = 0x82;
inline constexpr unsigned char kDownloadRequest = 0x83;
inline constexpr unsigned char kErrorReply = 0x84;
inline constexpr unsigned char kAckReply = 0x85;
inline constexpr unsigned char kDataReply = 0x86;

// Error codes of an ErrorReply.
inline constexpr char kErrUnlisted[] = "45";
inline constexpr char kErrBooking[] = "88";
inline constexpr char kErrDownload[] = "94";
