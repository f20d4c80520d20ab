// The gateway's start-up checks of its settings and the rules that fill them, and the look at a
// parameter file's line ends, shared with varnekctl check.
#include "config/startup.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"

namespace {

const ParamDescriptor* Find(const ParamDescriptor* table, const char* key, int* index) {
    for (int i = 0; i < kVarnekParamCount; ++i) {
        if (std::strcmp(table[i].paramToken, key) == 0) {
            *index = i;
            return &table[i];
        }
    }
    *index = -1;
    return nullptr;
}

int LineOf(const ParamDescriptor* table, const char* key) {
    int index = -1;
    Find(table, key, &index);
    return index >= 0 ? KeyIniFoundOnLine(index) : 0;
}

// A value as it is written, in the file's code page, but a control byte, and a backslash that
// begins "\x", as \xNN, as the service log writes them: a value in a sentence stays one line.
std::string Shown(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool beginsEscape = c == '\\' && p[1] == 'x';
        if (c >= 0x20 && c != 0x7F && !beginsEscape) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Where a file of the setting would be: its folder, as the gateway maps it. Empty when the
// path names no file at all.
enum class Place { kGood, kEmpty, kNoFolder, kIsFolder };

// The folder that holds `mapped`, a mapped path, as the system names it: the root keeps its
// separator, a bare name is in the working folder.
std::string FolderOf(const std::string& mapped) {
    const size_t slash = mapped.find_last_of("/\\");
    if (slash == std::string::npos)
        return mapped.size() >= 2 && mapped[1] == ':' ? mapped.substr(0, 2) : ".";
    std::string folder = mapped.substr(0, slash);
    if (folder.empty() || folder.back() == ':')
        folder += mapped[slash];
    return folder;
}

Place LookAt(const char* path, std::string* folder) {
    if (path[0] == '\0')
        return Place::kEmpty;
    if (kernel::IsFolder(path))
        return Place::kIsFolder;
    // The folder is named as mapped already, which mapping again leaves as it is.
    *folder = FolderOf(kernel::MapPath(path));
    return kernel::IsFolder(folder->c_str()) ? Place::kGood : Place::kNoFolder;
}

// The reader's characters (config/keyini.cpp): whitespace, and the delimiters that are tokens
// of their own.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDelimiter(char c) {
    return c == '=' || c == '[' || c == ']';
}

// The key of the table that a line swallowed by a comment begins with, in the form "KEY =";
// null when it begins otherwise.
const char* KeyAtStart(std::string_view text, const ParamDescriptor* table, int count) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    size_t end = at;
    while (end < text.size() && !IsSpace(text[end]) && !IsDelimiter(text[end]))
        ++end;
    const std::string_view word = text.substr(at, end - at);
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t'))
        ++end;
    if (word.empty() || end >= text.size() || text[end] != '=')
        return nullptr;
    for (int i = 0; i < count; ++i) {
        if (table[i].paramToken != nullptr && word == table[i].paramToken)
            return table[i].paramToken;
    }
    return nullptr;
}

}  // namespace

LineEndLook LookAtLineEnds(const char* path, const ParamDescriptor* table, int count) {
    LineEndLook look;
    const kernel::FileHandle file = kernel::OpenFileRead(path);
    if (file == kernel::kInvalidFile)
        return look;
    // The reader's states between and inside tokens; a word that begins with '/' is a comment
    // when its second character is '*' or '/'.
    enum class At { kSpace, kSlash, kWord, kBlock, kLineComment };
    At at = At::kSpace;
    int line = 1;
    char previous = '\0';
    int commentLine = 0;
    bool swallowing = false;    // inside a line comment, on a line after the one it began on
    std::string swallowedText;  // the start of that line, enough to hold "KEY ="
    auto endSwallowedLine = [&](int number) {
        if (swallowing) {
            if (const char* key = KeyAtStart(swallowedText, table, count))
                look.swallowed.push_back(SwallowedKey{key, number, commentLine});
        }
        swallowedText.clear();
    };
    char buffer[4096];
    for (;;) {
        const long n = kernel::ReadFile(file, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n' && previous != '\r')
                look.lfWithoutCr = true;
            switch (at) {
                case At::kSpace:
                    at = c == '/'                       ? At::kSlash
                         : IsSpace(c) || IsDelimiter(c) ? At::kSpace
                                                        : At::kWord;
                    break;
                case At::kSlash:
                    if (c == '*') {
                        at = At::kBlock;
                        previous = '\0';  // the opening '*' does not close
                        continue;
                    }
                    if (c == '/') {
                        at = At::kLineComment;
                        commentLine = line;
                        swallowing = false;
                        swallowedText.clear();
                        previous = '\0';
                        continue;
                    }
                    at = IsSpace(c) || IsDelimiter(c) ? At::kSpace : At::kWord;
                    break;
                case At::kWord:
                    if (IsSpace(c) || IsDelimiter(c))
                        at = At::kSpace;
                    break;
                case At::kBlock:
                    if (previous == '*' && c == '/') {
                        at = At::kSpace;
                        previous = '\0';
                        continue;
                    }
                    break;
                case At::kLineComment:
                    if (previous == '\r' && c == '\n') {
                        endSwallowedLine(line);
                        swallowing = false;
                        at = At::kSpace;
                    } else if (c == '\n') {
                        endSwallowedLine(line);
                        swallowing = true;
                        look.commentRunsOn = true;
                    } else if (swallowing && swallowedText.size() < kKeyIniWordMax + 2) {
                        swallowedText += c;
                    }
                    break;
            }
            if (c == '\n')
                ++line;
            previous = c;
        }
    }
    if (at == At::kLineComment)
        endSwallowedLine(line);
    kernel::CloseFile(file);
    return look;
}

std::string LineEndAdvice(const char* path) {
    return std::string(
               "the file has LF line ends without CR: a // comment ends only at CR LF "
               "and would run on over the lines after it, unread; write the file with "
               "CR LF line ends: sed -i 's/$/\\r/' ") +
           path + " (or unix2dos " + path + ")";
}

std::vector<const char*> ApplySettingRules(VarnekConfig* config) {
    std::vector<const char*> filled;
    if (config->MAXLOGSIZE < 1) {
        config->MAXLOGSIZE = kDefaultMaxLogSize;
        filled.push_back("MAXLOGSIZE");
    }
    return filled;
}

std::string RuleLogText(const char* key, const VarnekConfig& config) {
    if (std::strcmp(key, "MAXLOGSIZE") != 0)
        return {};
    return "Fehler: MAXLOGSIZE fehlt oder ungueltig (1 bis 10000)! Es gilt: " +
           std::to_string(config.MAXLOGSIZE) + " KB";
}

std::string RuleText(const char* key) {
    if (std::strcmp(key, "MAXLOGSIZE") != 0)
        return {};
    return "missing or not taken: the default " + std::to_string(kDefaultMaxLogSize) +
           " KB applies, and the gateway's log says so at start";
}

std::vector<StartupProblem> StartupProblems(const ParamDescriptor* table,
                                            const VarnekConfig& config, bool copied) {
    std::vector<StartupProblem> problems;
    auto refuse = [&](const char* key, StartRefusal refusal, std::string logText,
                      std::string text) {
        problems.push_back(
            StartupProblem{key, LineOf(table, key), refusal, std::move(logText), std::move(text)});
    };

    std::string folder;
    switch (LookAt(config.LOGDATEI, &folder)) {
        case Place::kGood:
            break;
        case Place::kEmpty:
            refuse("LOGDATEI", StartRefusal::kLog, "",
                   "LOGDATEI is empty: the gateway cannot open its log");
            break;
        case Place::kNoFolder:
            refuse("LOGDATEI", StartRefusal::kLog, "",
                   "LOGDATEI " + Shown(config.LOGDATEI) + ": the folder " + Shown(folder.c_str()) +
                       " does not exist: the gateway cannot open its log");
            break;
        case Place::kIsFolder:
            refuse("LOGDATEI", StartRefusal::kLog, "",
                   "LOGDATEI " + Shown(config.LOGDATEI) +
                       " is a folder: the gateway cannot open its log");
            break;
    }

    // BCHGIP admits 20 characters but its field holds 15: a cut address would send bookings to
    // another host, so CopySettings leaves the field empty and the value is refused.
    int index = -1;
    const ParamDescriptor* bookingIp = Find(table, "BCHGIP", &index);
    if (!copied) {
        const size_t n = strnlen(bookingIp->value.text, sizeof bookingIp->value.text);
        refuse("BCHGIP", StartRefusal::kSetting,
               "Fehler: BCHGIP zu lang: " + std::string(bookingIp->value.text),
               "BCHGIP " + Shown(bookingIp->value.text) + " has " + std::to_string(n) +
                   " characters, the gateway takes at most " +
                   std::to_string(sizeof config.BCHGIP - 1));
    } else if (CIsIPString(config.BCHGIP) == 0) {
        refuse("BCHGIP", StartRefusal::kSetting,
               "Fehler: BCHGIP ungueltig: " + std::string(config.BCHGIP),
               config.BCHGIP[0] == '\0'
                   ? std::string("BCHGIP is empty: the booking program has no address")
                   : "BCHGIP " + Shown(config.BCHGIP) +
                         " is no address (four numbers 0 to 255 joined by dots)");
    }

    // A missing or refused SRVPORT leaves 0, and a listener on port 0 would get a port chosen
    // by the system that no terminal knows: the service would run and serve nobody.
    if (config.SRVPORT < 1 || config.SRVPORT > 30000) {
        refuse("SRVPORT", StartRefusal::kSetting,
               "Fehler: SRVPORT fehlt oder ungueltig (1 bis 30000)!",
               "SRVPORT is " + std::to_string(config.SRVPORT) +
                   ": the terminals' port must be 1 to 30000");
    }

    // Journals and the terminal file are opened for every message; a folder that is not there
    // would fail each of them while the gateway looked as if it served.
    const struct {
        const char* key;
        const char* path;
    } files[] = {
        {"MSGINDAT", config.MSGINDAT},
        {"MSGOUTDAT", config.MSGOUTDAT},
        {"TERMDAT", config.TERMDAT},
    };
    for (const auto& file : files) {
        switch (LookAt(file.path, &folder)) {
            case Place::kGood:
                break;
            case Place::kEmpty:
                refuse(file.key, StartRefusal::kSetting,
                       std::string("Fehler: ") + file.key + " fehlt!",
                       std::string(file.key) + " is empty: it names no file");
                break;
            case Place::kNoFolder:
                refuse(file.key, StartRefusal::kSetting,
                       std::string("Fehler: Ordner fehlt: ") + file.key + " = " + file.path,
                       std::string(file.key) + " " + Shown(file.path) + ": the folder " +
                           Shown(folder.c_str()) + " does not exist");
                break;
            case Place::kIsFolder:
                // Opened for every line, it fails each (logged); the terminal file is read at
                // start and refused by its read (exit status 5).
                break;
        }
    }
    return problems;
}
