// The service shell: talks to the service control manager and leaves everything else to the
// program's body, which runs exactly as it does when started by hand.
//
// The body runs on a thread of its own rather than on the thread the manager calls back on: the
// service's main function then only watches it, and can report a growing checkpoint while the
// body ends in its own time. The stop goes through the program's own stop event, so that a stop
// by the manager and one by `varnekctl stop` are the same stop.
#include <atomic>
#include <mutex>
#include <string>

#include "extern/kernel/service.h"
#include "extern/kernel/win32/kernel_win32.h"

// Needs the declarations of windows.h before it.
#include <tlhelp32.h>

namespace kernel {
namespace {

// How often the stop is reported as still pending (and delivered again when it could not be
// yet); the manager sees a new checkpoint within each wait hint, which is five of these steps.
constexpr DWORD kStopStepMs = 1000;
constexpr DWORD kStopWaitHintMs = 5 * kStopStepMs;

struct Service {
    const char* name = nullptr;
    const char* stopEvent = nullptr;
    ServiceBody body = nullptr;
    char* commandLine = nullptr;
    int result = 0;

    SERVICE_STATUS_HANDLE handle = nullptr;
    std::mutex statusLock;
    SERVICE_STATUS status{};  // guarded by statusLock

    std::atomic<bool> stopAsked{false};
    std::atomic<bool> stopDelivered{false};
};

Service g_service;

// Reports `state` to the manager. A stop pending report counts the checkpoint up; the final
// report carries the body's result.
void Report(DWORD state) {
    std::lock_guard<std::mutex> lock(g_service.statusLock);
    SERVICE_STATUS& s = g_service.status;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN : 0;
    s.dwWin32ExitCode = NO_ERROR;
    s.dwServiceSpecificExitCode = 0;
    s.dwWaitHint = 0;
    switch (state) {
        case SERVICE_STOP_PENDING:
            ++s.dwCheckPoint;
            s.dwWaitHint = kStopWaitHintMs;
            break;
        case SERVICE_STOPPED:
            s.dwCheckPoint = 0;
            if (g_service.result != 0) {
                s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
                s.dwServiceSpecificExitCode = static_cast<DWORD>(g_service.result);
            }
            break;
        default:
            s.dwCheckPoint = 0;
            break;
    }
    ::SetServiceStatus(g_service.handle, &s);
}

// The stop request, as an outside program makes it: the existing event reset, after the same
// owner check. False while the event does not exist yet (the body is still starting) or is not
// the program's.
bool DeliverStop() {
    Handle event = OpenNamedEvent(g_service.stopEvent);
    if (event == nullptr)
        return false;
    bool delivered = OwnerProblem(event).empty() && ResetEvent(event);
    CloseHandle(event);
    return delivered;
}

void AskStop() {
    g_service.stopAsked = true;
    if (!g_service.stopDelivered)
        g_service.stopDelivered = DeliverStop();
}

DWORD WINAPI OnControl(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_PRESHUTDOWN:
            AskStop();
            Report(SERVICE_STOP_PENDING);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

DWORD WINAPI RunBody(void* /*unused*/) {
    return static_cast<DWORD>(g_service.body(g_service.commandLine));
}

void WINAPI ServiceMain(DWORD /*argc*/, char** /*argv*/) {
    // The start parameters of "sc start" are not used: the parameter file comes from the
    // service's command line, as when the program is started by hand.
    g_service.handle = ::RegisterServiceCtrlHandlerExA(g_service.name, OnControl, nullptr);
    if (g_service.handle == nullptr)
        return;
    Report(SERVICE_RUNNING);
    HANDLE body = ::CreateThread(nullptr, 0, RunBody, nullptr, 0, nullptr);
    if (body == nullptr) {
        g_service.result = static_cast<int>(::GetLastError());
        Report(SERVICE_STOPPED);
        return;
    }
    while (::WaitForSingleObject(body, kStopStepMs) == WAIT_TIMEOUT) {
        if (g_service.stopAsked) {
            AskStop();
            Report(SERVICE_STOP_PENDING);
        }
    }
    DWORD exitCode = 0;
    ::GetExitCodeThread(body, &exitCode);
    ::CloseHandle(body);
    g_service.result = static_cast<int>(exitCode);
    Report(SERVICE_STOPPED);
}

// The command line less the program name and the blanks after it, as the C runtime hands it
// to WinMain: a program name in double quotes ends at the closing quote, any other at the first
// blank or tab.
char* CommandLineAfterProgram() {
    char* p = ::GetCommandLineA();
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"')
            ++p;
        if (*p == '"')
            ++p;
    } else {
        while (*p != '\0' && *p != ' ' && *p != '\t')
            ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// The executable name of process `pid` in the snapshot, or empty.
std::string ProcessName(HANDLE snapshot, DWORD pid, DWORD* parent) {
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32First(snapshot, &entry); more;
         more = ::Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) {
            if (parent != nullptr)
                *parent = entry.th32ParentProcessID;
            return entry.szExeFile;
        }
    }
    return {};
}

// True when the service control manager (services.exe) started this process: it is the parent
// of every service process it starts. Asked before connecting to the manager, because the
// connect attempt of a process the manager did not start can take seconds to fail (Wine waits
// ten on a control pipe that belongs to another service).
bool StartedByServiceManager() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return true;  // cannot tell: let the connect attempt decide
    DWORD parent = 0;
    bool byManager = false;
    if (!ProcessName(snapshot, ::GetCurrentProcessId(), &parent).empty())
        byManager =
            ::lstrcmpiA(ProcessName(snapshot, parent, nullptr).c_str(), "services.exe") == 0;
    ::CloseHandle(snapshot);
    return byManager;
}

}  // namespace

int ServiceEntry(const char* serviceName, const char* stopEventName, ServiceBody body) {
    g_service.name = serviceName;
    g_service.stopEvent = stopEventName;
    g_service.body = body;
    g_service.commandLine = CommandLineAfterProgram();

    char name[256] = {};
    ::lstrcpynA(name, serviceName, sizeof name);
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    // Returns once the service has stopped. A process the manager did not start is a program
    // like any other: it is not asked to connect, and should it be, the call fails
    // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) and the body runs here all the same.
    if (StartedByServiceManager() && ::StartServiceCtrlDispatcherA(table))
        return g_service.result;
    return body(g_service.commandLine);
}

}  // namespace kernel
