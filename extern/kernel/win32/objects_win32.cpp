// Named mutex and named events as Win32 kernel objects, under the names the service uses.
//
// The system keeps them: an object lives as long as some process holds a handle to it and
// vanishes with its last holder, also when that holder is killed, so nothing an ended run
// leaves can pass for a live object. Names without a prefix live in the caller's session
// namespace; "Global\" and "Local\" are the system's own namespace prefixes and pass through.
//
// The objects are created with a security descriptor of the layer's own rather than the
// default: full access for the creating user, for SYSTEM and for the Administrators group,
// and for nobody else. The default one comes from the account that starts the gateway; for the
// system account it need not let administrators reset the events, and then an administrator
// could not stop the gateway. And no other user should be able to stop it or announce an
// export file.
//
// A name that another account took first is refused, not adopted (owner_win32.cpp).
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "extern/faults/faults.h"
#include "extern/kernel/win32/kernel_win32.h"

// Needs the declarations of windows.h before it.
#include <sddl.h>

namespace kernel {
namespace {

// Longest object name, the same on every platform so that a name is valid everywhere or
// nowhere; far below the system's own limit.
constexpr size_t kNameMax = 200;

// Access asked for when opening: what the layer's calls need, and no more; READ_CONTROL for the
// owner check (OwnerProblem).
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL;

// True when `name` may name an object: the part after an optional namespace prefix is not
// empty, not longer than kNameMax, does not start with a dot and holds no slash, backslash or
// control character. The system would take more; these are the names that also work on the
// other platform, and an empty name would silently make an unnamed object.
bool ValidName(const char* name) {
    if (name == nullptr)
        return false;
    std::string_view n(name);
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (n.substr(0, prefix.size()) == prefix) {
            n.remove_prefix(prefix.size());
            break;
        }
    }
    if (n.empty() || n.size() > kNameMax || n[0] == '.')
        return false;
    for (char c : n) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

// -- security --------------------------------------------------------------------------------

// The security attributes for new objects, built once. Null when they cannot be built: the
// object then gets the default security, which still lets its creator control it.
SECURITY_ATTRIBUTES* ObjectSecurity() {
    // Protected DACL: generic all for SYSTEM, Administrators and the creating user.
    static SECURITY_ATTRIBUTES* attributes =
        win32::UserSid().empty() ? nullptr
                                 : win32::SecurityFromSddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" +
                                                           win32::UserSid() + ")");
    return attributes;
}

// -- handles ---------------------------------------------------------------------------------

struct MutexObject : NativeObject {
    explicit MutexObject(HANDLE h) : NativeObject(Kind::kMutex, h) {}
    // The system's ownership belongs to a thread; the count tells how much of it was taken
    // through this handle, so that closing the handle can give that up (on the owning thread).
    ~MutexObject() override {
        while (ownCount > 0 && ::ReleaseMutex(handle))
            --ownCount;
    }
    std::mutex mutex;
    int ownCount = 0;  // guarded by mutex
};

struct EventObject : NativeObject {
    explicit EventObject(HANDLE h) : NativeObject(Kind::kEvent, h) {}
};

MutexObject* AsMutex(Handle h) {
    return IsLiveHandle(h, Object::Kind::kMutex) ? static_cast<MutexObject*>(h) : nullptr;
}

EventObject* AsEvent(Handle h) {
    return IsLiveHandle(h, Object::Kind::kEvent) ? static_cast<EventObject*>(h) : nullptr;
}

// A wait on `object` that a stop request of the calling thread ends early, as a time-out.
uint32_t WaitStoppable(HANDLE object, uint32_t timeoutMs) {
    HANDLE stop = win32::CurrentStopEvent();
    DWORD r;
    if (stop == nullptr || timeoutMs == 0) {
        r = ::WaitForSingleObject(object, timeoutMs);
    } else {
        HANDLE both[2] = {object, stop};
        r = ::WaitForMultipleObjects(2, both, FALSE, timeoutMs);
        if (r == WAIT_OBJECT_0 + 1)
            return kWaitTimeout;
    }
    switch (r) {
        case WAIT_OBJECT_0:
            return kWaitSignalled;
        case WAIT_ABANDONED:
            // A mutex whose owner ended while owning it: ours now, as if it had been free.
            return kWaitSignalled;
        case WAIT_TIMEOUT:
            return kWaitTimeout;
        default:
            win32::SetErrnoFromLastError();
            return kWaitFailed;
    }
}

// The refusal of an object that existed under `name` with an owner the layer does not trust
// (`problem`), or that refused this account any access: the handle, if any, is closed, the
// reason goes to the Event Log, and the create call fails with kErrorInvalidOwner.
Handle RefuseForeign(const char* name, HANDLE h, const std::string& problem, uint32_t* lastError) {
    if (h != nullptr)
        ::CloseHandle(h);
    win32::ReportToEventLog(std::string("The named object ") + name + " exists already and is " +
                            problem +
                            ": it is not taken, and the gateway does not start. End the "
                            "program that holds it, or restart the host.");
    if (lastError != nullptr)
        *lastError = kErrorInvalidOwner;
    errno = EACCES;
    return nullptr;
}

// After a create call: the existing object's refusal, or null when the object may be used
// (new, or existing with a trusted owner). An object of another account whose access list
// leaves this account out fails the create call itself with access denied.
// `error` is the create call's last error; on a refusal the last error is the check's.
bool ForeignObject(HANDLE h, DWORD error, std::string* problem) {
    if (h == nullptr) {
        if (error != ERROR_ACCESS_DENIED)
            return false;
        *problem = "closed to this account";
        return true;
    }
    if (error != ERROR_ALREADY_EXISTS)
        return false;
    *problem = win32::OwnerProblem(h);
    return !problem->empty();
}

ProbeResult ProbeResultOfOpenFailure() {
    DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ProbeResult::kAbsent
                                                                          : ProbeResult::kFailed;
}

// The stop event's handle for the console control handler; null until InstallStopSignals.
std::atomic<HANDLE> g_stopSignalEvent{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;  // closing, log-off, shut-down: the system's default handling
    HANDLE stop = g_stopSignalEvent.load();
    if (stop != nullptr)
        ::ResetEvent(stop);
    return TRUE;  // handled: the process goes on and stops in order
}

}  // namespace

Handle CreateNamedMutex(const char* name, bool initiallyOwned, uint32_t* lastError) {
    if (lastError != nullptr)
        *lastError = 0;
    if (VARNEK_FAULT("kernel.create_mutex")) {
        errno = EACCES;
        return nullptr;
    }
    if (!ValidName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    HANDLE h = ::CreateMutexA(ObjectSecurity(), initiallyOwned ? TRUE : FALSE, name);
    const DWORD created = ::GetLastError();
    if (std::string problem; ForeignObject(h, created, &problem))
        return RefuseForeign(name, h, problem, lastError);
    if (h == nullptr) {
        win32::SetErrnoFromLastError();
        return nullptr;
    }
    // Asking for ownership of a mutex that existed gives none: its creator set it.
    bool existed = created == ERROR_ALREADY_EXISTS;
    auto* mutex = new MutexObject(h);
    if (!existed && initiallyOwned)
        mutex->ownCount = 1;
    if (existed && lastError != nullptr)
        *lastError = kErrorAlreadyExists;
    RegisterHandle(mutex);
    return mutex;
}

Handle OpenNamedMutex(const char* name) {
    if (!ValidName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    HANDLE h = ::OpenMutexA(kMutexAccess, FALSE, name);
    if (h == nullptr) {
        win32::SetErrnoFromLastError();
        return nullptr;
    }
    auto* mutex = new MutexObject(h);
    RegisterHandle(mutex);
    return mutex;
}

bool ReleaseMutex(Handle mutex) {
    MutexObject* m = AsMutex(mutex);
    if (m == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->ownCount == 0 || !::ReleaseMutex(m->handle))
        return false;
    --m->ownCount;
    return true;
}

Handle CreateNamedEvent(const char* name, bool manualReset, bool initiallySignalled,
                        uint32_t* lastError) {
    if (lastError != nullptr)
        *lastError = 0;
    if (VARNEK_FAULT("kernel.create_event")) {
        errno = EACCES;
        return nullptr;
    }
    if (!ValidName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    // An event of that name is handed over as it is: the two flags then do not apply. A name
    // held by a mutex fails (ERROR_INVALID_HANDLE).
    HANDLE h = ::CreateEventA(ObjectSecurity(), manualReset ? TRUE : FALSE,
                              initiallySignalled ? TRUE : FALSE, name);
    const DWORD created = ::GetLastError();
    if (std::string problem; ForeignObject(h, created, &problem))
        return RefuseForeign(name, h, problem, lastError);
    if (h == nullptr) {
        win32::SetErrnoFromLastError();
        return nullptr;
    }
    bool existed = created == ERROR_ALREADY_EXISTS;
    auto* event = new EventObject(h);
    if (existed && lastError != nullptr)
        *lastError = kErrorAlreadyExists;
    RegisterHandle(event);
    return event;
}

Handle OpenNamedEvent(const char* name) {
    if (!ValidName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    HANDLE h = ::OpenEventA(kEventAccess, FALSE, name);
    if (h == nullptr) {
        win32::SetErrnoFromLastError();
        return nullptr;
    }
    auto* event = new EventObject(h);
    RegisterHandle(event);
    return event;
}

bool SetEvent(Handle event) {
    EventObject* e = AsEvent(event);
    if (e == nullptr || VARNEK_FAULT("kernel.set_event"))
        return false;
    if (!::SetEvent(e->handle)) {
        win32::SetErrnoFromLastError();
        return false;
    }
    return true;
}

bool ResetEvent(Handle event) {
    EventObject* e = AsEvent(event);
    if (e == nullptr)
        return false;
    if (!::ResetEvent(e->handle)) {
        win32::SetErrnoFromLastError();
        return false;
    }
    return true;
}

uint32_t WaitForObject(Handle object, uint32_t timeoutMs) {
    if (VARNEK_FAULT("kernel.wait"))
        return kWaitFailed;
    if (EventObject* e = AsEvent(object))
        return WaitStoppable(e->handle, timeoutMs);
    if (MutexObject* m = AsMutex(object)) {
        // The count is kept under the handle's lock, but the wait itself is not: a waiter
        // with a time-out must not hold up ReleaseMutex on the same handle.
        uint32_t r = WaitStoppable(m->handle, timeoutMs);
        if (r == kWaitSignalled) {
            std::lock_guard<std::mutex> lock(m->mutex);
            ++m->ownCount;
        }
        return r;
    }
    if (IsLiveHandle(object, Object::Kind::kThread))
        return WaitForThread(object, timeoutMs);
    return kWaitFailed;
}

// A probe has to open the object for a moment: the system offers no look at a named object
// without a handle. The handle is closed before the call returns.
ProbeResult ProbeNamedMutex(const char* name) {
    if (!ValidName(name))
        return ProbeResult::kFailed;
    HANDLE h = ::OpenMutexA(kMutexAccess, FALSE, name);
    if (h == nullptr)
        return ProbeResultOfOpenFailure();
    ProbeResult result = ProbeResult::kFailed;
    switch (::WaitForSingleObject(h, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:
            // Nobody owned it; the ownership just taken is given back at once.
            ::ReleaseMutex(h);
            result = ProbeResult::kSignalled;
            break;
        case WAIT_TIMEOUT:
            result = ProbeResult::kNotSignalled;
            break;
        default:
            break;
    }
    ::CloseHandle(h);
    return result;
}

ProbeResult ProbeNamedEvent(const char* name) {
    if (!ValidName(name))
        return ProbeResult::kFailed;
    // SYNCHRONIZE only: a look never changes a manual-reset event. (A wait on an auto-reset
    // event would take its signal; the service has none.)
    HANDLE h = ::OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h == nullptr)
        return ProbeResultOfOpenFailure();
    ProbeResult result = ProbeResult::kFailed;
    switch (::WaitForSingleObject(h, 0)) {
        case WAIT_OBJECT_0:
            result = ProbeResult::kSignalled;
            break;
        case WAIT_TIMEOUT:
            result = ProbeResult::kNotSignalled;
            break;
        default:
            break;
    }
    ::CloseHandle(h);
    return result;
}

std::string RuntimeFolder() {
    // The objects live in the system's namespaces, not in a folder.
    return {};
}

bool InstallStopSignals(const char* stopEventName) {
    if (!ValidName(stopEventName))
        return false;
    HANDLE stop = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, stopEventName);
    if (stop == nullptr)
        return false;
    // The handle stays open for the rest of the process: the handler may use it at any moment,
    // so neither it nor an earlier one is ever closed.
    g_stopSignalEvent.store(stop);
    static const bool installed = ::SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
    return installed;
}

SECURITY_ATTRIBUTES* win32::NamedObjectSecurity() {
    return ObjectSecurity();
}

}  // namespace kernel
