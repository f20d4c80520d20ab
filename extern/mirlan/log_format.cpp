#include "extern/mirlan/log_format.h"

#include <cstdio>

namespace mirlan::detail {

// Texts may hold anything a terminal sent; escaping keeps an entry on one line and its nine
// fields split by tabs. A backslash stays as it is, so that a Windows path reads as it was
// written; only where it would begin an escape ("\x") is it written as one itself. Bytes from
// 0x80 up (the German letters of the messages) stay as they are.
void AppendEscaped(std::string& out, const char* text) {
    if (text == nullptr)
        return;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool beginsEscape = c == '\\' && p[1] == 'x';
        if (c < 0x20 || c == 0x7F || beginsEscape) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
}

void AppendStamp(std::string& out, const std::tm& tm, int ms) {
    char stamp[96];  // room for any int in every field, so nothing is ever cut
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    out += stamp;
}

std::string FormatEntry(const std::tm& local, int ms, long long threadId, const char* module,
                        const char* function, int level, int rc, int code, const char* text1,
                        const char* text2) {
    std::string line;
    line.reserve(160);
    AppendStamp(line, local, ms);
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "\t%lld\t%d\t", threadId, level);
    line += numbers;
    AppendEscaped(line, module);
    line += '\t';
    AppendEscaped(line, function);
    std::snprintf(numbers, sizeof numbers, "\t%d\t%d\t", rc, code);
    line += numbers;
    AppendEscaped(line, text1);
    line += '\t';
    AppendEscaped(line, text2);
    line += '\n';
    return line;
}

}  // namespace mirlan::detail
