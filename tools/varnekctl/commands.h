// The commands of varnekctl that read the gateway's files (check, terminals, journal), and what
// they share: exit codes, the reading of a parameter file, and the forms of their output.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "counters/counters.h"

namespace varnekctl {

// Exit codes. 0 and 2 mean the same for every command; 1 and 3 are each command's own (its
// --help and docs/varnekctl.md say which).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFound = 1;  // check: not good; terminals, journal: lines with problems
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreadable = 3;  // terminals, journal: a file could not be read

// Each takes the arguments after its command name.
int CheckCommand(int argc, char** argv);
int TerminalsCommand(int argc, char** argv);
int JournalCommand(int argc, char** argv);

// The parameter file check and terminals read when none is named (default_file.cpp): on
// Windows the installed service's (HKLM\Software\VARNEK, ParamFile), named in one line on
// stderr, else the gateway's default D:\COMM\MIRLAN.INI; elsewhere the Debian package's
// /etc/varnek/varnek.ini where it exists (said in one line on stderr), else that default.
const char* DefaultParameterFile();

// Run by root on Linux: why the file at `path` is not read, when it or a folder on its way (or
// where a link on it leads) belongs to another account, named with its owner; else empty.
// (reading_posix.cpp, reading_win32.cpp)
std::string ForeignFileProblem(const std::string& path);

// Reads the parameter file at `path` (through kernel::MapPath, as the gateway does) into the
// service's parameter table with the gateway's own reader; as root, not a file of another
// account (ForeignFileProblem). False with a sentence naming the
// error and its line in *problem when the read fails. Once per process: the table is static.
bool ReadParameterFile(const char* path, std::string* problem);

// "varnekctl: <problem>" and the hint to --help on stderr; returns kExitUsage.
int Usage(const std::string& problem);

// Printable ASCII as it is; every other byte and the backslash as \xNN.
std::string Escaped(std::string_view bytes);
// `text` escaped, in double quotes, as a JSON string.
std::string JsonString(std::string_view text);
// A file's path as the operator wrote it: its bytes as they stand in the file (in the system's
// code page on Windows), but a control byte, and a backslash that begins "\x", as \xNN, as the
// service log writes them.
std::string PathText(std::string_view path);
// `path` in double quotes, as a JSON string: the backslash stays (as JSON's own \\), every other
// byte that is not printable ASCII as \xNN.
std::string JsonPath(std::string_view path);
// `text` escaped, quoted for CSV where it must be.
std::string CsvField(std::string_view text);

// "yymmdd" as "YYYY-MM-DD" (years 69-99 in the 1900s, 00-68 in the 2000s, as POSIX reads a
// two-digit year) and "HHMMSS" as "HH:MM:SS".
std::string DateText(std::string_view yymmdd);
std::string TimeText(std::string_view hhmmss);

// A time of the counters (seconds since 1970) as "YYYY-MM-DDTHH:MM:SSZ"; empty for 0.
std::string UtcText(int64_t seconds);

// The namespace prefixes under which the gateway's objects are looked for, in order.
std::span<const char* const> ObjectNamespaces();
// True when a process owns "VARNEK_MTX": a gateway runs.
bool GatewayRuns();

// terminals --live: each listed terminal of the running gateway from its live counters, the
// longest-silent first. kExitOk, or kExitUnreadable (said on stderr) when no gateway runs or
// its counters cannot be read.
enum class LiveForm { kText, kJson, kCsv };
int LiveTerminals(LiveForm form);

// What `status` found of the running gateway's counters.
struct CountersLook {
    bool readable = false;
    std::string problem;  // why not, when not readable
    CountersSnapshot snapshot;
};

// Reads the counters' view, looked for under each namespace prefix in turn.
CountersLook LookAtCounters(std::span<const char* const> namespaces);

// The counters below status's lines, in aligned words.
void PrintCountersWords(const CountersLook& look);
// The JSON object of a running gateway, with its line end.
std::string CountersJson(const CountersLook& look);
// The text exposition format, `varnek_up` first; only that (and the counters' readability)
// when the gateway does not run or its counters cannot be read.
std::string CountersPrometheus(bool running, const CountersLook& look);

// `status --prometheus --textfile DIR`: where the text goes (textfile.cpp).
struct TextfileTarget {
    std::string folder;       // --textfile: the collector's folder; the file is varnek.prom in it
    std::string folderOwner;  // --textfile-owner: an account besides root and the caller whose
                              // folder it may be (the collector's own)
    std::string probeUser;    // --probe-user: the account that looks at the gateway (its own;
                              // only that account may), for a writer run as root
};

// Takes argv[*i] when it is one of the options above (and its value, moving *i past it): true;
// a missing value is set in *problem. False for any other argument.
bool TextfileOption(int argc, char** argv, int* i, TextfileTarget* target, std::string* problem);

// Runs `print` (status --prometheus: prints the text, returns status's exit code) and writes
// its output whole as varnek.prom into target.folder, or refuses the folder and writes nothing.
// 0 written (whether the gateway runs or not: varnek_up says), 1 folder refused or not written,
// 4 the gateway could not be looked at (the old file is removed), 2 wrong options.
int WriteTextfile(const TextfileTarget& target, const std::function<int()>& print);

}  // namespace varnekctl
