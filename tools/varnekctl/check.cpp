// varnekctl check: reads a parameter file exactly as the gateway does, with its reader and its
// table, and says in words what the gateway would make of it. The gateway itself ends silently
// on a bad file, since its log is not open yet; this is where an administrator learns why.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/keyini.h"
#include "config/settings.h"
#include "core/varnek.h"
#include "extern/kernel/kernel.h"
#include "tools/varnekctl/commands.h"

namespace varnekctl {
namespace {

constexpr const char* kCheckUsage =
    "Usage: varnekctl check [FILE]\n"
    "\n"
    "Reads the parameter file FILE (default: the gateway's default, D:\\COMM\\MIRLAN.INI under\n"
    "$VARNEK_DRIVES; where that does not exist, the package's /etc/varnek/varnek.ini, and a\n"
    "line on standard error says so) with the gateway's own reader and settings table.\n"
    "\n"
    "A good file: says so, then prints the settings table as the reader's listing prints it.\n"
    "Otherwise one line per finding: a read error with its line (\"line 7: unknown key\n"
    "SRVPORTX\"), a setting the gateway refuses at start (SRVPORT 0, BCHGIP longer than 15\n"
    "characters, no LOGDATEI), a value the gateway does not take, a setting missing from the "
    "file.\n"
    "\n"
    "Exit codes: 0 the file is good, 1 it is not, 2 wrong command line.\n";

std::string Quoted(std::string_view token) {
    return "'" + Escaped(token) + "'";
}

std::string LineText(int line) {
    return "line " + std::to_string(line) + ": ";
}

// Why a file that the reader could not open cannot be opened.
std::string OpenProblem(const char* path) {
    const std::string mapped = kernel::MapPath(path);
    std::error_code ec;
    const auto status = std::filesystem::status(mapped, ec);
    if (!std::filesystem::exists(status))
        return "cannot be opened: there is no file " + mapped;
    if (!std::filesystem::is_regular_file(status))
        return "cannot be opened: " + mapped + " is not a regular file";
    return "cannot be opened: " + mapped + " is not readable";
}

std::string ReadProblem(const char* path, int err, int line) {
    const KeyIniStop at = KeyIniStoppedAt();
    switch (err) {
        case KEYINI_ERR_OPEN:
            return OpenProblem(path);
        case KEYINI_ERR_CLOSE:
            return "could not be closed after reading";
        case KEYINI_ERR_EOF:
            return LineText(line) +
                   "the file ends where it may not: inside a group header, in a group without "
                   "entries, after a name or '=', in a comment left open, or right after the "
                   "last word (a value needs a line break after it)";
        case KEYINI_ERR_WORDLEN:
            return LineText(line) + "a word longer than 100 characters";
        case KEYINI_ERR_NOKEYINI:
            return LineText(line) + "the file must begin with KEYINI, not " + Quoted(at.token);
        case KEYINI_ERR_NOGROUP:
            return LineText(line) + "a group ('[VARNEK]') must follow KEYINI, not " +
                   Quoted(at.token);
        case KEYINI_ERR_NOCLOSE:
            return LineText(line) + "']' missing after the group name " + Escaped(at.group) +
                   ", found " + Quoted(at.token);
        case KEYINI_ERR_NOEQUALS:
            return LineText(line) + "'=' missing after " + Escaped(at.param) + ", found " +
                   Quoted(at.token);
        case KEYINI_ERR_UNKNOWN:
            return LineText(line) + "unknown key " + Escaped(at.param);
        case KEYINI_ERR_NOTDYN:
            return LineText(line) + "the group " + Escaped(at.group) + " has no DYNAMIC list";
        case KEYINI_ERR_NOMEM:
            return LineText(line) + "out of memory";
        default:
            return "the reader failed with code " + std::to_string(err);
    }
}

// What a value of the descriptor's type must be, in words.
std::string Needed(const ParamDescriptor& d) {
    char text[96];
    switch (d.type) {
        case TYPINT:
        case TYPLONG:
            std::snprintf(text, sizeof text, "a number from %.0f to %.0f, digits only", d.min,
                          d.max);
            return text;
        case TYPSTRING:
            std::snprintf(text, sizeof text, "%.0f to %.0f characters", d.min, d.max);
            return text;
        case TYPBOOL:
            return "exactly TRUE or FALSE";
        default:
            return "a value of its type";
    }
}

// What the gateway runs with when a setting is missing or not taken.
const char* ZeroText(const ParamDescriptor& d) {
    switch (d.type) {
        case TYPSTRING:
            return "the empty text";
        case TYPBOOL:
            return "it off";
        default:
            return "0";
    }
}

const ParamDescriptor* Find(const char* key) {
    const ParamDescriptor* table = VarnekParamTable();
    for (int i = 0; i < kVarnekParamCount; ++i) {
        if (std::strcmp(table[i].paramToken, key) == 0)
            return &table[i];
    }
    return nullptr;
}

// Why a setting holds no value: missing, or its value not taken.
std::string Cause(const ParamDescriptor& d) {
    if (d.found == 0)
        return "missing from the file";
    return "its value " + Quoted(d.content) + " is not taken, it needs " + Needed(d);
}

// The settings the gateway refuses at start, then every other setting that is not as written.
std::vector<std::string> SettingProblems() {
    std::vector<std::string> problems;
    const ParamDescriptor* table = VarnekParamTable();
    VarnekConfig config{};
    const bool whole = CopySettings(table, &config) != 0;

    const ParamDescriptor& port = *Find("SRVPORT");
    if (config.SRVPORT == 0)
        problems.push_back("SRVPORT is 0 (" + Cause(port) + "): the gateway refuses to start");
    const ParamDescriptor& log = *Find("LOGDATEI");
    if (config.LOGDATEI[0] == '\0')
        problems.push_back("LOGDATEI is empty (" + Cause(log) +
                           "): the gateway cannot open its log and ends without a word");
    const ParamDescriptor& bookingIp = *Find("BCHGIP");
    if (!whole) {
        // The one text whose field is shorter than its parameter admits.
        const size_t n = strnlen(bookingIp.value.text, sizeof bookingIp.value.text);
        problems.push_back("BCHGIP " + Quoted(bookingIp.value.text) + " has " + std::to_string(n) +
                           " characters, the gateway takes at most " +
                           std::to_string(sizeof config.BCHGIP - 1) + ": it refuses to start");
    }

    for (int i = 0; i < kVarnekParamCount; ++i) {
        const ParamDescriptor& d = table[i];
        if (d.valid != 0 || &d == &port || &d == &log)
            continue;
        if (d.found == 0) {
            problems.push_back(std::string(d.paramToken) + " is missing from the file: the " +
                               "gateway runs with " + ZeroText(d));
        } else {
            problems.push_back(std::string(d.paramToken) + " = " + Escaped(d.content) +
                               " is not taken (it needs " + Needed(d) + "): the gateway runs " +
                               "with " + ZeroText(d));
        }
    }
    return problems;
}

// The reader's own listing of the table. It waits for a key after every parameter when standard
// input is a console and goes straight on without one; the check reads no input, so standard
// input is taken off the console first.
void ListSettings() {
#ifdef _WIN32
    const char* const nullDevice = "NUL";
#else
    const char* const nullDevice = "/dev/null";
#endif
    const int nothing = open(nullDevice, O_RDONLY);
    if (nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        close(nothing);
    } else {
        close(STDIN_FILENO);  // no descriptor 0 is no console either
    }
    int err = 0;
    int line = 0;
    KeyIniProcess(nullptr, KEYINI_LIST, VarnekParamTable(), kVarnekParamCount, &err, &line);
}

}  // namespace

bool ReadParameterFile(const char* path, std::string* problem) {
    int err = 0;
    int line = 0;
    if (KeyIniProcess(path, KEYINI_READ, VarnekParamTable(), kVarnekParamCount, &err, &line) != 0)
        return true;
    *problem = ReadProblem(path, err, line);
    return false;
}

int CheckCommand(int argc, char** argv) {
    const char* path = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") {
            std::fputs(kCheckUsage, stdout);
            return kExitOk;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return Usage("check: unknown option " + std::string(arg));
        if (path != nullptr)
            return Usage("check: one parameter file only");
        path = argv[i];
    }
    if (path == nullptr)
        path = DefaultParameterFile();

    std::string problem;
    if (!ReadParameterFile(path, &problem)) {
        std::printf("%s: %s\n", path, problem.c_str());
        std::printf("%s: not good: the gateway does not start with it\n", path);
        return kExitFound;
    }
    const std::vector<std::string> problems = SettingProblems();
    for (const std::string& p : problems)
        std::printf("%s: %s\n", path, p.c_str());
    if (!problems.empty()) {
        std::printf("%s: not good: %zu finding%s\n", path, problems.size(),
                    problems.size() == 1 ? "" : "s");
        return kExitFound;
    }
    std::printf("%s: good\n", path);
    std::fflush(stdout);
    ListSettings();
    return kExitOk;
}

}  // namespace varnekctl
