// The system below the peer tools' sockets: the few calls in which POSIX and Windows differ,
// implemented in toolkit_posix.cpp and toolkit_win32.cpp. The waits, deadlines and stop checks
// around them are written once in toolkit_sockets.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "tools/common/toolkit.h"

namespace toolkit::os {

// What a wait on a socket asks for and reports, as bits.
inline constexpr unsigned kReadable = 1;
inline constexpr unsigned kWritable = 2;
inline constexpr unsigned kSignalled = 4;  // set with every answer, also an error or hang-up

// The poll() events for `want`, and the bits of a poll() answer, given the system's values of
// its flags (POLLIN or POLLRDNORM and so on).
inline short PollEvents(unsigned want, short in, short out) {
    return static_cast<short>(((want & kReadable) ? in : 0) | ((want & kWritable) ? out : 0));
}
inline long ReadyBits(short revents, short in, short out) {
    return kSignalled | ((revents & in) ? kReadable : 0) | ((revents & out) ? kWritable : 0);
}

// What a transfer gives besides a count of bytes: try again (interrupted, would block), the
// peer closed or reset the connection, or another failure.
inline constexpr long kAgain = -1;
inline constexpr long kClosed = -2;
inline constexpr long kError = -3;

// The system's number of the last failed call on this thread, and its text.
int LastError();
std::string ErrorText(int code);

// A non-blocking TCP socket for IPv4 that child processes do not inherit; -1 on failure.
int NewSocket();
// Lets a listener bind a port that a closed connection still holds in TIME_WAIT.
void AllowQuickRebind(int fd);
// bind() and listen(): 0, or the system's error number.
int Bind(int fd, const sockaddr_in& endpoint);
int ListenOn(int fd);
// Waits at most `ms` for one of `want`: the bits that came (kSignalled among them), 0 when
// nothing came in time, kAgain when interrupted, kError when the wait failed.
long Wait(int fd, unsigned want, int ms);
// A connection waiting on `listenFd`: its socket (non-blocking), kAgain when there is none (any
// more), kError.
long AcceptOne(int listenFd, sockaddr_in* peer);
// Starts a connect: 0 done, kAgain under way, else the system's error number.
long StartConnect(int fd, const sockaddr_in& target);
// The outcome of a connect under way once the socket signalled: 0 or the system's error number.
// `writable` tells whether it signalled writable.
int ConnectOutcome(int fd, bool writable);
// What the socket takes or has now, never blocking and never raising a signal: the count, or
// kAgain, kClosed, kError. Receive gives 0 when the peer closed its end.
long Send(int fd, const char* bytes, size_t size);
long Receive(int fd, char* bytes, size_t size);
void CloseSocket(int fd);

}  // namespace toolkit::os
