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

// The service log's rule (its entries name the same paths): a control byte, and a backslash
// that begins "\x", as \xNN, so that the escape cannot be misread; every other byte as it is.
std::string PathText(std::string_view path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const bool beginsEscape = c == '\\' && i + 1 < path.size() && path[i + 1] == 'x';
        if (c < 0x20 || c == 0x7F || beginsEscape) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// JSON is UTF-8, and a path's bytes are in a code page the reader of the JSON does not know: a
// byte outside printable ASCII as \xNN, the backslash of a Windows path as it is.
std::string JsonPath(std::string_view path) {
    std::string printable;
    for (size_t from = 0;;) {
        size_t slash = path.find('\\', from);
        printable +=
            Escaped(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
        if (slash == std::string_view::npos)
            return JsonQuoted(printable);
        printable += '\\';
        from = slash + 1;
    }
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
