// The gateway's start-up checks of its settings and the rules that fill them, shared with
// varnekctl check.
#include "config/startup.h"

#include <cstdio>
#include <cstring>
#include <string>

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

// Printable ASCII as it is, every other byte as \xNN: a value in a sentence stays one line.
std::string Shown(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F) {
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

}  // namespace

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
