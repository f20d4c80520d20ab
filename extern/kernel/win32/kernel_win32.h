// Internals shared by the Win32 backend's files: the stop event, the security of new objects
// and files, the accounts and the owner check, the Event Log entry and the error translation.
// Not for use outside extern/kernel (cmake/CheckLayering.cmake keeps it so).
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
#include "extern/kernel/os.h"

// The layer's calls carry the names of the Win32 calls they stand for (SetEvent, CloseHandle,
// Sleep, ReadFile, ...). Inside namespace kernel an unqualified name finds the layer's own call,
// so every system call in this backend is written with a leading "::".

namespace kernel {

namespace win32 {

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

// A SID in text form ("S-1-5-18"), or "an unreadable SID".
std::string SidText(PSID sid);

// "DOMAIN\name (S-1-...)", or the SID alone when it names no account this host knows.
std::string AccountText(PSID sid);

// The SID in text form of an account as the service manager names it: empty or "LocalSystem"
// (S-1-5-18), "NT SERVICE\<name>" (a service's virtual account, computed from the name, so
// known before the service exists), ".\name", "HOST\name", "DOMAIN\name" (looked up). Empty
// when the account is unknown.
std::string AccountSid(const std::string& account);

// Why an existing named object (any kernel object the handle may read the owner of, READ_CONTROL)
// must not be trusted, or empty when it may: its owner is the calling process's account, SYSTEM,
// the Administrators group or the account the service "VARNEK" is configured to run under. Every
// object this layer takes over by name passes through here.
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
