// The journal line written from a record and read back: the fixed columns, then the type
// column, whose width follows its value ("%#x"), and the length and data behind it.

#include "journal/journal_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Length of a text field that bad input may have left without its terminator: never looks
// past the field's own bytes.
int FieldLength(const char* field, size_t width) {
    return static_cast<int>(strnlen(field, width));
}

// One journal line per message: a line break inside the terminal's data would split the
// record in two, and in the terminal file the second half would be read back as a line of its
// own, whose first 15 characters the sender chose. The other control bytes (escape sequences,
// backspace, bell) would reach an operator's screen through cat or tail. So every byte below
// 0x20, and 0x7F, is written as '?'; bytes from 0x80 up stay (umlauts of booking texts).
void MaskControlBytes(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            text[i] = '?';
    }
}

constexpr size_t kIpColumn = 0;
constexpr size_t kDeviceColumn = 15;
constexpr size_t kDateColumn = 30;
constexpr size_t kTimeColumn = 36;
constexpr size_t kEchoColumn = 42;
constexpr size_t kTypeColumn = 45;
constexpr size_t kTextWidth = 15;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view text) {
    for (char c : text) {
        if (!IsDigit(c))
            return false;
    }
    return true;
}

int HexDigit(char c) {
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Three decimal digits 000-255 at `at`; -1 when there are none.
int Number3(std::string_view line, size_t at) {
    if (line.size() < at + 3 || !AllDigits(line.substr(at, 3)))
        return -1;
    const int value = (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
    return value <= 255 ? value : -1;
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// One way of reading the type column and what follows it.
struct Reading {
    unsigned type = 0;
    size_t lengthColumn = 0;
    int length = -1;
};

// How far a reading's length lies from the data it leaves: exact first, then lengths above the
// data (a cut frame), then lengths below it.
size_t Distance(const Reading& r, size_t lineSize) {
    const size_t data = lineSize - (r.lengthColumn + 3);
    const size_t length = static_cast<size_t>(r.length);
    return length >= data ? length - data : 1000 + (data - length);
}

}  // namespace

std::string FormatJournalLine(const MessageRecord& record) {
    // The fixed columns: at most 16 + 16 + 7 + 7 characters of the text fields (when none is
    // terminated) and 3 + 4 + 3 for the numbers.
    char fixed[64];
    int written =
        std::snprintf(fixed, sizeof fixed, "%-15.*s%-15.*s%.*s%.*s%.3u%#x%.3u",
                      FieldLength(record.ip, sizeof record.ip), record.ip,
                      FieldLength(record.deviceType, sizeof record.deviceType), record.deviceType,
                      FieldLength(record.date, sizeof record.date), record.date,
                      FieldLength(record.time, sizeof record.time), record.time,
                      static_cast<unsigned>(record.echo), static_cast<unsigned>(record.type),
                      static_cast<unsigned>(record.length));
    if (written < 0)
        written = 0;
    std::string line(fixed, std::min(static_cast<size_t>(written), sizeof fixed - 1));
    const size_t dataStart = line.size();
    line.append(record.data, static_cast<size_t>(FieldLength(record.data, sizeof record.data)));
    MaskControlBytes(line.data() + dataStart, line.size() - dataStart);
    return line;
}

const char* JournalLineErrorText(JournalLineError error) {
    switch (error) {
        case JournalLineError::kNone:
            return "no error";
        case JournalLineError::kTooShort:
            return "the line is too short for a journal line";
        case JournalLineError::kBadDate:
            return "the date columns are not six digits";
        case JournalLineError::kBadTime:
            return "the time columns are not six digits";
        case JournalLineError::kBadEcho:
            return "the echo columns are not a number from 000 to 255";
        case JournalLineError::kBadType:
            return "the type column is not 0x followed by a hexadecimal number";
        case JournalLineError::kBadLength:
            return "the length columns are not a number from 000 to 255";
    }
    return "unknown error";
}

JournalLineError DecodeJournalLine(std::string_view line, JournalLine* out) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The shortest line: a type of one column and a length, no data.
    if (line.size() < kTypeColumn + 1 + 3)
        return JournalLineError::kTooShort;
    if (!AllDigits(line.substr(kDateColumn, 6)))
        return JournalLineError::kBadDate;
    if (!AllDigits(line.substr(kTimeColumn, 6)))
        return JournalLineError::kBadTime;
    const int echo = Number3(line, kEchoColumn);
    if (echo < 0)
        return JournalLineError::kBadEcho;

    Reading readings[2];
    int count = 0;
    if (line[kTypeColumn] == '0' && IsDigit(line[kTypeColumn + 1])) {
        readings[count++] = Reading{0, kTypeColumn + 1, Number3(line, kTypeColumn + 1)};
    } else if (line[kTypeColumn] == '0' && line[kTypeColumn + 1] == 'x') {
        // "%#x" writes no leading zero: the first hex digit is 1-f.
        const int high = HexDigit(line[kTypeColumn + 2]);
        if (high < 1)
            return JournalLineError::kBadType;
        const int low = line.size() > kTypeColumn + 3 ? HexDigit(line[kTypeColumn + 3]) : -1;
        if (low >= 0) {
            readings[count++] = Reading{static_cast<unsigned>(high * 16 + low), kTypeColumn + 4,
                                        Number3(line, kTypeColumn + 4)};
        }
        readings[count++] =
            Reading{static_cast<unsigned>(high), kTypeColumn + 3, Number3(line, kTypeColumn + 3)};
    } else {
        return JournalLineError::kBadType;
    }

    const Reading* best = nullptr;
    for (int i = 0; i < count; ++i) {
        const Reading& r = readings[i];
        if (r.length < 0)
            continue;
        if (best == nullptr || Distance(r, line.size()) < Distance(*best, line.size()))
            best = &r;
    }
    if (best == nullptr)
        return JournalLineError::kBadLength;

    out->ip.assign(TrimRight(line.substr(kIpColumn, kTextWidth)));
    out->deviceType.assign(TrimRight(line.substr(kDeviceColumn, kTextWidth)));
    out->date.assign(line.substr(kDateColumn, 6));
    out->time.assign(line.substr(kTimeColumn, 6));
    out->echo = static_cast<unsigned>(echo);
    out->type = best->type;
    out->length = static_cast<unsigned>(best->length);
    out->data.assign(line.substr(best->lengthColumn + 3));
    return JournalLineError::kNone;
}
