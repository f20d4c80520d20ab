#include "extern/duvrok/names.h"

#include <cstring>

namespace duvrok_detail {
namespace {

// A name from a terminal frame holds at most 253 characters; the padded names of the service
// are 8. Anything longer than this is refused without looking further.
constexpr size_t kMaxRawLength = 1024;
constexpr size_t kMaxWordLength = 32;

std::string TrimTrailingBlanks(const char* raw, size_t limit, bool* tooLong) {
    size_t length = strnlen(raw, limit + 1);
    *tooLong = length > limit;
    while (length > 0 && raw[length - 1] == ' ')
        --length;
    return std::string(raw, length);
}

bool IsPrintableNonBlank(unsigned char c) {
    return c > 0x20 && c < 0x7F;
}

bool SameLetters(const std::string& text, size_t length, const char* word) {
    if (length != std::strlen(word))
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    return true;
}

// A device number after "COM" or "LPT": a digit, or a superscript one, two or three.
bool IsDeviceDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || c == 0xB9 || c == 0xB2 || c == 0xB3;
}

}  // namespace

bool NotAWindowsFileName(const std::string& name) {
    if (name.empty() || name.back() == '.')
        return true;
    if (name.find_first_of(":*?\"<>|") != std::string::npos)
        return true;
    size_t base = name.find('.');
    if (base == std::string::npos)
        base = name.size();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (SameLetters(name, base, device))
            return true;
    }
    return base == 4 && (SameLetters(name, 3, "COM") || SameLetters(name, 3, "LPT")) &&
           IsDeviceDigit(static_cast<unsigned char>(name[3]));
}

bool CleanFileName(const char* raw, std::string* clean) {
    if (raw == nullptr)
        return false;
    bool tooLong = false;
    std::string name = TrimTrailingBlanks(raw, kMaxRawLength, &tooLong);
    if (tooLong || name.empty() || name.size() > kMaxNameLength)
        return false;
    if (name == "." || name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name) {
        // Bytes above 0x7F are let through: a terminal's character set may use them, and they
        // cannot lead out of the folder.
        if (c == '/' || c == '\\' || c <= 0x20 || c == 0x7F)
            return false;
    }
    *clean = std::move(name);
    return true;
}

bool ParseTerminalIP(const char* text, uint32_t* address) {
    if (text == nullptr)
        return false;
    // "255.255.255.255" is the longest form, 15 characters.
    size_t length = strnlen(text, 16);
    if (length > 15)
        return false;
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= length || text[pos] != '.')
                return false;
            ++pos;
        }
        unsigned number = 0;
        size_t digits = 0;
        while (pos < length && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            number = number * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || number > 255)
            return false;
        value = (value << 8) | number;
    }
    if (pos != length)
        return false;
    *address = value;
    return true;
}

bool CleanWord(const char* raw, std::string* clean) {
    if (raw == nullptr)
        return false;
    bool tooLong = false;
    std::string word = TrimTrailingBlanks(raw, kMaxRawLength, &tooLong);
    if (tooLong || word.empty() || word.size() > kMaxWordLength)
        return false;
    for (unsigned char c : word) {
        if (!IsPrintableNonBlank(c))
            return false;
    }
    *clean = std::move(word);
    return true;
}

}  // namespace duvrok_detail
