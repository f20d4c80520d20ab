// WinMain and the service's three stages, in the order in which they run.
#include "core/varnek.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/keyini.h"
#include "config/startup.h"
#include "connections/forwarder.h"
#include "connections/session.h"
#include "counters/counters.h"
#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"
#include "journal/journal_rotation.h"
#include "terminals/maintenance.h"
#include "terminals/registry.h"

namespace {

constexpr const char kModule[] = "varnek";

// The events other programs use to see and steer the service. They live from VarnekInit to
// the end of VarnekExit; "NewExpFileEvent" is g_newExpFileEvent, where the maintenance thread
// reaches it.
kernel::Handle s_stopEvent = nullptr;
kernel::Handle s_startEvent = nullptr;

// The maintenance run that the accept loop started last, until the loop has seen it end.
// Static so that a run left running after a failed accept stays reachable until the process
// ends. Main thread only.
kernel::Handle s_maintenanceThread = nullptr;

// Exit code given to a run that a stop request ends; the accept loop never reads it.
constexpr uint32_t kStoppedRunExitCode = 1;

constexpr size_t kSocketErrorTextSize = 80;

// The exit status for the step at which VarnekInit failed. Main thread only.
int s_initFailure = kExitStopped;

// Ends start-up at a failed step: VarnekInit's 0, with the step's exit status kept for WinMain.
int InitFailed(int status) {
    s_initFailure = status;
    return 0;
}

// The stop test. A reset "StopVarnekEvent" asks for the stop, and only then is the event set
// again: a set after a look that found it signalled would undo a reset that an outside program
// made between the look and the set, and that stop request would be lost. That holds only
// because the look itself leaves the event as it is: a zero-time wait on an auto-reset event
// (one another program made first) would take its signal, and with no set after it the next
// look would find a stop that nobody asked for. A look that fails is no request and leaves the
// event alone.
bool TakeStopRequest() {
    if (kernel::PeekEvent(s_stopEvent) != kernel::kWaitTimeout)
        return false;
    kernel::SetEvent(s_stopEvent);
    return true;
}

// A named object that could not be created: another owner's object under its name is refused
// with its own status (and, the log being open for the events, an entry there; the kernel
// layer has told the system's log which owner it was), any other failure is kExitNamedObjects.
int ObjectFailed(const char* name, uint32_t lastError, bool logOpen) {
    if (lastError != kernel::kErrorInvalidOwner)
        return kExitNamedObjects;
    if (logOpen) {
        char text[96];
        std::snprintf(text, sizeof text, "Fehler: %s gehoert einem fremden Konto!", name);
        CLogWrite(kModule, "VarnekInit()", 1, 0, static_cast<int>(lastError), text, "");
    }
    return kExitForeignObject;
}

// Starts one maintenance run; null when the thread cannot be started (not logged: the next
// change of the hour tries again).
kernel::Handle StartMaintenanceRun() {
    return kernel::StartThread(BdeSetClockThread);
}

// Serves the connection just accepted and closes it.
void ServeConnection(const VarnekConfig* config, int clientSocket, char* clientIP) {
    Count(&GatewayCounters::connections);
    NormalizeIPString(clientIP);
    std::strcpy(g_incomingRecord.deviceType, "BDE-Terminal");
    std::memcpy(g_incomingRecord.ip, clientIP, sizeof g_incomingRecord.ip);
    std::memcpy(g_incomingRecord.bookingHeader + kBookingIpOffset, clientIP,
                sizeof g_incomingRecord.ip);

    if (HandleSession(config, clientSocket) == 0) {
        CLogWrite(kModule, "VarnekWork()", 1, 0, 0, "Fehler: Funktion HandleSession()!", "");
    }
    int rc = CSocketClose(clientSocket);
    if (rc != 0) {
        int code = 0;
        char text[kSocketErrorTextSize] = {};
        CSocketGetError(&code, text, sizeof text);
        CLogWrite(kModule, "VarnekWork()", 1, rc, code, "CSocketClose() Fehler: Socketclose!",
                  text);
    }
}

// The notice of a start: what runs, from which file, where, with how many terminals. Without it
// a log at ERRLEVEL 100 would not tell when the service ran; as the log's header it heads every
// file the log begins during the run, so the run's start stays in the log however much follows.
void LogStart(const char* path, const VarnekConfig* config) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "Hinweis: VARNEK gestartet! Version: %s Port: %d Terminals: %d", VARNEK_VERSION,
                  config->SRVPORT, g_terminalTable.count.load(std::memory_order_relaxed));
    CLogWriteHeader(kModule, "VarnekInit()", 100, 0, 0, text,
                    (std::string("Parameterdatei: ") + path).c_str());
}

// The notice of the end of a run that started: why, and the exit status.
void LogEnd(int status) {
    char text[96];
    std::snprintf(text, sizeof text, "Hinweis: VARNEK beendet! Grund: %s Exitstatus: %d",
                  status == kExitStopped ? "Stopp angefordert" : "Fehler in VarnekWork()", status);
    CLogWrite(kModule, "WinMain()", 100, status, 0, text, "");
}

}  // namespace

int WinMain(void* /*instance*/, void* /*previousInstance*/, char* commandLine, int /*showMode*/) {
    // One instance per host: a second start ends here, before it reads or opens anything.
    uint32_t lastError = 0;
    kernel::Handle mutex = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
    if (mutex == nullptr)
        return ObjectFailed("VARNEK_MTX", lastError, false);
    if (lastError == kernel::kErrorAlreadyExists) {
        // Our handle to the other instance's mutex goes; the mutex stays with its owner. The
        // service asked for runs already, so this start is no failure.
        kernel::CloseHandle(mutex);
        return kExitStopped;
    }

    VarnekConfig config{};
    if (VarnekInit(commandLine, &config) == 0)
        return VarnekInitFailure();

    int status = kExitStopped;
    if (VarnekWork(&config) == 0) {
        CLogWrite(kModule, "WinMain()", 1, 0, 0, "Fehler: Funktion VarnekWork()!", "");
        status = kExitAcceptFailed;
    }
    VarnekExit(&config);
    EndCounters();
    LogEnd(status);

    kernel::CloseHandle(mutex);
    return status;
}

int VarnekInitFailure() {
    return s_initFailure;
}

int VarnekInit(const char* commandLine, VarnekConfig* config) {
    const char* path = commandLine[0] == '\0' ? kDefaultParameterFile : commandLine;

    // Until the log is open a failure ends the process silently; but a `//` comment that LF line
    // ends without CR let run on over the lines after it, which no reader of the file would
    // see, is named outside the log.
    int err = 0;
    int errLine = 0;
    ParamDescriptor* table = VarnekParamTable();
    if (KeyIniProcess(path, KEYINI_READ, table, kVarnekParamCount, &err, &errLine) == 0) {
        if (err != KEYINI_ERR_OPEN &&
            LookAtLineEnds(path, table, kVarnekParamCount).commentRunsOn) {
            kernel::ReportBeforeLog(std::string("the parameter file ") + path +
                                    " cannot be read (line " + std::to_string(errLine) +
                                    "): " + LineEndAdvice(path));
        }
        return InitFailed(kExitParameterFile);
    }

    // A BCHGIP that does not fit its 15 characters is refused rather than cut: a cut address
    // would send bookings to another host. It is logged once the log is open, with the other
    // settings the gateway cannot run with (config/startup.h, shared with varnekctl check).
    const bool settingsTaken = CopySettings(table, config) != 0;
    // A log without a bound would grow until the disk is full: an unusable MAXLOGSIZE gets its
    // listed default, and the log says so.
    const std::vector<const char*> filled = ApplySettingRules(config);

    if (CLogInit(config->LOGDATEI, config->ERRLEVEL, config->MAXLOGSIZE) == 0)
        return InitFailed(kExitLog);
    for (const char* key : filled)
        CLogWrite(kModule, "VarnekInit()", 1, 0, 0, RuleLogText(key, *config).c_str(), "");

    const std::vector<StartupProblem> problems = StartupProblems(table, *config, settingsTaken);
    if (!problems.empty()) {
        int status = kExitSettingRefused;
        for (const StartupProblem& problem : problems) {
            if (problem.refusal == StartRefusal::kLog)
                status = kExitLog;  // the log opened after all; the folder went meanwhile
            else
                CLogWrite(kModule, "VarnekInit()", 1, 0, 0, problem.logText.c_str(), "");
        }
        return InitFailed(status);
    }

    if (LoadTerminalTable(config->TERMDAT) == 0)
        return InitFailed(kExitTerminalFile);

    // The two journals turn over weekly by themselves; the terminal file never does.
    journal::ForgetRotations();
    journal::RotateWeekly(config->MSGINDAT);
    journal::RotateWeekly(config->MSGOUTDAT);

    int rc = CSocketServerInit(&config->listenSocket, config->SRVPORT, &config->SRVPORT);
    if (rc != 0) {
        int code = 0;
        char text[kSocketErrorTextSize] = {};
        CSocketGetError(&code, text, sizeof text);
        CLogWrite(kModule, "VarnekInit()", 1, rc, code, "Fehler: Fkt. CSocketServerInit()!", text);
        return InitFailed(kExitListen);
    }

    rc = CGetLocalIPString(config->localIP, sizeof config->localIP);
    if (rc != 0) {
        int code = 0;
        char text[kSocketErrorTextSize] = {};
        CSocketGetError(&code, text, sizeof text);
        CLogWrite(kModule, "VarnekInit()", 1, rc, code, "Fehler: Fkt. CGetLocalIPString()!", text);
    }

    // An event that exists already (an outside program made it first) is taken in the state
    // it has; its creation flags then do not apply.
    uint32_t eventError = 0;
    g_newExpFileEvent = kernel::CreateNamedEvent("NewExpFileEvent", true, true, &eventError);
    if (g_newExpFileEvent == nullptr)
        return InitFailed(ObjectFailed("NewExpFileEvent", eventError, true));
    s_stopEvent = kernel::CreateNamedEvent("StopVarnekEvent", true, true, &eventError);
    if (s_stopEvent == nullptr)
        return InitFailed(ObjectFailed("StopVarnekEvent", eventError, true));
    // A service manager stops a process with SIGTERM (a console with SIGINT): from here on
    // either resets "StopVarnekEvent" exactly as varnekctl does. Should the handler not go in,
    // the signals keep their default action and end the process at once.
    kernel::InstallStopSignals("StopVarnekEvent");
    s_startEvent = kernel::CreateNamedEvent("StartVarnekEvent", true, false, &eventError);
    if (s_startEvent == nullptr)
        return InitFailed(ObjectFailed("StartVarnekEvent", eventError, true));

    // Published before the start is signalled: whoever sees the start finds the counters. A
    // gateway without them still serves; only the outside view is missing.
    if (int error = PublishCounters(); error != 0) {
        CLogWrite(kModule, "VarnekInit()", 1, 0, error,
                  "Fehler: Zaehler nicht veroeffentlicht (VarnekCounters)!", std::strerror(error));
    }
    SetCounter(&GatewayCounters::terminalsCapacity, kTerminalCapacity);

    kernel::SetEvent(s_startEvent);
    LogStart(path, config);
    return 1;
}

int VarnekWork(VarnekConfig* config) {
    if (g_terminalTable.count.load(std::memory_order_acquire) > 0 && config->TERMCHECK != 0) {
        s_maintenanceThread = StartMaintenanceRun();
    }
    int hour = kernel::LocalNow().tm_hour;

    while (true) {
        std::memset(&g_incomingRecord, 0, sizeof g_incomingRecord);
        std::memset(&g_replyRecord, 0, sizeof g_replyRecord);

        int clientSocket = -1;
        char clientIP[16] = {};
        int rc = CSocketServerOpen(config->listenSocket, &clientSocket, clientIP, config->SRVTOUT);
        if (rc == 0) {
            ServeConnection(config, clientSocket, clientIP);
        } else {
            int code = 0;
            char text[kSocketErrorTextSize] = {};
            if (CSocketGetError(&code, text, sizeof text) != 0) {
                // A real accept error; a run under way is left to end with the process.
                CLogWrite(kModule, "VarnekWork()", 1, rc, code, text, "Fehler: CSocketServerOpen!");
                return 0;
            }
        }

        // Between connections, after a served connection as after an accept that timed out:
        // with terminals connecting closer together than SRVTOUT the loop would otherwise never
        // see a stop request or the change of the hour. The checks read the event's state
        // from the memory its file is mapped to, the run's exit code from the thread's record
        // and the clock from the C library: no system call, and none of them waits.
        bool stopRequested = TakeStopRequest();

        if (config->TERMCHECK == 0) {
            if (stopRequested)
                return 1;
            continue;
        }

        uint32_t exitCode = 0;
        if (s_maintenanceThread != nullptr &&
            !kernel::GetThreadExitCode(s_maintenanceThread, &exitCode)) {
            exitCode = 0;  // a handle that answers nothing counts as an ended run
        }

        if (stopRequested) {
            if (exitCode == kernel::kStillActive) {
                // The stop does not wait for the run: it ends at its next library wait, pause
                // or check, none of which holds a lock, so shut-down cannot block on it.
                kernel::TerminateThread(s_maintenanceThread, kStoppedRunExitCode);
            }
            kernel::CloseHandle(s_maintenanceThread);
            s_maintenanceThread = nullptr;
            return 1;
        }

        if (exitCode == kernel::kStillActive)
            continue;
        if (s_maintenanceThread != nullptr) {
            kernel::CloseHandle(s_maintenanceThread);
            s_maintenanceThread = nullptr;
        }

        // Any change of the hour counts, also when the clock was set back.
        int now = kernel::LocalNow().tm_hour;
        if (now == hour)
            continue;
        hour = now;
        s_maintenanceThread = StartMaintenanceRun();
    }
}

int VarnekExit(VarnekConfig* config) {
    int rc = CSocketClose(config->listenSocket);
    if (rc != 0)
        CLogWrite(kModule, "VarnekExit()", 1, rc, 0, "Fehler: CSocketClose!", "");

    rc = CSocketCleanup();
    if (rc != 0)
        CLogWrite(kModule, "VarnekExit()", 100, 0, 0, "Fehler: CSocketCleanup!", "");

    // Left signalled: a stopped service reads as "not asked to stop" to the next start.
    kernel::SetEvent(s_stopEvent);

    kernel::CloseHandle(g_newExpFileEvent);
    kernel::CloseHandle(s_startEvent);
    kernel::CloseHandle(s_stopEvent);
    return 1;
}
