// varnekctl on Linux and the other POSIX systems: the objects live in one runtime folder, which
// --runtime-dir may name.
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>

#include "extern/kernel/kernel.h"
#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/platform.h"

namespace varnekctl {
namespace {

constexpr const char* kNamespaces[] = {""};

constexpr const char* kUsage =
    "Usage: varnekctl [--runtime-dir DIR] COMMAND\n"
    "\n"
    "       varnekctl check|terminals|journal [OPTIONS] [FILE...]\n"
    "\n"
    "Controls a running VARNEK gateway through its named objects, and reads its files.\n"
    "\n"
    "Commands:\n"
    "  status [--json|--prometheus]\n"
    "                         tell whether an instance runs (VARNEK_MTX), whether it has\n"
    "                         started (StartVarnekEvent), the state of each event, and the\n"
    "                         running instance's counters (as JSON, or for a textfile collector)\n"
    "  status --prometheus --textfile DIR [--probe-user USER] [--textfile-owner USER]\n"
    "                         write that text whole into DIR/varnek.prom, safely as root\n"
    "                         (docs/varnekctl.md)\n"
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
    "  --runtime-dir DIR      the folder of the named objects (default: $VARNEK_RUNTIME_DIR,\n"
    "                         else /run/varnek, $XDG_RUNTIME_DIR/varnek, /tmp/varnek-<uid>)\n"
    "  -h, --help             show this text\n"
    "\n";

std::string FolderText() {
    std::string folder = kernel::RuntimeFolder();
    if (!folder.empty())
        return folder;
    const char* configured = std::getenv("VARNEK_RUNTIME_DIR");
    if (configured != nullptr && *configured != '\0')
        return std::string(configured) + " (missing)";
    return "none usable";
}

}  // namespace

std::span<const char* const> ObjectNamespaces() {
    return kNamespaces;
}

const char* UsageText() {
    return kUsage;
}

// An object file of another user is not taken for an object at all (kernel.md).
bool TellAccessDenied() {
    return false;
}

bool UseRuntimeDir(const char* dir) {
    setenv("VARNEK_RUNTIME_DIR", dir, 1);
    return true;
}

void LineFeedsOnly() {}

std::string WhereLine(const char* /*prefix*/, bool /*found*/) {
    return "runtime folder:   " + FolderText();
}

std::string LookedWhere(const char* /*name*/) {
    return "runtime folder: " + FolderText();
}

const char* NullDevice() {
    return "/dev/null";
}

std::tm UtcFields(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

}  // namespace varnekctl
