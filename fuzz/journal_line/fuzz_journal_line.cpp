// DecodeJournalLine on any line: no crash and no read beyond it; a decoded line's fields lie in
// their columns' ranges and its data is the line's tail; and a line of printable characters that
// decodes is written back byte for byte by FormatJournalLine from the fields it decoded into.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "journal/journal.h"
#include "journal/journal_line.h"

namespace {

bool Digits(const std::string& text) {
    if (text.size() != 6)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool Printable(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size: a read past the line is a heap overflow.
    auto bytes = std::make_unique<char[]>(size == 0 ? 1 : size);
    std::memcpy(bytes.get(), data, size);
    const std::string_view line(bytes.get(), size);

    JournalLine d;
    if (DecodeJournalLine(line, &d) != JournalLineError::kNone)
        return 0;
    if (d.ip.size() > 15 || d.deviceType.size() > 15 || !Digits(d.date) || !Digits(d.time) ||
        d.echo > 255 || d.type > 255 || d.length > 255)
        __builtin_trap();
    std::string_view body = line;
    if (!body.empty() && body.back() == '\r')
        body.remove_suffix(1);
    if (body.size() < d.data.size() || body.substr(body.size() - d.data.size()) != d.data)
        __builtin_trap();

    // Fields of printable characters fit a record as they are; the data field holds 256.
    if (!Printable(body) || d.data.size() > 256 || d.ip.find(' ') != std::string::npos ||
        d.deviceType.find(' ') != std::string::npos)
        return 0;
    MessageRecord r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ip, d.ip.data(), d.ip.size());
    std::memcpy(r.deviceType, d.deviceType.data(), d.deviceType.size());
    std::memcpy(r.date, d.date.data(), 6);
    std::memcpy(r.time, d.time.data(), 6);
    r.echo = static_cast<unsigned char>(d.echo);
    r.type = static_cast<unsigned char>(d.type);
    r.length = static_cast<unsigned char>(d.length);
    std::memcpy(r.data, d.data.data(), d.data.size());
    if (FormatJournalLine(r) != body)
        __builtin_trap();
    return 0;
}
