// The installer's service steps (varnek-setup.dll): what the service is like before the
// installation changes anything (NoteService), and its command line and start type once the
// installer has registered it (ConfigureService).
//
// NoteService asks the service manager itself, never a tool's text output: whether the service
// exists, its start type, and whether it runs. A running service is stopped through the manager
// and waited for until it has ended (the manager's stop is the gateway's own stop, the one
// `varnekctl stop` makes), so that no file is replaced or removed under a gateway still
// stopping; the installation then starts it again unless it removes the product.
#include <cstdlib>
#include <string>

#include "packaging/windows/actions.h"

namespace {

using setup::Say;

constexpr const char kService[] = "VARNEK";
// How long a stop may take: the gateway's own stop is bounded by its idle accept time-out and
// the connection being served.
constexpr DWORD kStopBoundMs = 120000;
constexpr DWORD kStopStepMs = 250;

const char* StartTypeText(DWORD type) {
    switch (type) {
        case SERVICE_AUTO_START:
            return "automatic";
        case SERVICE_DEMAND_START:
            return "manual";
        case SERVICE_DISABLED:
            return "disabled";
        default:
            return "other";
    }
}

// Stops the service through the manager and waits until it has stopped; false after the bound.
bool StopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    ::ControlService(service, SERVICE_CONTROL_STOP, &status);
    for (DWORD waited = 0; waited <= kStopBoundMs; waited += kStopStepMs) {
        if (!::QueryServiceStatus(service, &status))
            return false;
        if (status.dwCurrentState == SERVICE_STOPPED)
            return true;
        ::Sleep(kStopStepMs);
    }
    return false;
}

}  // namespace

// Immediate. Sets VARNEK_EXISTED ("1" when a service VARNEK was registered), VARNEK_START (the
// start type the installation gives it: 2 automatic with AUTOSTART=1, 3 manual with
// AUTOSTART=0, otherwise the registered service's type, or manual for a new one) and
// VARNEK_WAS_RUNNING ("1" when it ran and was stopped here).
extern "C" __declspec(dllexport) UINT __stdcall NoteService(MSIHANDLE install) {
    const std::string autostart = setup::Property(install, "AUTOSTART");
    DWORD startType = SERVICE_DEMAND_START;
    UINT result = ERROR_SUCCESS;
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager == nullptr
            ? nullptr
            : ::OpenServiceA(manager, kService,
                             SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP);
    if (service != nullptr) {
        ::MsiSetPropertyA(install, "VARNEK_EXISTED", "1");
        DWORD size = 0;
        ::QueryServiceConfigA(service, nullptr, 0, &size);
        std::string buffer(size, '\0');
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        if (size != 0 && ::QueryServiceConfigA(service, config, size, &size))
            startType = config->dwStartType;
        SERVICE_STATUS status{};
        if (::QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
            // A stop already under way was asked for: it is waited for, not undone.
            const bool running = status.dwCurrentState != SERVICE_STOP_PENDING;
            Say(install, INSTALLMESSAGE_INFO, "VARNEK: stopping the service before the change");
            if (!StopAndWait(service)) {
                Say(install, INSTALLMESSAGE_ERROR,
                    "The service VARNEK did not stop within two minutes; nothing was changed. "
                    "Stop it (sc stop VARNEK) and run the installation again.");
                result = ERROR_INSTALL_FAILURE;
            } else if (running) {
                ::MsiSetPropertyA(install, "VARNEK_WAS_RUNNING", "1");
            }
        }
        ::CloseServiceHandle(service);
    }
    if (manager != nullptr)
        ::CloseServiceHandle(manager);
    if (autostart == "1")
        startType = SERVICE_AUTO_START;
    else if (autostart == "0")
        startType = SERVICE_DEMAND_START;
    ::MsiSetPropertyA(install, "VARNEK_START", std::to_string(startType).c_str());
    Say(install, INSTALLMESSAGE_INFO,
        std::string("VARNEK: the service's start type will be ") + StartTypeText(startType));
    return result;
}

// Deferred, after the installer registered the service, with CustomActionData
// "program|parameter file|start type". Writes the command line with the program's path in
// quotes, whatever form the installer registered (so it is quoted once, and a path with blanks
// can never be read as a shorter program), and the start type.
extern "C" __declspec(dllexport) UINT __stdcall ConfigureService(MSIHANDLE install) {
    const std::vector<std::string> data =
        setup::Fields(setup::Property(install, "CustomActionData"));
    if (data.size() != 3 || data[0].empty()) {
        Say(install, INSTALLMESSAGE_ERROR, "VARNEK: the service step got no program");
        return ERROR_INSTALL_FAILURE;
    }
    const std::string& program = data[0];
    const std::string& parameterFile = data[1];
    // The gateway takes everything after the program name as the path, quotes and blanks
    // included: a file named so would never be found.
    if (parameterFile.find('"') != std::string::npos ||
        (!parameterFile.empty() && (parameterFile.front() == ' ' || parameterFile.back() == ' '))) {
        Say(install, INSTALLMESSAGE_ERROR,
            "PARAMFILE \"" + parameterFile +
                "\" holds quotes or begins or ends with a blank: the gateway reads everything "
                "after its program name as the path, so give the path alone, without quotes.");
        return ERROR_INSTALL_FAILURE;
    }
    const DWORD startType = static_cast<DWORD>(std::strtoul(data[2].c_str(), nullptr, 10));
    const std::string commandLine =
        "\"" + program + "\"" + (parameterFile.empty() ? "" : " " + parameterFile);
    UINT result = ERROR_INSTALL_FAILURE;
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager == nullptr ? nullptr : ::OpenServiceA(manager, kService, SERVICE_CHANGE_CONFIG);
    if (service != nullptr &&
        ::ChangeServiceConfigA(service, SERVICE_NO_CHANGE,
                               startType == SERVICE_AUTO_START || startType == SERVICE_DISABLED
                                   ? startType
                                   : SERVICE_DEMAND_START,
                               SERVICE_NO_CHANGE, commandLine.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr)) {
        Say(install, INSTALLMESSAGE_INFO, "VARNEK: the service's command line is " + commandLine);
        result = ERROR_SUCCESS;
    } else {
        Say(install, INSTALLMESSAGE_ERROR,
            "The service VARNEK cannot be configured (system error " +
                std::to_string(::GetLastError()) + ")");
    }
    if (service != nullptr)
        ::CloseServiceHandle(service);
    if (manager != nullptr)
        ::CloseServiceHandle(manager);
    return result;
}
