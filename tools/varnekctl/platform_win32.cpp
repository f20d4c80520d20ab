// varnekctl on Windows: the objects live in the system's namespaces, the global one first; the
// console translates line ends unless told otherwise.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <ctime>
#include <span>
#include <string>

#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/platform.h"

namespace varnekctl {
namespace {

// A gateway started at boot under the system account lives in session 0, whose own names are
// the global namespace: from an administrator's desktop session it is "Global\\<name>". A
// gateway started in this session has its objects under the plain names. The gateway's own
// names stay as they are; the lookup tries both, the global one first.
constexpr const char* kNamespaces[] = {"Global\\", ""};

constexpr const char* kUsage =
    "Usage: varnekctl COMMAND\n"
    "\n"
    "       varnekctl check|terminals|journal [OPTIONS] [FILE...]\n"
    "\n"
    "Controls a running VARNEK gateway through its named objects, and reads its files. Each\n"
    "object is looked for first as Global\\<name> (a gateway started at boot under the system\n"
    "account), then as <name> in this session.\n"
    "\n"
    "Commands:\n"
    "  status [--json|--prometheus]\n"
    "                         tell whether an instance runs (VARNEK_MTX), whether it has\n"
    "                         started (StartVarnekEvent), the state of each event, and the\n"
    "                         running instance's counters (as JSON, or for a textfile collector)\n"
    "  status --prometheus --textfile DIR\n"
    "                         write that text whole into DIR\\varnek.prom (docs/varnekctl.md)\n"
    "  stop [--wait SECONDS]  ask the instance to stop (reset StopVarnekEvent); with --wait,\n"
    "                         wait up to SECONDS for it to end and tell whether it did\n"
    "  announce               announce a new export file (reset NewExpFileEvent)\n"
    "  check [FILE]           read a parameter file as the gateway does; name what is wrong\n"
    "  terminals [FILE]       the terminals of the terminal file, and the lines not loaded\n"
    "  terminals --live       each listed terminal of the running gateway, longest silent first\n"
    "  journal FILE...        journal lines in columns (also --json, --csv, --follow)\n"
    "                         (each of these three has its own --help)\n"
    "\n"
    "Options:\n"
    "  -h, --help             show this text\n"
    "\n";

}  // namespace

std::span<const char* const> ObjectNamespaces() {
    return kNamespaces;
}

const char* UsageText() {
    return kUsage;
}

// An object of another account exists here and refuses the open; that is worth saying.
bool TellAccessDenied() {
    return true;
}

// There is no folder to choose: the objects live in the system's namespaces.
bool UseRuntimeDir(const char* /*dir*/) {
    return false;
}

// Standard output in text mode would put a carriage return before each line feed, which the
// exporters' parser reads as part of the value.
void LineFeedsOnly() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

std::string WhereLine(const char* prefix, bool found) {
    if (!found)
        return "namespace:        none (VARNEK_MTX not found)";
    return *prefix != '\0' ? "namespace:        global (Global\\)"
                           : "namespace:        this session";
}

std::string LookedWhere(const char* name) {
    return std::string("looked for as Global\\") + name + " and " + name;
}

const char* NullDevice() {
    return "NUL";
}

std::tm UtcFields(std::time_t t) {
    std::tm utc{};
    gmtime_s(&utc, &t);
    return utc;
}

}  // namespace varnekctl
