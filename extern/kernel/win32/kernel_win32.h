// Internals shared by the Win32 backend's files: the handle base type, the table of live
// handles, and the error translation. Not for use outside extern/kernel/win32.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "extern/kernel/kernel.h"

// The layer's calls carry the names of the Win32 calls they stand for (SetEvent, CloseHandle,
// Sleep, ReadFile, ...). Inside namespace kernel an unqualified name finds the layer's own call,
// so every system call in this backend is written with a leading "::".

namespace kernel {

// Every handle the layer hands out points to one of these. The kind lets CloseHandle and the
// typed calls refuse a handle of the wrong sort instead of misreading it. The system handle is
// closed with the object.
struct Object {
    enum class Kind { kMutex, kEvent, kThread };
    Object(Kind k, HANDLE h) : kind(k), handle(h) {}
    virtual ~Object() {
        if (handle != nullptr)
            ::CloseHandle(handle);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Kind kind;
    const HANDLE handle;
};

namespace win32 {

// The table of live handles: a closed or never issued pointer is refused rather than used.
// Register after construction; Unregister returns false when the handle was not live.
void RegisterHandle(Object* object);
bool UnregisterHandle(Object* object);
bool IsLiveHandle(Object* object, Object::Kind kind);

// Sets errno from GetLastError(), so that callers written against errno (a message with
// strerror) read a fitting number on this platform too.
void SetErrnoFromLastError();

// The stop event of the calling thread when this layer started it, else null: waits of the
// layer end early on it.
HANDLE CurrentStopEvent();

// The access list every new named object gets (the creating user, SYSTEM, the Administrators);
// null when it cannot be built, and the object then gets the system's default.
SECURITY_ATTRIBUTES* NamedObjectSecurity();

// The calling process's account as a SID in text form ("S-1-5-..."), or empty.
std::string UserSid();

// Why an existing named object (any kernel object the handle may read the owner of, READ_CONTROL)
// must not be trusted, or empty when it may: its owner is the calling process's account, SYSTEM
// or the Administrators group. Every object this layer takes over by name passes through here.
std::string OwnerProblem(HANDLE object);

// Writes one error entry to the Event Log under the source "VARNEK" (which the installer
// registers). The windowless gateway's one place to say why it does not start before its own
// log is open. False when the system refused.
bool ReportToEventLog(const std::string& text);

// Security attributes (not inheritable) from a descriptor in text form, kept for the life of the
// process; null when the text is refused.
SECURITY_ATTRIBUTES* SecurityFromSddl(const std::string& sddl);

// The security attributes of the files the layer creates: a protected access list with full
// control for SYSTEM and the Administrators, modify for the calling process's account, and
// nothing for anybody else. Built once; null when it cannot be built (the file then takes its
// folder's list).
SECURITY_ATTRIBUTES* FileSecurity();

}  // namespace win32
}  // namespace kernel
