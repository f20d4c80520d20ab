// The installer's service steps (varnek-setup.dll): what the service is like before the
// installation changes anything (NoteService), and its command line and start type once the
// installer has registered it (ConfigureService).
//
// NoteService asks the service manager itself, never a tool's text output: whether the service
// exists, its start type, and whether it runs. When it may not ask (a repair by an account the
// manager refuses), the start type is left as it is rather than guessed. A running service is
// stopped through the manager and waited for until it has ended (the manager's stop is the
// gateway's own stop, the one `varnekctl stop` makes), so that no file is replaced or removed under
// a gateway still stopping; the installation then starts it again unless it removes the product.
#include <cwchar>
#include <string>

#include "packaging/windows/actions.h"

namespace {

using setup::Say;

constexpr const wchar_t kService[] = L"VARNEK";
// How long a stop may take: the gateway's own stop is bounded by its idle accept time-out and
// the connection being served.
constexpr DWORD kStopBoundMs = 120000;
constexpr DWORD kStopStepMs = 250;

const wchar_t* StartTypeText(DWORD type) {
    switch (type) {
        case SERVICE_AUTO_START:
            return L"automatic";
        case SERVICE_DEMAND_START:
            return L"manual";
        case SERVICE_DISABLED:
            return L"disabled";
        default:
            return L"other";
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
// AUTOSTART=0, otherwise the registered service's type, or manual for a new one; empty when the
// registered service's type cannot be read, so that it is left as it is) and VARNEK_WAS_RUNNING
// ("1" when it ran and was stopped here).
extern "C" __declspec(dllexport) UINT __stdcall NoteService(MSIHANDLE install) {
    const std::wstring autostart = setup::Property(install, L"AUTOSTART");
    DWORD startType = SERVICE_DEMAND_START;
    bool known = true;
    UINT result = ERROR_SUCCESS;
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const DWORD managerError = manager == nullptr ? ::GetLastError() : ERROR_SUCCESS;
    SC_HANDLE service =
        manager == nullptr
            ? nullptr
            : ::OpenServiceW(manager, kService,
                             SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP);
    const DWORD serviceError = manager == nullptr   ? managerError
                               : service == nullptr ? ::GetLastError()
                                                    : ERROR_SUCCESS;
    if (service == nullptr && serviceError != ERROR_SERVICE_DOES_NOT_EXIST) {
        // It may be there: the rollback must not remove it, nor the configuration guess its
        // start type.
        ::MsiSetPropertyW(install, L"VARNEK_EXISTED", L"1");
        known = false;
        Say(install, INSTALLMESSAGE_INFO,
            L"VARNEK: the service's state cannot be read (system error " +
                std::to_wstring(serviceError) +
                L"); its start type is left as it is, and a running service is not stopped by "
                L"this step");
    }
    if (service != nullptr) {
        ::MsiSetPropertyW(install, L"VARNEK_EXISTED", L"1");
        DWORD size = 0;
        ::QueryServiceConfigW(service, nullptr, 0, &size);
        std::string buffer(size, '\0');
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (size != 0 && ::QueryServiceConfigW(service, config, size, &size)) {
            startType = config->dwStartType;
        } else {
            known = false;
            Say(install, INSTALLMESSAGE_INFO,
                L"VARNEK: the service's settings cannot be read (system error " +
                    std::to_wstring(::GetLastError()) + L"); its start type is left as it is");
        }
        SERVICE_STATUS status{};
        if (::QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
            // A stop already under way was asked for: it is waited for, not undone.
            const bool running = status.dwCurrentState != SERVICE_STOP_PENDING;
            Say(install, INSTALLMESSAGE_INFO, L"VARNEK: stopping the service before the change");
            if (!StopAndWait(service)) {
                Say(install, INSTALLMESSAGE_ERROR,
                    L"The service VARNEK did not stop within two minutes; nothing was changed. "
                    L"Stop it (sc stop VARNEK) and run the installation again.");
                result = ERROR_INSTALL_FAILURE;
            } else if (running) {
                ::MsiSetPropertyW(install, L"VARNEK_WAS_RUNNING", L"1");
            }
        }
        ::CloseServiceHandle(service);
    }
    if (manager != nullptr)
        ::CloseServiceHandle(manager);
    if (autostart == L"1" || autostart == L"0") {
        startType = autostart == L"1" ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
        known = true;
    }
    ::MsiSetPropertyW(install, L"VARNEK_START", known ? std::to_wstring(startType).c_str() : L"");
    Say(install, INSTALLMESSAGE_INFO,
        known
            ? std::wstring(L"VARNEK: the service's start type will be ") + StartTypeText(startType)
            : std::wstring(L"VARNEK: the service's start type stays as it is"));
    return result;
}

// Deferred, after the installer registered the service, with CustomActionData
// "program|parameter file|start type" (an empty start type: leave it as it is). Writes the
// command line with the program's path in quotes, whatever form the installer registered (so it
// is quoted once, and a path with blanks can never be read as a shorter program), and the start
// type.
extern "C" __declspec(dllexport) UINT __stdcall ConfigureService(MSIHANDLE install) {
    const std::vector<std::wstring> data =
        setup::Fields(setup::Property(install, L"CustomActionData"));
    if (data.size() != 3 || data[0].empty()) {
        Say(install, INSTALLMESSAGE_ERROR, L"VARNEK: the service step got no program");
        return ERROR_INSTALL_FAILURE;
    }
    const std::wstring& program = data[0];
    const std::wstring& parameterFile = data[1];
    // The gateway takes everything after the program name as the path, quotes and blanks
    // included: a file named so would never be found.
    if (parameterFile.find(L'"') != std::wstring::npos ||
        (!parameterFile.empty() &&
         (parameterFile.front() == L' ' || parameterFile.back() == L' '))) {
        Say(install, INSTALLMESSAGE_ERROR,
            L"PARAMFILE \"" + parameterFile +
                L"\" holds quotes or begins or ends with a blank: the gateway reads everything "
                L"after its program name as the path, so give the path alone, without quotes.");
        return ERROR_INSTALL_FAILURE;
    }
    DWORD startType = SERVICE_NO_CHANGE;
    if (!data[2].empty()) {
        const DWORD given = static_cast<DWORD>(std::wcstoul(data[2].c_str(), nullptr, 10));
        startType =
            given == SERVICE_AUTO_START || given == SERVICE_DISABLED ? given : SERVICE_DEMAND_START;
    }
    const std::wstring commandLine =
        L"\"" + program + L"\"" + (parameterFile.empty() ? L"" : L" " + parameterFile);
    UINT result = ERROR_INSTALL_FAILURE;
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager == nullptr ? nullptr : ::OpenServiceW(manager, kService, SERVICE_CHANGE_CONFIG);
    if (service != nullptr &&
        ::ChangeServiceConfigW(service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE,
                               commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr)) {
        Say(install, INSTALLMESSAGE_INFO, L"VARNEK: the service's command line is " + commandLine);
        result = ERROR_SUCCESS;
    } else {
        Say(install, INSTALLMESSAGE_ERROR,
            L"The service VARNEK cannot be configured (system error " +
                std::to_wstring(::GetLastError()) + L")");
    }
    if (service != nullptr)
        ::CloseServiceHandle(service);
    if (manager != nullptr)
        ::CloseServiceHandle(manager);
    return result;
}
