// The forms of the file commands' output, shared so that every command shows a byte the same way.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "tools/common/toolkit.h"
#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/platform.h"

namespace varnekctl {

int Usage(const std::string& problem) {
    std::fprintf(stderr, "varnekctl: %s\nTry 'varnekctl --help'.\n", problem.c_str());
    return kExitUsage;
}

std::string Escaped(std::string_view bytes) {
    return toolkit::Escape(bytes);
}

namespace {

// Printable ASCII in double quotes, as a JSON string: of it only the quote and the backslash
// need JSON's own escape.
std::string JsonQuoted(std::string_view printable) {
    std::string out = "\"";
    for (char c : printable) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string JsonString(std::string_view text) {
    return JsonQuoted(Escaped(text));
}

std::string PathText(std::string_view path) {
    std::string out;
    for (size_t from = 0;;) {
        size_t slash = path.find('\\', from);
        out += Escaped(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
        if (slash == std::string_view::npos)
            return out;
        out += '\\';
        from = slash + 1;
    }
}

std::string JsonPath(std::string_view path) {
    return JsonQuoted(PathText(path));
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

std::string UtcText(int64_t seconds) {
    if (seconds <= 0)
        return {};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc = UtcFields(t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace varnekctl
