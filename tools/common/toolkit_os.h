// The one socket seam of the peer tools and the tests: the few calls in which POSIX and Windows
// differ, implemented in toolkit_posix.cpp and toolkit_win32.cpp. The tools' waits, deadlines
// and stop checks around them are written once in toolkit_sockets.cpp; the tests' loopback
// clients and peers in tests/support/support.cpp. A socket is an int on both platforms, and
// non-blocking unless a call asks for a blocking one (the tests' scripted peers block).
#pragma once

#include <cstddef>
#include <string>

#include "extern/duvrok/poll_bits.h"
#include "tools/common/toolkit.h"

namespace toolkit::os {

// What a wait asks for and reports: the bits and poll() flags of the terminal library's seam.
using duvrok_os::kFailed;
using duvrok_os::kReadable;
using duvrok_os::kWritable;
using duvrok_os::PollEvents;
using duvrok_os::ReadyBits;

// What a transfer gives besides a count of bytes: try again (interrupted, would block), the
// peer closed or reset the connection, or another failure.
inline constexpr long kAgain = -1;
inline constexpr long kClosed = -2;
inline constexpr long kError = -3;

// The system's number of the last failed call on this thread, and its text.
int LastError();
std::string ErrorText(int code);

// A TCP socket for IPv4 that child processes do not inherit, non-blocking unless `blocking`;
// -1 on failure.
int NewSocket(bool blocking = false);
// Lets a listener bind a port that a closed connection still holds in TIME_WAIT.
void AllowQuickRebind(int fd);
// bind() and listen(): 0, or the system's error number.
int Bind(int fd, const sockaddr_in& endpoint);
int ListenOn(int fd);
// Waits at most `ms` for one of `want`: the bits that came (kFailed for an error or hang-up,
// which the next transfer tells), 0 when nothing came in time, kAgain when interrupted, kError
// when the wait failed.
long Wait(int fd, unsigned want, int ms);
// A connection waiting on `listenFd`: its socket (not inherited; non-blocking unless
// `blocking`), kAgain when there is none (any more), kError.
long AcceptOne(int listenFd, sockaddr_in* peer, bool blocking = false);
// Starts a connect (on a blocking socket: makes it): 0 done, kAgain under way, else the
// system's error number.
long StartConnect(int fd, const sockaddr_in& target);
// The outcome of a connect under way once the socket signalled: 0 or the system's error number.
// `writable` tells whether it signalled writable.
int ConnectOutcome(int fd, bool writable);
// What the socket takes or has, never raising a signal: the count, or kAgain, kClosed, kError.
// Receive gives 0 when the peer closed its end. Never blocking unless `blocking`, and then only
// on a blocking socket.
long Send(int fd, const char* bytes, size_t size, bool blocking = false);
long Receive(int fd, char* bytes, size_t size, bool blocking = false);
void CloseSocket(int fd);

}  // namespace toolkit::os
