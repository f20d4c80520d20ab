// The booking forwarder: a booking becomes a BookingRecord and goes to the booking program
// over a connection of its own.
#pragma once

#include <cstddef>

#include "connections/frame.h"
#include "journal/journal.h"

inline constexpr int kBookingHeaderSize = 52;
inline constexpr int kBookingRecordSize = 309;

// The record sent to the booking program, and the buffer its answer is read into.
struct BookingRecord {
    char header[kBookingHeaderSize];  // '0'*20, ip (15), '0'*12, kind, length "%.4u"
    char data[kBookingRecordSize - kBookingHeaderSize];
};
static_assert(sizeof(BookingRecord) == 309);
static_assert(offsetof(BookingRecord, data) == 52);
inline constexpr int kBookingIpOffset = 20;
inline constexpr int kBookingKindOffset = 47;
inline constexpr int kBookingLengthOffset = 48;
// The size handed to the answer read: the record less its last byte, so that the answer is
// always a terminated text. An answer that declares more than 256 data characters fails the read.
inline constexpr int kBookingAnswerReadSize = kBookingRecordSize - 1;

// Builds the request for the booking frame `frame` of the terminal in `incoming` (pure apart
// from the two record fields it fills: lengthText and bookingHeader). `request` must be
// zero-filled. The frame's data text is changed at position 25 for a 'Z' booking.
void BuildBookingRequest(TerminalFrame* frame, MessageRecord* incoming, BookingRecord* request);

// Opens a connection to ip:port, sends `requestLength` bytes of `request`, reads the answer
// into `answer` (unless it is null) and closes the connection. 0 when sent and (if asked)
// answered; otherwise the nonzero result of the first socket call that failed. Failures are
// logged under "ForwardWithReply()". `timeout` bounds the connect and the read.
int ForwardWithReply(const char* ip, int port, const char* request, int requestLength,
                     char* answer, int answerSize, int timeout);
