// Named mutex and named events on Windows: the primitives of os.h below objects.cpp, as the
// system's kernel objects under the names the service uses.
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

#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace {

// Access asked for when opening: what the layer's calls need, and no more; READ_CONTROL for the
// owner check (OwnerProblem).
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
// The right to query an event's state (EVENT_QUERY_STATE, which the MinGW headers lack):
// PeekEventState reads the state with it, without a wait.
constexpr DWORD kEventQueryState = 0x0001;
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | kEventQueryState | READ_CONTROL;

int LastErrno() {
    win32::SetErrnoFromLastError();
    return errno;
}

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

// After a create call (`h` and its last error `created`): 0 and *found for an object that may
// be used (new, or existing with a trusted owner); else the refusal. An object of another
// account whose access list leaves this account out fails the create call itself with access
// denied; one whose owner is not trusted is closed again. Either goes to the Event Log, and the
// call answers kForeign with EACCES.
int CreatedOrRefused(const char* name, HANDLE h, DWORD created, os::Found* found) {
    std::string problem;
    if (h == nullptr) {
        if (created != ERROR_ACCESS_DENIED) {
            ::SetLastError(created);
            return LastErrno();
        }
        problem = "closed to this account";
    } else if (created == ERROR_ALREADY_EXISTS) {
        problem = win32::OwnerProblem(h);
    }
    if (problem.empty()) {
        *found = created == ERROR_ALREADY_EXISTS ? os::Found::kExisting : os::Found::kNew;
        return 0;
    }
    if (h != nullptr)
        ::CloseHandle(h);
    win32::ReportToEventLog(std::string("The named object ") + name + " exists already and is " +
                            problem +
                            ": it is not taken, and the gateway does not start. To find the "
                            "holder, run \"varnekctl status\" from an elevated prompt (it "
                            "names the object's owner) and look for that account's programs "
                            "in Task Manager (Details, column User name); end the program "
                            "that holds it, or restart the host.");
    *found = os::Found::kForeign;
    return EACCES;
}

// The stop event's handle for the console control handler; null until InstallStopHandler.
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

// One handle: the system's handle, closed with it.
struct os::NamedObject {
    NamedObject(Object::Kind k, HANDLE h) : kind(k), handle(h) {}
    // The system's ownership of a mutex belongs to a thread; the count tells how much of it was
    // taken through this handle, so that closing the handle can give that up (on the owning
    // thread).
    ~NamedObject() {
        while (ownCount > 0 && ::ReleaseMutex(handle))
            --ownCount;
        ::CloseHandle(handle);
    }
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    const Object::Kind kind;
    const HANDLE handle;
    std::mutex mutex;
    int ownCount = 0;  // guarded by mutex
};

int os::CreateMutexObject(const ObjectName& name, bool owned, NamedObject** object, Found* found) {
    HANDLE h = ::CreateMutexA(ObjectSecurity(), owned ? TRUE : FALSE, name.full);
    if (int error = CreatedOrRefused(name.full, h, ::GetLastError(), found))
        return error;
    auto* mutex = new NamedObject(Object::Kind::kMutex, h);
    // Asking for ownership of a mutex that existed gives none: its creator set it.
    if (*found == Found::kNew && owned)
        mutex->ownCount = 1;
    *object = mutex;
    return 0;
}

int os::CreateEventObject(const ObjectName& name, bool manualReset, bool signalled,
                          NamedObject** object, Found* found) {
    // An event of that name is handed over as it is: the two flags then do not apply. A name
    // held by a mutex fails (ERROR_INVALID_HANDLE).
    HANDLE h = ::CreateEventA(ObjectSecurity(), manualReset ? TRUE : FALSE,
                              signalled ? TRUE : FALSE, name.full);
    if (int error = CreatedOrRefused(name.full, h, ::GetLastError(), found))
        return error;
    *object = new NamedObject(Object::Kind::kEvent, h);
    return 0;
}

int os::OpenObject(const ObjectName& name, Object::Kind kind, NamedObject** object) {
    HANDLE h = kind == Object::Kind::kMutex ? ::OpenMutexA(kMutexAccess, FALSE, name.full)
                                            : ::OpenEventA(kEventAccess, FALSE, name.full);
    if (h == nullptr)
        return LastErrno();
    *object = new NamedObject(kind, h);
    return 0;
}

void os::CloseObject(NamedObject* object) {
    delete object;
}

int os::SetEventState(NamedObject* event, bool signalled) {
    BOOL done = signalled ? ::SetEvent(event->handle) : ::ResetEvent(event->handle);
    return done ? 0 : LastErrno();
}

uint32_t os::WaitObject(NamedObject* object, uint32_t timeoutMs) {
    if (object->kind == Object::Kind::kEvent)
        return WaitStoppable(object->handle, timeoutMs);
    // The count is kept under the handle's lock, but the wait itself is not: a waiter with a
    // time-out must not hold up ReleaseOwnership on the same handle.
    uint32_t r = WaitStoppable(object->handle, timeoutMs);
    if (r == kWaitSignalled) {
        std::lock_guard<std::mutex> lock(object->mutex);
        ++object->ownCount;
    }
    return r;
}

// The system's documented calls read an event's state only by waiting on it, and a wait that
// finds an auto-reset event set resets it. The native query of the event (ntdll's
// NtQueryEvent, present in every Windows NT) reads the state and changes nothing: 1 set, 0 not
// set, -1 where it cannot be had (the handle lacks the right to query, or there is no query).
namespace {

int QueryEventState(HANDLE event) {
    struct EventState {  // the basic information class of the query: type, then state
        LONG type;
        LONG state;
    };
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const Query query = [] {
        HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
                                      ::GetProcAddress(ntdll, "NtQueryEvent")));
    }();
    EventState info{};
    ULONG length = 0;
    if (query == nullptr || query(event, 0, &info, sizeof info, &length) < 0)
        return -1;
    return info.state != 0 ? 1 : 0;
}

}  // namespace

// Where the query cannot be had, the zero-time wait answers: right for a manual-reset event,
// and for an auto-reset one no worse than a wait.
uint32_t os::PeekEventState(NamedObject* event) {
    const int state = QueryEventState(event->handle);
    if (state >= 0)
        return state != 0 ? kWaitSignalled : kWaitTimeout;
    return WaitStoppable(event->handle, 0);
}

int os::ReleaseOwnership(NamedObject* mutex) {
    std::lock_guard<std::mutex> lock(mutex->mutex);
    if (mutex->ownCount == 0)
        return EPERM;
    if (!::ReleaseMutex(mutex->handle))
        return LastErrno();
    --mutex->ownCount;
    return 0;
}

// A probe has to open the object for a moment: the system offers no look at a named object
// without a handle. The handle is closed before the call returns.
ProbeResult os::ProbeObject(const ObjectName& name, Object::Kind kind) {
    // An event's state is read without a wait where the right to query it is granted: a wait
    // on an auto-reset event another program made would take its signal, and a look at
    // "StopVarnekEvent" would then be taken by the gateway for a stop request. An event that
    // grants only SYNCHRONIZE is looked at by a zero-time wait, which never changes a
    // manual-reset one.
    HANDLE h = kind == Object::Kind::kMutex
                   ? ::OpenMutexA(kMutexAccess, FALSE, name.full)
                   : ::OpenEventA(SYNCHRONIZE | kEventQueryState, FALSE, name.full);
    if (h == nullptr && kind == Object::Kind::kEvent && ::GetLastError() == ERROR_ACCESS_DENIED)
        h = ::OpenEventA(SYNCHRONIZE, FALSE, name.full);
    if (h == nullptr) {
        DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? ProbeResult::kAbsent
                   : ProbeResult::kFailed;
    }
    ProbeResult result = ProbeResult::kFailed;
    if (kind == Object::Kind::kEvent) {
        if (const int state = QueryEventState(h); state >= 0) {
            ::CloseHandle(h);
            return state != 0 ? ProbeResult::kSignalled : ProbeResult::kNotSignalled;
        }
    }
    switch (::WaitForSingleObject(h, 0)) {
        case WAIT_ABANDONED:
        case WAIT_OBJECT_0:
            // A mutex nobody owned: the ownership just taken is given back at once.
            if (kind == Object::Kind::kMutex)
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

std::string os::ObjectOwnerProblem(NamedObject* object) {
    if (object == nullptr)
        return "not a handle of a named object";
    return win32::OwnerProblem(object->handle);
}

std::string os::ObjectFolder() {
    // The objects live in the system's namespaces, not in a folder.
    return {};
}

std::string os::ObjectOwnerElsewhere(const ObjectName& /*name*/) {
    // The system refuses the open of another account's object instead of hiding it.
    return {};
}

uint32_t os::CurrentProcessId() {
    return ::GetCurrentProcessId();
}

int os::InstallStopHandler(const ObjectName& name) {
    HANDLE stop = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.full);
    if (stop == nullptr)
        return LastErrno();
    // The handle stays open for the rest of the process: the handler may use it at any moment,
    // so neither it nor an earlier one is ever closed.
    g_stopSignalEvent.store(stop);
    static const bool installed = ::SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
    return installed ? 0 : EINVAL;
}

SECURITY_ATTRIBUTES* win32::NamedObjectSecurity() {
    return ObjectSecurity();
}

}  // namespace kernel
