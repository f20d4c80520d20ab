// The message journal: one fixed-column text line per received or sent terminal message.
// The same line format serves the incoming journal, the outgoing journal and the terminal file.
#pragma once

#include <cstddef>
#include <string>

// One received or sent terminal message, 363 bytes.
struct MessageRecord {
    char deviceType[16];     // "BDE-Terminal"
    char ip[16];             // normalised "%.3u.%.3u.%.3u.%.3u" and a terminator
    char date[7];            // "%y%m%d" (filled by MldLog)
    char time[7];            // "%H%M%S" (filled by MldLog)
    unsigned char echo;      // byte 0 of the frame
    unsigned char type;      // byte 1 of the frame
    unsigned char length;    // byte 2 of the frame
    char lengthText[5];      // "%.4u" of length; bookings only
    char bookingHeader[52];  // header of the booking record built for a booking
    char data[257];          // the frame's data as zero-terminated text
};
static_assert(sizeof(MessageRecord) == 363);
static_assert(offsetof(MessageRecord, ip) == 16);
static_assert(offsetof(MessageRecord, date) == 32);
static_assert(offsetof(MessageRecord, time) == 39);
static_assert(offsetof(MessageRecord, echo) == 46);
static_assert(offsetof(MessageRecord, type) == 47);
static_assert(offsetof(MessageRecord, length) == 48);
static_assert(offsetof(MessageRecord, lengthText) == 49);
static_assert(offsetof(MessageRecord, bookingHeader) == 54);
static_assert(offsetof(MessageRecord, data) == 106);

// The journal line of `record`, without the line feed (pure; the record's date and time as
// they stand).
std::string FormatJournalLine(const MessageRecord& record);

// Whether a line keeps the floor of free space on its volume (docs/journal.md): every journal
// line does; a terminal file's line, at most one per registered terminal, is always written.
enum class SpaceRule { kKeepFloor, kAlways };

// Stamps `record` with the local date and time and appends its line to the file at `path`
// (through kernel::MapPath), opened for this one line. Returns 1 when the line was appended
// and the file closed, 0 after any failure (logged under "MldLog()") and for a line that the
// floor of free space kept out (counted as lost). Main thread only.
int MldLog(const char* path, MessageRecord* record, SpaceRule rule = SpaceRule::kKeepFloor);
