// Reading a journal line back into its fields: the inverse of FormatJournalLine, for the tools
// that show journals and the terminal file to people.
#pragma once

#include <string>
#include <string_view>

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
