// The journal line, both ways: MessageRecord written as one fixed-column text line
// (FormatJournalLine, for the gateway's journals and the terminal file) and a line read back
// into its fields (DecodeJournalLine, for the tools that show them to people).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
// they stand). Its columns: 0 the IP and 15 the device type, each padded to 15; 30 the date
// yymmdd; 36 the time HHMMSS; 42 the echo "%.3u"; 45 the type "%#x" (1, 3 or 4 columns); then
// the length "%.3u" and the data, every control byte written as '?'.
std::string FormatJournalLine(const MessageRecord& record);

// The fields of one journal line. Texts are as they stand in the line: `ip` and `deviceType`
// without the blanks that pad them to 15 columns, `data` every byte from column 52 (or where the
// narrow type column puts it) to the line's end.
struct JournalLine {
    std::string ip;
    std::string deviceType;
    std::string date;  // yymmdd
    std::string time;  // HHMMSS
    unsigned echo = 0;
    unsigned type = 0;
    unsigned length = 0;
    std::string data;
};

enum class JournalLineError {
    kNone,
    kTooShort,   // the line ends before its length column
    kBadDate,    // columns 30-35 are not six digits
    kBadTime,    // columns 36-41 are not six digits
    kBadEcho,    // columns 42-44 are not a number 000-255
    kBadType,    // no "0", "0xN" or "0xNN" (lower-case hex, no leading zero) at column 45
    kBadLength,  // the three columns after the type are not a number 000-255
};

// A sentence for the error, e.g. "the date columns are not six digits".
const char* JournalLineErrorText(JournalLineError error);

// Decodes `line` (without its line feed; one carriage return at its end, the line end of a file
// written in text mode, is dropped). Pure; any thread.
//
// The type column is "%#x": 0 takes one column, 0x1-0xF three and 0x10-0xFF four, and the
// later columns follow it. A three-column type followed by a length whose first digit could be
// the type's second hex digit reads two ways; the reading whose length is nearest to the
// number of data bytes is taken (the gateway's lines carry as many data bytes as their length
// says, or fewer when a frame came cut), the four-column one when both are as near.
JournalLineError DecodeJournalLine(std::string_view line, JournalLine* out);
