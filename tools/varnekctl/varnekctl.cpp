// varnekctl: asks a running gateway to stop, announces a new export file, and tells whether an
// instance runs. It talks to the gateway only through the named objects, and as an outside
// program it opens them and never creates one: a look when nothing runs leaves nothing behind
// that a later start could mistake for a running instance.
//
// Where the objects are looked for depends on the platform (platform_posix.cpp,
// platform_win32.cpp): on Linux in the runtime folder, on Windows first in the global namespace,
// then in this session's.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "extern/kernel/kernel.h"
#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/platform.h"

namespace {

using varnekctl::LineFeedsOnly;
using varnekctl::LookedWhere;
using varnekctl::UseRuntimeDir;
using varnekctl::WhereLine;

// The gateway's object names.
constexpr const char* kMutexName = "VARNEK_MTX";
constexpr const char* kStopEvent = "StopVarnekEvent";
constexpr const char* kStartEvent = "StartVarnekEvent";
constexpr const char* kNewExpFileEvent = "NewExpFileEvent";

// The help text's last part, the same on every platform (its first part: UsageText).
constexpr const char* kExitCodesText =
    "Exit codes:\n"
    "  status    0 running, 3 not running, 4 unknown (the objects could not be read),\n"
    "            5 not running: VARNEK_MTX is held by a foreign owner\n"
    "  stop      0 stop requested (with --wait: and the instance ended), 1 failed,\n"
    "            4 the instance still ran when SECONDS had passed, or its objects\n"
    "            belong to another user\n"
    "  announce  0 announced, 1 failed\n"
    "  check, terminals, journal: see their --help\n"
    "  all       2 wrong command line\n";

// Exit codes. The status codes are the ones service managers expect of a status command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;
constexpr int kExitUnknown = 4;        // status, stop: the objects could not be looked at
constexpr int kExitStillRunning = 4;   // stop --wait: the instance had not ended in time
constexpr int kExitForeignHolder = 5;  // status: VARNEK_MTX is held by an account not trusted

// The forms of status.
enum class StatusForm { kWords, kJson, kPrometheus };

// Longest --wait: a day catches a mistyped number without limiting any real use.
constexpr unsigned long kMaxWaitSeconds = 86400;
// How often stop --wait looks at the mutex.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

int Usage(const char* problem) {
    std::fprintf(stderr, "varnekctl: %s\nTry 'varnekctl --help'.\n", problem);
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "varnekctl: %s\n", message.c_str());
    return kExitFailed;
}

const char* EventText(kernel::ProbeResult r) {
    switch (r) {
        case kernel::ProbeResult::kAbsent:
            return "absent";
        case kernel::ProbeResult::kSignalled:
            return "signalled";
        case kernel::ProbeResult::kNotSignalled:
            return "not signalled";
        case kernel::ProbeResult::kFailed:
            return "unreadable";
    }
    return "unreadable";
}

// The result of a look at an object, and the namespace prefix under which it was found.
struct Look {
    kernel::ProbeResult result = kernel::ProbeResult::kAbsent;
    const char* prefix = "";
};

// Looks at the object under each namespace in turn; the first that does not answer "absent"
// is the one.
Look LookAt(kernel::ProbeResult (*probe)(const char*), const char* name) {
    Look look;
    for (const char* prefix : varnekctl::ObjectNamespaces()) {
        look.result = probe((std::string(prefix) + name).c_str());
        look.prefix = prefix;
        if (look.result != kernel::ProbeResult::kAbsent)
            return look;
    }
    return look;
}

bool InstanceRuns() {
    return LookAt(kernel::ProbeNamedMutex, kMutexName).result == kernel::ProbeResult::kNotSignalled;
}

// Why the objects cannot be looked at when they belong to another user, or empty: a look run as
// another user (root's monitoring check) would otherwise report a running gateway as down.
std::string ForeignObjects(const char* name, const char* command) {
    std::string owner = kernel::ObjectOwnerElsewhere(name);
    if (owner.empty())
        return {};
    std::string user = owner.rfind("uid ", 0) == 0 ? "#" + owner.substr(4) : owner;
    return "the gateway's objects belong to user " + owner +
           ", and no other user may look at them; run as that user: runuser -u " + user +
           " -- varnekctl " + command;
}

// Who holds the mutex found under `prefix` when it is not the gateway's (its owner is no account
// the gateway trusts), or empty: a mutex another account made under the gateway's name is no
// running gateway, and the gateway cannot start while it is there.
std::string ForeignHolder(const char* prefix) {
    kernel::Handle mutex = kernel::OpenNamedMutex((std::string(prefix) + kMutexName).c_str());
    if (mutex == nullptr)
        return {};
    std::string problem = kernel::OwnerProblem(mutex);
    kernel::CloseHandle(mutex);
    return problem;
}

int Status(StatusForm form, const std::string& command) {
    Look mutexLook = LookAt(kernel::ProbeNamedMutex, kMutexName);
    kernel::ProbeResult mutex = mutexLook.result;
    if (mutex == kernel::ProbeResult::kSignalled || mutex == kernel::ProbeResult::kNotSignalled) {
        if (std::string holder = ForeignHolder(mutexLook.prefix); !holder.empty()) {
            const std::string text = std::string(mutexLook.prefix) + kMutexName + " is " + holder +
                                     ": the gateway does not run and cannot start while it is held";
            if (form == StatusForm::kJson)
                std::printf("{\"running\": false, \"foreign_holder\": %s}\n",
                            varnekctl::JsonString(holder).c_str());
            else if (form == StatusForm::kPrometheus) {
                LineFeedsOnly();
                std::fputs(varnekctl::CountersPrometheus(false, {}).c_str(), stdout);
            } else
                std::printf("instance:         not running (VARNEK_MTX held by a foreign owner)\n");
            std::fprintf(stderr, "varnekctl: %s\n", text.c_str());
            return kExitForeignHolder;
        }
    }
    if (mutex == kernel::ProbeResult::kAbsent) {
        std::string foreign = ForeignObjects(kMutexName, command.c_str());
        if (!foreign.empty()) {
            if (form == StatusForm::kJson)
                std::printf("{\"running\": null, \"problem\": %s}\n",
                            varnekctl::JsonString(foreign).c_str());
            else if (form == StatusForm::kWords)
                std::printf("instance:         unknown\n");
            std::fprintf(stderr, "varnekctl: %s\n", foreign.c_str());
            return kExitUnknown;
        }
    }
    if (form != StatusForm::kWords) {
        if (mutex == kernel::ProbeResult::kFailed) {
            std::fprintf(stderr, "varnekctl: VARNEK_MTX unreadable (%s)\n",
                         LookedWhere(kMutexName).c_str());
            return kExitUnknown;
        }
        bool running = mutex == kernel::ProbeResult::kNotSignalled;
        varnekctl::CountersLook look;
        if (running)
            look = varnekctl::LookAtCounters(varnekctl::ObjectNamespaces());
        if (form == StatusForm::kPrometheus) {
            LineFeedsOnly();
            std::fputs(varnekctl::CountersPrometheus(running, look).c_str(), stdout);
        } else
            std::fputs(running ? varnekctl::CountersJson(look).c_str() : "{\"running\": false}\n",
                       stdout);
        return running ? kExitOk : kExitNotRunning;
    }
    kernel::ProbeResult start = LookAt(kernel::ProbeNamedEvent, kStartEvent).result;
    kernel::ProbeResult stop = LookAt(kernel::ProbeNamedEvent, kStopEvent).result;
    kernel::ProbeResult newExp = LookAt(kernel::ProbeNamedEvent, kNewExpFileEvent).result;

    const char* instance = "not running";
    if (mutex == kernel::ProbeResult::kNotSignalled)
        instance = "running (VARNEK_MTX owned)";
    if (mutex == kernel::ProbeResult::kSignalled)
        instance = "not running (VARNEK_MTX held, not owned)";
    if (mutex == kernel::ProbeResult::kFailed)
        instance = "unknown (VARNEK_MTX unreadable)";

    std::printf("%s\n", WhereLine(mutexLook.prefix, mutex != kernel::ProbeResult::kAbsent).c_str());
    std::printf("instance:         %s\n", instance);
    std::printf("started:          %s\n", start == kernel::ProbeResult::kSignalled ? "yes" : "no");
    std::printf("%s:  %s%s\n", kStopEvent, EventText(stop),
                stop == kernel::ProbeResult::kNotSignalled ? " (stop requested)" : "");
    std::printf("%s:  %s%s\n", kNewExpFileEvent, EventText(newExp),
                newExp == kernel::ProbeResult::kNotSignalled ? " (new export file announced)" : "");
    std::printf("%s: %s\n", kStartEvent, EventText(start));
    if (mutex == kernel::ProbeResult::kNotSignalled)
        varnekctl::PrintCountersWords(varnekctl::LookAtCounters(varnekctl::ObjectNamespaces()));

    if (mutex == kernel::ProbeResult::kFailed)
        return kExitUnknown;
    return mutex == kernel::ProbeResult::kNotSignalled ? kExitOk : kExitNotRunning;
}

// Resets an existing event: the request of stop and announce.
int ResetExisting(const char* name, const char* what, const char* command) {
    kernel::Handle event = nullptr;
    for (const char* prefix : varnekctl::ObjectNamespaces()) {
        std::string full = std::string(prefix) + name;
        event = kernel::OpenNamedEvent(full.c_str());
        if (event != nullptr)
            break;
        if (varnekctl::TellAccessDenied() && errno == EACCES) {
            return Fail(std::string("cannot ") + what + ": access to " + full +
                        " denied (run varnekctl as the gateway's user or as administrator)");
        }
    }
    if (event == nullptr) {
        std::string foreign = ForeignObjects(name, command);
        if (!foreign.empty()) {
            std::fprintf(stderr, "varnekctl: cannot %s: %s\n", what, foreign.c_str());
            return kExitUnknown;
        }
        std::string why = InstanceRuns() ? "the instance has not finished starting; try again"
                                         : "no instance runs";
        return Fail(std::string("cannot ") + what + ": " + name + " does not exist (" + why + "; " +
                    LookedWhere(name) + ")");
    }
    // An event that another account made first under the gateway's name is not the gateway's:
    // changing it would tell its maker, not the gateway, to stop.
    if (std::string problem = kernel::OwnerProblem(event); !problem.empty()) {
        kernel::CloseHandle(event);
        return Fail(std::string("cannot ") + what + ": " + name + " is " + problem +
                    "; it is not the gateway's, and it is left as it is");
    }
    bool done = kernel::ResetEvent(event);
    int err = errno;
    kernel::CloseHandle(event);
    if (!done) {
        return Fail(std::string("cannot ") + what + ": resetting " + name +
                    " failed: " + std::strerror(err));
    }
    return kExitOk;
}

int Stop(bool wait, unsigned long seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A gateway that owns its mutex but has not yet made its stop event is still starting: with
    // --wait the caller (a package's removal, an installer) means "make it end", so the start
    // is waited for within the same bound rather than the request failing on a moment's timing.
    while (wait && std::chrono::steady_clock::now() < deadline && InstanceRuns() &&
           LookAt(kernel::ProbeNamedEvent, kStopEvent).result == kernel::ProbeResult::kAbsent)
        std::this_thread::sleep_for(kWaitStep);
    int rc = ResetExisting(kStopEvent, "request a stop", "stop");
    if (rc != kExitOk)
        return rc;
    std::printf("stop requested\n");
    if (!wait)
        return kExitOk;
    for (;;) {
        if (!InstanceRuns()) {
            std::printf("instance ended\n");
            return kExitOk;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kWaitStep);
    }
    std::fprintf(stderr, "varnekctl: the instance still runs after %lu s\n", seconds);
    return kExitStillRunning;
}

int Announce() {
    int rc = ResetExisting(kNewExpFileEvent, "announce a new export file", "announce");
    if (rc == kExitOk)
        std::printf("new export file announced\n");
    return rc;
}

bool ParseSeconds(const char* text, unsigned long* seconds) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > kMaxWaitSeconds)
        return false;
    *seconds = value;
    return true;
}

// The commands that read the gateway's files take the rest of the command line, their --help
// included; --runtime-dir before them names the folder where `terminals --live` finds the
// running gateway, and has no meaning for the rest.
int RunFileCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--runtime-dir") {
            if (i + 1 < argc && argv[i + 1][0] != '\0')
                UseRuntimeDir(argv[i + 1]);
            ++i;
            continue;
        }
        if (arg.substr(0, 14) == "--runtime-dir=") {
            if (arg.size() > 14)
                UseRuntimeDir(argv[i] + 14);
            continue;
        }
        if (arg == "check")
            return varnekctl::CheckCommand(argc - i - 1, argv + i + 1);
        if (arg == "terminals")
            return varnekctl::TerminalsCommand(argc - i - 1, argv + i + 1);
        if (arg == "journal")
            return varnekctl::JournalCommand(argc - i - 1, argv + i + 1);
        break;
    }
    return -1;
}

}  // namespace

namespace varnekctl {

bool GatewayRuns() {
    return InstanceRuns();
}

}  // namespace varnekctl

int main(int argc, char** argv) {
    if (int rc = RunFileCommand(argc, argv); rc >= 0)
        return rc;
    std::string command;
    StatusForm form = StatusForm::kWords;
    std::string formOption;
    bool wait = false;
    unsigned long seconds = 0;
    varnekctl::TextfileTarget textfile;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help" || arg == "help") {
            std::fputs(varnekctl::UsageText(), stdout);
            std::fputs(kExitCodesText, stdout);
            return kExitOk;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--runtime-dir" || arg.substr(0, 14) == "--runtime-dir=") {
            const char* dir = arg.size() > 13 ? argv[i] + 14 : (i + 1 < argc ? argv[++i] : nullptr);
            if (dir == nullptr || *dir == '\0')
                return Usage("--runtime-dir needs a folder");
            if (!UseRuntimeDir(dir)) {
                return Usage(
                    "--runtime-dir has no meaning on Windows: the objects live in the system's "
                    "namespaces");
            }
        } else if (arg == "--wait" || arg.substr(0, 7) == "--wait=") {
            const char* value = arg.size() > 6 ? argv[i] + 7 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!ParseSeconds(value, &seconds)) {
                return Usage("--wait needs a number of seconds from 0 to 86400");
            }
            wait = true;
        } else if (std::string problem;
                   varnekctl::TextfileOption(argc, argv, &i, &textfile, &problem)) {
            if (!problem.empty())
                return Usage(problem.c_str());
        } else if (arg == "--json" || arg == "--prometheus") {
            if (!formOption.empty() && formOption != arg)
                return Usage("--json and --prometheus exclude each other");
            formOption = arg;
            form = arg == "--json" ? StatusForm::kJson : StatusForm::kPrometheus;
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage(("unknown option " + std::string(arg)).c_str());
        } else if (command.empty()) {
            command = arg;
        } else {
            return Usage(("unexpected argument " + std::string(arg)).c_str());
        }
    }
    if (command.empty())
        return Usage("no command given");
    if (wait && command != "stop")
        return Usage("--wait goes with stop only");
    if (!formOption.empty() && command != "status")
        return Usage((formOption + " goes with status only").c_str());
    bool textfileOptions =
        !textfile.folder.empty() || !textfile.folderOwner.empty() || !textfile.probeUser.empty();
    if (textfileOptions &&
        (command != "status" || form != StatusForm::kPrometheus || textfile.folder.empty()))
        return Usage("--textfile DIR goes with status --prometheus, and its options with it");
    if (textfileOptions)
        return varnekctl::WriteTextfile(
            textfile, [] { return Status(StatusForm::kPrometheus, "status --prometheus"); });
    if (command == "status")
        return Status(form, formOption.empty() ? "status" : "status " + formOption);
    if (command == "stop")
        return Stop(wait, seconds);
    if (command == "announce")
        return Announce();
    return Usage(("unknown command " + command).c_str());
}
