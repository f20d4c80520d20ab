// Named mutex and named events that other processes reach by name: the calls, written once above
// the primitives of os.h. What an object is on each system (a file with locks on Linux, a kernel
// object on Windows) lies below them, in objects_posix.cpp and objects_win32.cpp.
#include <cerrno>
#include <string>
#include <string_view>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {
namespace {

// Longest object name after its prefix, the same on every platform so that a name is valid
// everywhere or nowhere; far below either system's own limit.
constexpr size_t kNameMax = 200;

}  // namespace

// True when `name` may name an object, with the name as the primitives take it in *accepted:
// the part after an optional namespace prefix is not empty, not longer than kNameMax, does not
// start with a dot and holds no slash, backslash or control character. Either system would take
// more; these are the names that work on both, and an empty name would silently make an
// unnamed object on one of them.
bool AcceptName(const char* name, os::ObjectName* accepted) {
    if (name == nullptr)
        return false;
    std::string_view bare(name);
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (bare.substr(0, prefix.size()) == prefix) {
            bare.remove_prefix(prefix.size());
            break;
        }
    }
    if (bare.empty() || bare.size() > kNameMax || bare[0] == '.')
        return false;
    for (char c : bare) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    *accepted = os::ObjectName{name, bare};
    return true;
}

namespace {

// A handle of a named mutex or event over the system's side of it, which ends with it.
struct NamedHandle : Object {
    NamedHandle(Kind k, os::NamedObject* n) : Object(k), native(n) {}
    ~NamedHandle() override { os::CloseObject(native); }
    os::NamedObject* const native;
};

Handle NewHandle(Object::Kind kind, os::NamedObject* native) {
    auto* handle = new NamedHandle(kind, native);
    RegisterHandle(handle);
    return handle;
}

// The system's side of a live handle of that kind, else null.
os::NamedObject* NativeOf(Handle handle, Object::Kind kind) {
    return IsLiveHandle(handle, kind) ? static_cast<NamedHandle*>(handle)->native : nullptr;
}

// A create call: `faulted` (its fault point) fails it as a refusal of the system would;
// `create` is the primitive, on an accepted name. The new handle, or null with errno and *lastError
// telling why.
template <typename Create>
Handle CreateNamed(const char* name, Object::Kind kind, bool faulted, uint32_t* lastError,
                   Create create) {
    if (lastError != nullptr)
        *lastError = 0;
    if (faulted) {
        errno = EACCES;
        return nullptr;
    }
    os::ObjectName accepted;
    if (!AcceptName(name, &accepted)) {
        errno = EINVAL;
        return nullptr;
    }
    os::NamedObject* native = nullptr;
    os::Found found = os::Found::kNew;
    if (int error = create(accepted, &native, &found)) {
        if (found == os::Found::kForeign && lastError != nullptr)
            *lastError = kErrorInvalidOwner;
        errno = error;
        return nullptr;
    }
    if (found == os::Found::kExisting && lastError != nullptr)
        *lastError = kErrorAlreadyExists;
    return NewHandle(kind, native);
}

// True when a primitive succeeded; else false with its error in errno.
bool Succeeded(int error) {
    if (error != 0)
        errno = error;
    return error == 0;
}

Handle Open(const char* name, Object::Kind kind) {
    os::ObjectName accepted;
    if (!AcceptName(name, &accepted)) {
        errno = EINVAL;
        return nullptr;
    }
    os::NamedObject* native = nullptr;
    if (!Succeeded(os::OpenObject(accepted, kind, &native)))
        return nullptr;
    return NewHandle(kind, native);
}

ProbeResult Probe(const char* name, Object::Kind kind) {
    os::ObjectName accepted;
    if (!AcceptName(name, &accepted))
        return ProbeResult::kFailed;
    return os::ProbeObject(accepted, kind);
}

}  // namespace

Handle CreateNamedMutex(const char* name, bool initiallyOwned, uint32_t* lastError) {
    return CreateNamed(
        name, Object::Kind::kMutex, VARNEK_FAULT("kernel.create_mutex"), lastError,
        [&](const os::ObjectName& accepted, os::NamedObject** native, os::Found* found) {
            return os::CreateMutexObject(accepted, initiallyOwned, native, found);
        });
}

Handle OpenNamedMutex(const char* name) {
    return Open(name, Object::Kind::kMutex);
}

bool ReleaseMutex(Handle mutex) {
    os::NamedObject* native = NativeOf(mutex, Object::Kind::kMutex);
    return native != nullptr && Succeeded(os::ReleaseOwnership(native));
}

Handle CreateNamedEvent(const char* name, bool manualReset, bool initiallySignalled,
                        uint32_t* lastError) {
    return CreateNamed(
        name, Object::Kind::kEvent, VARNEK_FAULT("kernel.create_event"), lastError,
        [&](const os::ObjectName& accepted, os::NamedObject** native, os::Found* found) {
            return os::CreateEventObject(accepted, manualReset, initiallySignalled, native, found);
        });
}

Handle OpenNamedEvent(const char* name) {
    return Open(name, Object::Kind::kEvent);
}

bool SetEvent(Handle event) {
    os::NamedObject* native = NativeOf(event, Object::Kind::kEvent);
    if (native == nullptr || VARNEK_FAULT("kernel.set_event"))
        return false;
    return Succeeded(os::SetEventState(native, true));
}

bool ResetEvent(Handle event) {
    os::NamedObject* native = NativeOf(event, Object::Kind::kEvent);
    return native != nullptr && Succeeded(os::SetEventState(native, false));
}

uint32_t WaitForObject(Handle object, uint32_t timeoutMs) {
    if (VARNEK_FAULT("kernel.wait"))
        return kWaitFailed;
    for (Object::Kind kind : {Object::Kind::kEvent, Object::Kind::kMutex}) {
        if (os::NamedObject* native = NativeOf(object, kind))
            return os::WaitObject(native, timeoutMs);
    }
    if (IsLiveHandle(object, Object::Kind::kThread))
        return WaitForThread(object, timeoutMs);
    return kWaitFailed;
}

uint32_t PeekEvent(Handle event) {
    if (VARNEK_FAULT("kernel.wait"))
        return kWaitFailed;
    os::NamedObject* native = NativeOf(event, Object::Kind::kEvent);
    return native != nullptr ? os::PeekEventState(native) : kWaitFailed;
}

ProbeResult ProbeNamedMutex(const char* name) {
    return Probe(name, Object::Kind::kMutex);
}

ProbeResult ProbeNamedEvent(const char* name) {
    return Probe(name, Object::Kind::kEvent);
}

std::string OwnerProblem(Handle handle) {
    // Linux keeps every other account's objects out by its runtime folder, so only this point
    // lets a Linux test see an object of another owner as Windows reports one.
    if (VARNEK_FAULT("kernel.owner"))
        return "owned by uid 65534 (an account the gateway does not trust)";
    os::NamedObject* native = NativeOf(handle, Object::Kind::kMutex);
    if (native == nullptr)
        native = NativeOf(handle, Object::Kind::kEvent);
    return os::ObjectOwnerProblem(native);
}

std::string RuntimeFolder() {
    return os::ObjectFolder();
}

std::string ObjectOwnerElsewhere(const char* name) {
    os::ObjectName accepted;
    if (!AcceptName(name, &accepted))
        return {};
    return os::ObjectOwnerElsewhere(accepted);
}

bool InstallStopSignals(const char* stopEventName) {
    os::ObjectName accepted;
    return AcceptName(stopEventName, &accepted) && os::InstallStopHandler(accepted) == 0;
}

}  // namespace kernel
