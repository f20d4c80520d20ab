// The terminal file split into the lines the registry loads. The rules are LoadTerminalTable's;
// tests/terminals/terminal_file_test.cpp holds the two to the same table on the same files.

#include "terminals/terminal_file.h"

#include <algorithm>
#include <cstring>

namespace {

// The registry reads a line at most 256 characters at a time, its line feed included.
constexpr size_t kChunkLength = 256;
constexpr size_t kIpColumns = 15;
constexpr size_t kFlagColumn = 53;
// The flag of a line without one in column 53; LoadTerminalTable gives the same.
constexpr char kFlagWithoutColumn = '1';

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::vector<TerminalFileLine> SplitTerminalFile(std::string_view contents) {
    std::vector<TerminalFileLine> lines;
    size_t at = 0;
    bool continuesLine = false;
    int loaded = 0;
    while (at < contents.size()) {
        std::string_view rest = contents.substr(at, kChunkLength);
        const size_t feed = rest.find('\n');
        const std::string_view chunk =
            feed == std::string_view::npos ? rest : rest.substr(0, feed + 1);
        at += chunk.size();
        const bool startsLine = !continuesLine;
        continuesLine = chunk.size() == kChunkLength && chunk.back() != '\n';
        if (!startsLine) {
            lines.back().longLine = true;
            continue;
        }
        TerminalFileLine line;
        line.number = static_cast<int>(lines.size()) + 1;
        line.text.assign(chunk);
        if (loaded < kTerminalCapacity) {
            line.loaded = true;
            ++loaded;
            // The first 15 characters, up to a zero byte; zeros behind.
            std::memcpy(line.entry.ip, chunk.data(),
                        strnlen(chunk.data(), std::min(chunk.size(), kIpColumns)));
            line.entry.downloadFlag = kFlagWithoutColumn;
            if (chunk.size() > kFlagColumn) {
                const char c = chunk[kFlagColumn];
                if (c != '\n' && c != '\r' && c != '\0') {
                    line.entry.downloadFlag = c;
                    line.flagColumn = true;
                }
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool IsNormalizedIP(const char* ip) {
    if (strnlen(ip, kIpColumns + 1) != kIpColumns)
        return false;
    for (size_t piece = 0; piece < 4; ++piece) {
        const char* p = ip + piece * 4;
        if (!IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2]))
            return false;
        if ((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0') > 255)
            return false;
        if (piece < 3 && p[3] != '.')
            return false;
    }
    return true;
}
