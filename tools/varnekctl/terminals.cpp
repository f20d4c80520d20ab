// varnekctl terminals: the registered terminals as the gateway will load them from its terminal
// file at the next start, and the lines it will not load, each with the reason.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "core/varnek.h"
#include "extern/kernel/kernel.h"
#include "journal/journal_line.h"
#include "terminals/terminal_file.h"
#include "tools/varnekctl/commands.h"

namespace varnekctl {
namespace {

// Printed whole for -h or --help. That ends the command with kExitOk wherever the option stands on
// the line.
constexpr const char* kTerminalsUsage =
    "Usage: varnekctl terminals [--json] [FILE | --ini PARAMETER-FILE]\n"
    "       varnekctl [--runtime-dir DIR] terminals --live [--json | --csv]\n"
    "\n"
    "Lists the terminals of a terminal file as the gateway loads them at start: for each its\n"
    "line, address, download flag (files due, or done) and the date and time of its log-on\n"
    "line; then the lines the gateway does not load, or loads without listing a terminal\n"
    "(table full, broken lines, repeated addresses), each with the reason.\n"
    "\n"
    "FILE is the terminal file itself. Without it the file is the one TERMDAT names in the\n"
    "parameter file (--ini, default the package's /etc/varnek/varnek.ini where it exists,\n"
    "named on standard error, else the gateway's default D:\\COMM\\MIRLAN.INI). Paths are\n"
    "mapped as the gateway maps them (drive letters under $VARNEK_DRIVES); a relative path is\n"
    "taken from the current folder, so run it from the gateway's working folder.\n"
    "\n"
    "  --json   one JSON document instead of the table\n"
    "\n"
    "With --live, the terminals of the running gateway instead, from its live counters: for\n"
    "each listed terminal how long ago it sent its last frame (or that it sent nothing since\n"
    "the start), its frames, the last frame's type and reply, its \"45\"/\"88\"/\"94\" replies,\n"
    "its download flag, and the last clock setting and download attempt of the maintenance\n"
    "runs; the longest-silent terminal first. --json gives one JSON document, --csv one line\n"
    "per terminal under a header line.\n"
    "\n"
    "Exit codes: 0 every line lists a terminal (--live: the terminals were shown), 1 some lines\n"
    "do not, 2 wrong command line, 3 the terminal file (or the parameter file) could not be\n"
    "read (--live: no gateway runs, or its counters cannot be read).\n";

// A line of the file that lists no terminal. `line` is the file's line number and `reason` the
// words shown for it.
struct Problem {
    int line;
    std::string reason;
    std::string text;  // the line as the registry reads it, without its line feed
};

// When flagColumn is false, the flag column shows "-" (JSON null). FlagWords still reads `flag`
// for the files column.
struct Terminal {
    int line;
    std::string ip;
    char flag;
    bool flagColumn;
    std::string date, time;  // of the log-on line; empty when the line is no journal line
};

std::string WithoutLineEnd(std::string_view text) {
    // Only one trailing line feed is removed. A carriage return before it stays in the text.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return std::string(text);
}

// Sorts the lines of the file into terminals and problems.
void Classify(const std::vector<TerminalFileLine>& lines, std::vector<Terminal>* terminals,
              std::vector<Problem>* problems) {
    // The map holds the first line that lists each address. A later line with the same address is
    // reported against it.
    std::map<std::string, int> firstLine;  // address -> line that lists it
    for (const TerminalFileLine& line : lines) {
        const std::string text = WithoutLineEnd(line.text);
        // Lines past the table's capacity are not loaded at all.
        if (!line.loaded) {
            problems->push_back({line.number,
                                 "table full: the gateway loads the first " +
                                     std::to_string(kTerminalCapacity) + " lines only",
                                 text});
            continue;
        }
        const std::string ip(line.entry.ip);
        // A loaded line whose address columns do not hold a normalized address still uses a slot.
        // An empty line gets its own reason.
        if (!IsNormalizedIP(line.entry.ip)) {
            problems->push_back(
                {line.number,
                 text.empty() ? "empty line: takes a place in the table, lists no terminal"
                              : "columns 0-14 are no address of the form 000.000.000.000: takes "
                                "a place in the table, lists no terminal",
                 text});
            continue;
        }
        // emplace leaves an existing entry alone and returns it, so at->second is the line that
        // listed the address first.
        auto [at, added] = firstLine.emplace(ip, line.number);
        if (!added) {
            problems->push_back({line.number,
                                 "the terminal of line " + std::to_string(at->second) +
                                     " again: takes a place in the table of its own",
                                 text});
            continue;
        }
        Terminal t{line.number, ip, line.entry.downloadFlag, line.flagColumn, {}, {}};
        JournalLine decoded;
        // Date and time are shown only when the whole line decodes as a journal line. Otherwise
        // they stay empty and print as "-" or null.
        if (DecodeJournalLine(text, &decoded) == JournalLineError::kNone) {
            t.date = DateText(decoded.date);
            t.time = TimeText(decoded.time);
        }
        terminals->push_back(std::move(t));
    }
}

std::string FlagWords(const Terminal& t) {
    // Any flag other than '0' means the files are due, as the gateway's live series also read it.
    return t.flag == '0' ? "done" : "files due";
}

std::string FlagText(const Terminal& t) {
    return t.flagColumn ? Escaped(std::string_view(&t.flag, 1)) : "-";
}

void PrintTable(const std::string& path, const std::vector<Terminal>& terminals,
                const std::vector<Problem>& problems) {
    std::printf("terminal file: %s\n", PathText(path).c_str());
    std::printf("%-5s %-15s %-4s %-9s %s\n", "LINE", "ADDRESS", "FLAG", "FILES", "LOGGED ON");
    for (const Terminal& t : terminals) {
        // Date and time appear together, or "-" when the line held no journal line.
        const std::string when = t.date.empty() ? "-" : t.date + " " + t.time;
        std::printf("%-5d %-15s %-4s %-9s %s\n", t.line, t.ip.c_str(), FlagText(t).c_str(),
                    FlagWords(t).c_str(), when.c_str());
    }
    // The count is followed by a line feed only when there are no problems. Otherwise the problem
    // list continues the same line.
    std::printf("%zu terminal%s", terminals.size(), terminals.size() == 1 ? "" : "s");
    if (problems.empty()) {
        std::printf("\n");
        return;
    }
    std::printf("; %zu line%s not listing a terminal:\n", problems.size(),
                problems.size() == 1 ? "" : "s");
    for (const Problem& p : problems) {
        std::printf("line %d: %s%s%s\n", p.line, p.reason.c_str(), p.text.empty() ? "" : ": ",
                    Escaped(p.text).c_str());
    }
}

void PrintJson(const std::string& path, const std::vector<Terminal>& terminals,
               const std::vector<Problem>& problems) {
    // The capacity comes from the same constant as the "table full" reason, so both show the same
    // number.
    std::printf("{\"file\": %s, \"capacity\": %d, \"terminals\": [", JsonPath(path).c_str(),
                kTerminalCapacity);
    for (size_t i = 0; i < terminals.size(); ++i) {
        const Terminal& t = terminals[i];
        // Each element after the first starts with a comma, and each starts on its own line.
        std::printf(
            "%s\n  {\"line\": %d, \"ip\": %s, \"flag\": %s, \"files\": %s, "
            "\"date\": %s, \"time\": %s}",
            i == 0 ? "" : ",", t.line, JsonString(t.ip).c_str(),
            t.flagColumn ? JsonString(std::string_view(&t.flag, 1)).c_str() : "null",
            JsonString(t.flag == '0' ? "done" : "due").c_str(),
            t.date.empty() ? "null" : JsonString(t.date).c_str(),
            t.time.empty() ? "null" : JsonString(t.time).c_str());
    }
    // A line feed before ']' only when the list has elements, so an empty list prints as "[]".
    std::printf("%s], \"problems\": [", terminals.empty() ? "" : "\n");
    for (size_t i = 0; i < problems.size(); ++i) {
        const Problem& p = problems[i];
        std::printf("%s\n  {\"line\": %d, \"reason\": %s, \"text\": %s}", i == 0 ? "" : ",", p.line,
                    JsonString(p.reason).c_str(), JsonString(p.text).c_str());
    }
    std::printf("%s]}\n", problems.empty() ? "" : "\n");
}

// The whole file; false with the system's reason.
bool ReadWholeFile(const std::string& path, std::string* contents, std::string* error) {
    // Binary mode passes the bytes unchanged. No line-end translation happens on Windows.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t n = 0;
    // The file is read in 64 KiB pieces until fread gives 0, at end of file or on an error.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        contents->append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    // errno is saved before fclose, which may change it.
    const int readErrno = errno;
    std::fclose(file);
    if (failed)
        *error = std::strerror(readErrno);
    // On a read error, what was read so far stays in `contents`. The result tells the caller not
    // to use it.
    return !failed;
}

}  // namespace

int TerminalsCommand(int argc, char** argv) {
    const char* file = nullptr;
    const char* ini = nullptr;
    bool json = false;
    bool csv = false;
    bool live = false;
    // Every element of argv is taken as an argument of this command. An option may stand before or
    // after the file.
    for (int i = 0; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") {
            std::fputs(kTerminalsUsage, stdout);
            return kExitOk;
        }
        if (arg == "--json") {
            json = true;
        } else if (arg == "--csv") {
            csv = true;
        } else if (arg == "--live") {
            live = true;
        } else if (arg == "--ini") {
            if (i + 1 >= argc)
                return Usage("terminals: --ini needs a parameter file");
            ini = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage("terminals: unknown option " + std::string(arg));
        } else if (file != nullptr) {
            return Usage("terminals: one terminal file only");
        } else {
            file = argv[i];
        }
    }
    // The combinations are checked after the whole line is read, so the order of the options does
    // not matter.
    if (file != nullptr && ini != nullptr)
        return Usage("terminals: a terminal file or --ini, not both");
    if (json && csv)
        return Usage("terminals: --json or --csv, not both");
    if (live) {
        if (file != nullptr || ini != nullptr)
            return Usage("terminals: --live reads the running gateway, not a file");
        // --json wins the choice only because both together were refused above.
        return LiveTerminals(json ? LiveForm::kJson : csv ? LiveForm::kCsv : LiveForm::kText);
    }
    if (csv)
        return Usage("terminals: --csv goes with --live");

    std::string path;
    if (file != nullptr) {
        path = file;
    } else {
        // The terminal file comes from TERMDAT of the given or default parameter file. A parameter
        // file that cannot be read ends the command before any setting is copied.
        const char* parameterFile = ini != nullptr ? ini : DefaultParameterFile();
        std::string problem;
        if (!ReadParameterFile(parameterFile, &problem)) {
            std::fprintf(stderr, "varnekctl: %s: %s (varnekctl check tells more)\n", parameterFile,
                         problem.c_str());
            return kExitUnreadable;
        }
        VarnekConfig config{};
        CopySettings(VarnekParamTable(), &config);
        // An empty TERMDAT after copying means the parameter file names no terminal file. That is
        // reported rather than reading an empty path.
        if (config.TERMDAT[0] == '\0') {
            std::fprintf(stderr, "varnekctl: %s names no terminal file (TERMDAT)\n", parameterFile);
            return kExitUnreadable;
        }
        path = config.TERMDAT;
    }

    // The ownership check and the read both use the mapped path, so the file checked is the file
    // read.
    const std::string mapped = kernel::MapPath(path);
    // For any user but root the check passes at once. Root is refused any path with a component
    // another account owns.
    if (std::string foreign = ForeignFileProblem(mapped); !foreign.empty()) {
        std::fprintf(stderr, "varnekctl: %s: not read: %s\n", mapped.c_str(), foreign.c_str());
        return kExitUnreadable;
    }
    std::string contents;
    std::string error;
    if (!ReadWholeFile(mapped, &contents, &error)) {
        // The gateway starts with an empty table then; a mistyped path must not look like that.
        std::fprintf(stderr, "varnekctl: %s: cannot be read: %s\n", mapped.c_str(), error.c_str());
        return kExitUnreadable;
    }

    std::vector<Terminal> terminals;
    std::vector<Problem> problems;
    // SplitTerminalFile cuts the contents into the lines as the gateway loads them. Classify sorts
    // them in file order.
    Classify(SplitTerminalFile(contents), &terminals, &problems);
    if (json)
        PrintJson(mapped, terminals, problems);
    else
        PrintTable(mapped, terminals, problems);
    // Exit 1 (kExitFound) when any line lists no terminal, even though the table was printed.
    return problems.empty() ? kExitOk : kExitFound;
}

}  // namespace varnekctl
