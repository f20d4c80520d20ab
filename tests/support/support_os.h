// The system below the tests' support, apart from sockets: the few calls in which POSIX and
// Windows differ, implemented in support_posix.cpp and support_win32.cpp. Temporary folders,
// ports, loopback clients and peers, and the children's bookkeeping are written once in
// support.cpp above them and the socket calls of tools/common/toolkit_os.h.
// A socket is an int on both platforms (see support.h); -1 is no socket.
// (SetEnv, declared in support.h, is itself such a call and is defined by each backend.)
#pragma once

#ifdef _WIN32
// winsock2.h before anything that brings windows.h (GoogleTest does), or the old winsock.h
// comes in with it.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#endif

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "tools/common/toolkit_os.h"

namespace testsupport::os {

#ifdef _WIN32
// The C runtime's text mode writes a line feed as CR LF.
inline constexpr bool kTextModeCr = true;
// Windows has no request to end that another process could answer: a child is ended at once.
inline constexpr int kStopSignals[] = {9};
inline constexpr std::chrono::seconds kStopGrace{10};
#else
inline constexpr bool kTextModeCr = false;
// A child is asked to end first, and killed when it has not within the grace period.
inline constexpr int kStopSignals[] = {SIGTERM, SIGKILL};
inline constexpr std::chrono::seconds kStopGrace{5};
#endif

// This process's number.
unsigned ProcessId();
// The folder for the tests' temporary folders, ending in a separator; empty when the system
// names none.
std::string TempRoot();
// Creates the folder `path` (its parent exists), open to this user only where the system has
// modes: 0, or the system's error number (also when it exists).
int MakeDir(const std::string& path);

// The tests' sockets are the peer tools' (toolkit::os, tools/common/toolkit_os.h): one socket
// seam for both, the tests' sockets the blocking ones.

// Starts argv[0] with the words argv (as a command line on Windows, see support.h), this
// process's environment with `env` merged in, in `workDir` (empty: the current folder), its
// standard input the null device and its standard output and error in the files given (empty:
// the null device). *pid and *process (Windows: its handle) identify the child: 0, or the
// system's error number when it could not be started.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& workDir, const std::string& stdoutPath, const std::string& stderrPath,
          int* pid, void** process);
// Whether the child has ended, never blocking; if so *exitCode gets its exit status or
// 128 + the signal that ended it, and the system lets go of it (*process becomes null).
bool Reap(int pid, void** process, int* exitCode);
// POSIX: sends the signal. Windows: ends the child at once with the exit code 128 + signo.
void Signal(int pid, void* process, int signo);

}  // namespace testsupport::os
