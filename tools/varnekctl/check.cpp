// varnekctl check: reads a parameter file exactly as the gateway does, with its reader and its
// table, runs the gateway's own start-up checks on it (config/startup.h) and says in words what
// the gateway would make of it: each setting's value and where it came from. The gateway ends
// silently on a file it cannot read or a log it cannot open; this is where an administrator
// learns why.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/keyini.h"
#include "config/settings.h"
#include "config/startup.h"
#include "core/varnek.h"
#include "extern/kernel/kernel.h"
#include "terminals/registry.h"
#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/platform.h"

namespace varnekctl {
namespace {

constexpr const char* kCheckUsage =
    "Usage: varnekctl check [--listing] [FILE]\n"
    "\n"
    "Reads the parameter file FILE (default: the package's /etc/varnek/varnek.ini where it\n"
    "exists, and a line on standard error says so; else the gateway's default,\n"
    "D:\\COMM\\MIRLAN.INI under $VARNEK_DRIVES) with the gateway's own reader and settings\n"
    "table, and runs the gateway's own start-up checks on it. Run by root, a file that another\n"
    "account owns (or a folder on its way) is not read: its owner is named instead.\n"
    "\n"
    "First one line per problem the gateway does not start with, with its line in the file:\n"
    "a read error (\"line 7: unknown key SRVPORTX\"), a setting it refuses (SRVPORT out of\n"
    "range, BCHGIP no address, a log, journal or terminal file in a folder that does not\n"
    "exist), and each key that a // comment swallowed (such a comment runs on to the next\n"
    "CR LF: in a file with LF line ends without CR, over the lines after it). Then the\n"
    "verdict, \"good\" or \"not good\"; for a file with LF line ends without CR a line that\n"
    "says so and how to mend it; and, once the file could be read, one line per setting: the\n"
    "value the gateway runs with and where it came from (the file's line, or the rule that\n"
    "filled it). Relative paths are looked at from the current folder,\n"
    "as the gateway started there takes them.\n"
    "\n"
    "  --listing   then the reader's own listing of the table\n"
    "\n"
    "Exit codes: 0 good: the gateway starts with the file as written; 1 not good: it does not\n"
    "start, or a comment swallowed a key; 2 wrong command line.\n";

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

int Index(const char* key) {
    const ParamDescriptor* table = VarnekParamTable();
    for (int i = 0; i < kVarnekParamCount; ++i) {
        if (std::strcmp(table[i].paramToken, key) == 0)
            return i;
    }
    return -1;
}

const ParamDescriptor* Find(const char* key) {
    const int i = Index(key);
    return i >= 0 ? &VarnekParamTable()[i] : nullptr;
}

// Why a setting holds no value: missing, or its value not taken.
std::string Cause(const ParamDescriptor& d) {
    if (d.found == 0)
        return "missing from the file";
    return "its value " + Quoted(d.content) + " is not taken, it needs " + Needed(d);
}

// What the gateway runs with for the setting `d`, as text.
std::string UsedValue(const ParamDescriptor& d, const VarnekConfig& config) {
    const std::string key = d.paramToken;
    if (d.type == TYPSTRING) {
        const char* text = key == "LOGDATEI"    ? config.LOGDATEI
                           : key == "MSGINDAT"  ? config.MSGINDAT
                           : key == "MSGOUTDAT" ? config.MSGOUTDAT
                           : key == "TERMDAT"   ? config.TERMDAT
                           : key == "BCHGIP"    ? config.BCHGIP
                                                : "";
        return text[0] == '\0' ? std::string("(empty)") : PathText(text);
    }
    const int32_t number = key == "SRVPORT"      ? config.SRVPORT
                           : key == "MAXLOGSIZE" ? config.MAXLOGSIZE
                           : key == "ERRLEVEL"   ? config.ERRLEVEL
                           : key == "SRVTOUT"    ? config.SRVTOUT
                           : key == "BDETOUT"    ? config.BDETOUT
                           : key == "BCHGPORT"   ? config.BCHGPORT
                           : key == "BCHGTOUT"   ? config.BCHGTOUT
                                                 : config.TERMCHECK;
    if (d.type == TYPBOOL)
        return number != 0 ? "TRUE" : "FALSE";
    return std::to_string(number);
}

// Where the value of `d` came from: its line, or why the file gave none and what filled it.
std::string Origin(const ParamDescriptor& d, int index, const std::vector<const char*>& filled) {
    const bool ruled = std::any_of(filled.begin(), filled.end(), [&](const char* key) {
        return std::strcmp(key, d.paramToken) == 0;
    });
    const std::string line = "line " + std::to_string(KeyIniFoundOnLine(index));
    if (d.found != 0 && d.valid != 0)
        return line;
    const std::string why = d.found != 0 ? line + ": its value " + Quoted(d.content) +
                                               " is not taken (it needs " + Needed(d) + ")"
                                         : std::string("missing from the file");
    if (ruled)
        return why + "; " + RuleText(d.paramToken);
    return why + ": the gateway runs with " + ZeroText(d);
}

// One line per setting: the value the gateway runs with and where it came from.
void PrintSettings(const VarnekConfig& config, const std::vector<const char*>& filled) {
    const ParamDescriptor* table = VarnekParamTable();
    for (int i = 0; i < kVarnekParamCount; ++i) {
        const ParamDescriptor& d = table[i];
        std::printf("  %-10s %-24s %s\n", d.paramToken, UsedValue(d, config).c_str(),
                    Origin(d, i, filled).c_str());
    }
}

// The reader's own listing of the table. It waits for a key after every parameter when standard
// input is a console and goes straight on without one; the check reads no input, so standard
// input is taken off the console first.
void ListSettings() {
    const int nothing = open(NullDevice(), O_RDONLY);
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
    if (std::string foreign = ForeignFileProblem(kernel::MapPath(path)); !foreign.empty()) {
        *problem = foreign;
        return false;
    }
    int err = 0;
    int line = 0;
    if (KeyIniProcess(path, KEYINI_READ, VarnekParamTable(), kVarnekParamCount, &err, &line) != 0)
        return true;
    *problem = ReadProblem(path, err, line);
    return false;
}

int CheckCommand(int argc, char** argv) {
    const char* path = nullptr;
    bool listing = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") {
            std::fputs(kCheckUsage, stdout);
            return kExitOk;
        }
        if (arg == "--listing") {
            listing = true;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return Usage("check: unknown option " + std::string(arg));
        if (path != nullptr)
            return Usage("check: one parameter file only");
        path = argv[i];
    }
    if (path == nullptr)
        path = DefaultParameterFile();

    // A file written with LF line ends reads as the format says, and may lose lines to a
    // comment: said whatever the verdict, for a file that reads now may not after the next edit.
    const LineEndLook lineEnds = LookAtLineEnds(path, VarnekParamTable(), kVarnekParamCount);
    auto printLineEnds = [&] {
        if (lineEnds.lfWithoutCr)
            std::printf("%s: %s\n", path, LineEndAdvice(path).c_str());
    };
    auto printSwallowed = [&] {
        for (const SwallowedKey& s : lineEnds.swallowed) {
            std::printf(
                "%s: %s%s stands in the // comment of line %d, which runs on to the next "
                "CR LF: the gateway does not read it\n",
                path, LineText(s.line).c_str(), s.key, s.commentLine);
        }
    };

    std::string problem;
    if (!ReadParameterFile(path, &problem)) {
        std::printf("%s: %s\n", path, problem.c_str());
        printSwallowed();
        std::printf("%s: not good: the gateway does not start with it (exit status 2)\n", path);
        printLineEnds();
        return kExitFound;
    }
    // The gateway's own steps, in its order: copy, fill by rule, check.
    const ParamDescriptor* table = VarnekParamTable();
    VarnekConfig config{};
    const bool copied = CopySettings(table, &config) != 0;
    const std::vector<const char*> filled = ApplySettingRules(&config);
    std::vector<StartupProblem> problems = StartupProblems(table, config, copied);
    // The gateway's next step: it reads the terminal file with this same code.
    if (problems.empty() && LoadTerminalTable(config.TERMDAT) == 0) {
        problems.push_back(StartupProblem{
            "TERMDAT", KeyIniFoundOnLine(Index("TERMDAT")), StartRefusal::kSetting, "",
            "TERMDAT " + PathText(config.TERMDAT) + ": the terminal file cannot be read"});
    }
    for (const StartupProblem& p : problems) {
        const ParamDescriptor* d = Find(p.key);
        std::string cause;
        if (d != nullptr && d->valid == 0)
            cause = " (" + Cause(*d) + ")";
        const bool terminalFile = p.logText.empty() && p.refusal == StartRefusal::kSetting;
        std::printf("%s: %s%s%s: %s\n", path, p.line > 0 ? LineText(p.line).c_str() : "",
                    p.text.c_str(), cause.c_str(),
                    p.refusal == StartRefusal::kLog
                        ? "the gateway ends without a word (exit status 4)"
                    : terminalFile ? "the gateway ends (exit status 5)"
                                   : "the gateway refuses to start (exit status 3)");
    }
    // A key that a comment swallowed leaves the gateway running, but not as the file reads to
    // the eye: never "good".
    printSwallowed();
    const size_t findings = problems.size() + lineEnds.swallowed.size();
    if (findings == 0) {
        std::printf("%s: good\n", path);
    } else {
        std::printf("%s: not good: %zu finding%s\n", path, findings, findings == 1 ? "" : "s");
    }
    printLineEnds();
    PrintSettings(config, filled);
    if (listing) {
        std::fflush(stdout);
        ListSettings();
    }
    return findings == 0 ? kExitOk : kExitFound;
}

}  // namespace varnekctl
