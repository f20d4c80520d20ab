// The forms of the file commands' output, shared so that every command shows a byte the same way.
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/common/toolkit.h"
#include "tools/varnekctl/commands.h"

namespace varnekctl {

int Usage(const std::string& problem) {
    std::fprintf(stderr, "varnekctl: %s\nTry 'varnekctl --help'.\n", problem.c_str());
    return kExitUsage;
}

std::string Escaped(std::string_view bytes) {
    return toolkit::Escape(bytes);
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    // The escaped text is printable ASCII; of it only the quote and the backslash need JSON's
    // own escape.
    for (char c : Escaped(text)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvField(std::string_view text) {
    const std::string escaped = Escaped(text);
    if (escaped.find_first_of(",\"") == std::string::npos &&
        (escaped.empty() || (escaped.front() != ' ' && escaped.back() != ' ')))
        return escaped;
    std::string out = "\"";
    for (char c : escaped) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string DateText(std::string_view d) {
    if (d.size() != 6)
        return std::string(d);
    const int year = (d[0] - '0') * 10 + (d[1] - '0');
    std::string text = year < 69 ? "20" : "19";
    text.append(d.substr(0, 2))
        .append("-")
        .append(d.substr(2, 2))
        .append("-")
        .append(d.substr(4, 2));
    return text;
}

std::string TimeText(std::string_view t) {
    if (t.size() != 6)
        return std::string(t);
    std::string text(t.substr(0, 2));
    text.append(":").append(t.substr(2, 2)).append(":").append(t.substr(4, 2));
    return text;
}

}  // namespace varnekctl
