// The Windows backend's side of the error state (extern/mirlan/error.h), and what both of its
// files need from Winsock.
//
// Codes are the numbers Windows gives: WSA codes (10000 up) for the socket calls, Win32 error
// codes for the log file. They stay below kMirlanErrorBase, so they never meet the library's
// own numbers. Their texts are the library's own table in English (system_errors.h, the same
// words as on POSIX where the two systems mean the same), so that the log reads the same on
// every host.
#pragma once

// Before every other Windows header: winsock2.h must come before windows.h.
#include <winsock2.h>
// (a block of its own, so that sorting keeps the order)
#include <windows.h>

#include "extern/mirlan/error.h"

namespace mirlan::detail {

// WSAGetLastError(), never 0.
int WsaCode();

// GetLastError(), never 0.
int Win32Code();

// Starts Winsock 2.2 once per process, at the first call that needs it; it is never shut down
// (the process's end does that), so that one thread's CSocketCleanup never pulls sockets from
// under another. 0, or the code of the failed start, which every call then reports.
int WinsockReady();

}  // namespace mirlan::detail
