// MapPath: the one place where a path written for the service's original platform becomes a
// path on this host. And the end of a text line here.
#include <cstdlib>
#include <string>

#include "extern/kernel/kernel.h"

namespace kernel {
namespace {

// Where the drive letters of the original platform live when VARNEK_DRIVES is not set:
// beside the service's other state under /var/lib.
constexpr const char* kDefaultDrives = "/var/lib/varnek/drives";

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string MapPath(std::string_view path) {
    std::string out;
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') {
        const char* drives = std::getenv("VARNEK_DRIVES");
        out = (drives != nullptr && *drives != '\0') ? drives : kDefaultDrives;
        while (!out.empty() && out.back() == '/')
            out.pop_back();
        // Drive letters are case-blind on the original platform; one folder per drive here.
        char letter = path[0];
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
        out += '/';
        out += letter;
        std::string_view rest = path.substr(2);
        // "D:x" (relative to the drive's current folder there) is taken from the drive's root.
        if (!rest.empty() && rest[0] != '\\' && rest[0] != '/')
            out += '/';
        out.append(rest);
    } else {
        out.assign(path);
    }
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

std::string_view TextLineEnd() {
    return "\n";
}

}  // namespace kernel
