// The socket calls on POSIX: IPv4 TCP, every descriptor close-on-exec, every wait bounded by a
// steady_clock deadline for the whole call. Connections are non-blocking and wait in poll();
// the listening socket blocks, and its accept waits in the kernel under its receive time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "extern/mirlan/mirlan.h"
#include "extern/mirlan/posix/error_posix.h"
#include "extern/mirlan/sockets.h"

namespace {

using mirlan::detail::ClearError;
using mirlan::detail::Clock;
using mirlan::detail::DeadlineIn;
using mirlan::detail::ErrnoCode;
using mirlan::detail::FaultErrno;
using mirlan::detail::kSmallestTimeout;
using mirlan::detail::LibraryShutDown;
using mirlan::detail::SetOwnError;
using mirlan::detail::SetSystemError;
using mirlan::detail::SetTimeout;

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until `fd` reports one of `events` or the deadline passes. The remaining time is worked
// out again on every pass, so signals (EINTR) and early poll returns never stretch the call.
// kFailed leaves errno set.
Wait WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return Wait::kTimedOut;
        // Rounded up: a remainder below 1 ms must wait, not turn into a busy poll(…, 0).
        long long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return Wait::kFailed;
            }
            // POLLERR / POLLHUP: the following recv/send/SO_ERROR tells what happened.
            return Wait::kReady;
        }
        if (r < 0 && errno != EINTR)
            return Wait::kFailed;
    }
}

// The accept wait. Linux honours a listening socket's receive time-out in a blocking accept:
// the kernel wakes the call with the first connection or ends it with EAGAIN when the time
// runs out. So a log-on costs one accept, where a non-blocking accept that finds nothing needs
// a poll, a wake-up and a second accept.
int SetReceiveTimeout(int socket, Clock::duration wait) {
    long long us = std::chrono::ceil<std::chrono::microseconds>(wait).count();
    if (us < 1)
        us = 1;  // 0 would mean no time-out at all
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return ErrnoCode();
    return 0;
}

// The receive time-out each listening socket has, as this library set it last, so that the
// accept sets it only when the value changes, not at every call. CSocketClose forgets the
// socket before its number can be reused, and CSocketServerInit forgets a number it is handed
// anew: a new socket of that number, made anywhere, then gets its time-out set at its first
// accept. A listening socket whose time-out is changed behind the library's back is not the
// library's to serve.
class AcceptTimeouts {
  public:
    // Sets `wait` on `socket` unless it has exactly that already.
    int Set(int socket, Clock::duration wait) {
        return table_.Update(socket, [&](Clock::duration& current, bool& known) {
            if (known && current == wait)
                return 0;
            int err = SetReceiveTimeout(socket, wait);
            current = wait;
            known = err == 0;
            return err;
        });
    }
    // Forgets `socket`: its number is about to be freed, or was freed elsewhere.
    void Forget(int socket) { table_.Drop(socket); }

  private:
    mirlan::detail::PerSocket<Clock::duration> table_;
};

AcceptTimeouts g_acceptTimeouts;

void CloseQuietly(int fd) {
    if (fd >= 0)
        ::close(fd);  // Linux frees the descriptor even when close reports EINTR/EIO
}

}  // namespace

namespace mirlan::detail {

const int kConnectionResetCode = ECONNRESET;

int ReadAtLeast(int fd, char* buf, int least, int most, Clock::time_point deadline, int* got) {
    while (*got < least) {
        ssize_t n = ::recv(fd, buf + *got, static_cast<size_t>(most - *got), MSG_DONTWAIT);
        if (n > 0) {
            *got += static_cast<int>(n);
            continue;
        }
        if (n == 0)
            return SetOwnError("read", kMirlanPeerClosed);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SetSystemError("read", ErrnoCode());
        Wait w = WaitFor(fd, POLLIN, deadline);
        if (w == Wait::kTimedOut)
            return SetTimeout("read");
        if (w == Wait::kFailed)
            return SetSystemError("read", ErrnoCode());
    }
    return 0;
}

}  // namespace mirlan::detail

namespace {

// How long a close waits for the peer to end its side after ours. A terminal that has read its
// reply sees our end at once and closes within a round trip, milliseconds on a shop-floor
// network; one second leaves a slow radio terminal a hundred times that. The bound is short
// because connections are served one after another: a peer that never closes holds up every
// other terminal for this long, once.
constexpr auto kLingerBound = std::chrono::seconds(1);

// Ends a connection so that what we wrote arrives. A close() while the peer's bytes are still
// unread makes the system answer them with a reset, and a reset throws away what our side has
// not yet delivered (the reply) and lets the peer's system throw away what it has received but
// not yet handed to the terminal.
//
// So one read without waiting looks first. A terminal that sent just its frame has nothing
// unread and nothing in flight: the read finds nothing (or the peer's end) and the close goes
// at once, ending our side as a half-close would, with the reply ahead of the end. Only a peer
// that did send more (found by that read, or by a frame read that took bytes beyond its frame
// and kept them: DropAhead) gets the lingering path: our side is ended first, so the peer sees the
// reply and then the end, and what it sends is read and discarded until it ends its side, for
// at most kLingerBound, since more of its bytes may still be on their way. Waiting for every
// terminal's end would leave the one-at-a-time accept loop idle for a round trip per
// connection, which halved the rate with four terminals. A socket that is not connected (a
// listening one) or is already reset returns at once.
void EndLingering(int fd) {
    char discard[4096];
    if (!mirlan::detail::DropAhead(fd)) {
        ssize_t n;
        do {
            n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return;  // nothing unread, the peer's end, or a socket that cannot be read
    }
    if (::shutdown(fd, SHUT_WR) != 0)
        return;
    Clock::time_point deadline = Clock::now() + kLingerBound;
    for (;;) {
        ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0)
            return;  // the peer has ended its side: nothing can arrive any more
        if (n > 0) {
            if (Clock::now() >= deadline)
                return;  // a peer that keeps sending gets its reset after the bound
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        if (WaitFor(fd, POLLIN, deadline) != Wait::kReady)
            return;
    }
}

}  // namespace

int CSocketServerInit(int* listenSocket, int port, int* portField) {
    ClearError();
    if (listenSocket == nullptr || port < 0 || port > 65535) {
        return SetOwnError("listen", kMirlanBadArgument, "socket pointer or port");
    }
    *listenSocket = -1;
    // The call (re)starts the library: after a CSocketCleanup the other calls work again.
    mirlan::detail::SetShutDown(false);
    if (int err = FaultErrno("mirlan.server_init", EADDRINUSE))
        return SetSystemError("bind", err);

    // Blocking: the accept waits in the kernel (see SetReceiveTimeout). A receive time-out is
    // set before the socket is handed out, so that no accept on it can wait without end.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SetSystemError("socket", ErrnoCode());
    // A restarted service must get its port back at once, not after the TIME_WAIT of the
    // connections its previous run closed. Linux still refuses a second listener on the port.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        int err = SetSystemError("setsockopt", ErrnoCode());
        CloseQuietly(fd);
        return err;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        char detail[32];
        std::snprintf(detail, sizeof detail, "port %d", port);
        int err = SetSystemError("bind", ErrnoCode(), detail);
        CloseQuietly(fd);
        return err;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = SetSystemError("listen", ErrnoCode());
        CloseQuietly(fd);
        return err;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = SetSystemError("getsockname", ErrnoCode());
        CloseQuietly(fd);
        return err;
    }
    g_acceptTimeouts.Forget(fd);  // a number freed behind the library's back
    if (int err = g_acceptTimeouts.Set(fd, std::chrono::seconds(kSmallestTimeout))) {
        SetSystemError("setsockopt", err);
        CloseQuietly(fd);
        return err;
    }
    *listenSocket = fd;
    if (portField != nullptr)
        *portField = ntohs(addr.sin_port);
    return 0;
}

int CSocketServerOpen(int listenSocket, int* clientSocket, char* clientIP, int timeout) {
    ClearError();
    if (clientSocket != nullptr)
        *clientSocket = -1;
    if (clientIP != nullptr)
        clientIP[0] = '\0';
    if (LibraryShutDown("accept"))
        return kMirlanNotInitialised;
    if (listenSocket < 0 || clientSocket == nullptr || clientIP == nullptr) {
        return SetOwnError("accept", kMirlanBadArgument, "socket or result pointers");
    }
    if (int err = FaultErrno("mirlan.accept", EMFILE))
        return SetSystemError("accept", err);

    const auto wait = std::chrono::seconds(timeout < kSmallestTimeout ? kSmallestTimeout : timeout);
    Clock::time_point deadline = Clock::now() + wait;
    // The setsockopt, when one is due, fails only where the accept would fail too (no socket, a
    // closed one), with the same error number: it is reported as the accept's.
    if (int err = g_acceptTimeouts.Set(listenSocket, wait))
        return SetSystemError("accept", err);
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer.sin_family != AF_INET ||
                ::inet_ntop(AF_INET, &peer.sin_addr, clientIP, INET_ADDRSTRLEN) == nullptr) {
                // Not an IPv4 peer (a listening socket the caller made elsewhere): refuse it.
                CloseQuietly(fd);
                clientIP[0] = '\0';
                return SetOwnError("accept", kMirlanBadArgument, "peer is not IPv4");
            }
            mirlan::detail::DropAhead(fd);  // the number's earlier socket was closed elsewhere
            *clientSocket = fd;
            return 0;
        }
        int err = errno;
        // The time-out ran out (EAGAIN), a signal, a connection that went away before it was
        // taken, or one of the network errors Linux passes on from a pending connection: none
        // of them concerns the listening socket, so wait on within the same deadline.
        bool transient = err == EAGAIN || err == EWOULDBLOCK || err == EINTR ||
                         err == ECONNABORTED || err == EPROTO || err == ENETDOWN ||
                         err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
                         err == EHOSTUNREACH || err == ENETUNREACH;
        if (!transient)
            return SetSystemError("accept", err != 0 ? err : EIO);
        // Mostly the deadline has passed and this returns at once. Before it, the kernel's wait
        // was cut short (a signal, a connection gone again, the timer a tick early), or the
        // socket does not block (made elsewhere non-blocking): poll for the rest of the time.
        Wait w = WaitFor(listenSocket, POLLIN, deadline);
        if (w == Wait::kTimedOut)
            return SetTimeout("accept");
        if (w == Wait::kFailed)
            return SetSystemError("accept", ErrnoCode());
        // A connection waits. Should it be gone before the accept takes it, the kernel's wait
        // must still end at the deadline: cut it to the time left.
        if (int e = g_acceptTimeouts.Set(listenSocket, deadline - Clock::now()))
            return SetSystemError("accept", e);
    }
}

int CSocketClientOpen(int* socket, const char* ip, int port, int timeout) {
    ClearError();
    if (socket != nullptr)
        *socket = -1;
    if (LibraryShutDown("connect"))
        return kMirlanNotInitialised;
    uint32_t address = 0;
    if (socket == nullptr || !mirlan::detail::ParseDottedQuad(ip, &address)) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "IP text \"%.20s\"", ip != nullptr ? ip : "(null)");
        return SetOwnError("connect", kMirlanBadArgument, detail);
    }
    if (port < 1 || port > 65535) {
        return SetOwnError("connect", kMirlanBadArgument, "port not in 1..65535");
    }
    if (int err = FaultErrno("mirlan.connect", ENETUNREACH))
        return SetSystemError("connect", err);

    Clock::time_point deadline = DeadlineIn(timeout);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SetSystemError("socket", ErrnoCode());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    mirlan::detail::DropAhead(fd);  // the number's earlier socket was closed elsewhere
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        *socket = fd;
        return 0;
    }
    // EINTR on a non-blocking connect: the connection goes on being made, as with EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
        int err = SetSystemError("connect", ErrnoCode());
        CloseQuietly(fd);
        return err;
    }
    Wait w = WaitFor(fd, POLLOUT, deadline);
    if (w != Wait::kReady) {
        int rc =
            w == Wait::kTimedOut ? SetTimeout("connect") : SetSystemError("connect", ErrnoCode());
        CloseQuietly(fd);
        return rc;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        soError = ErrnoCode();
    if (soError != 0) {
        int err = SetSystemError("connect", soError);
        CloseQuietly(fd);
        return err;
    }
    *socket = fd;
    return 0;
}

int CSocketWrite(int socket, const char* buf, int len, int* out) {
    ClearError();
    if (out != nullptr)
        *out = 0;
    if (LibraryShutDown("write"))
        return kMirlanNotInitialised;
    if (socket < 0 || len < 0 || (buf == nullptr && len > 0)) {
        return SetOwnError("write", kMirlanBadArgument, "socket, buffer or length");
    }
    if (int err = FaultErrno("mirlan.write", ECONNRESET))
        return SetSystemError("write", err);

    Clock::time_point deadline = DeadlineIn(mirlan::detail::WriteTimeout());
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL: a terminal or the booking program that closed its end before our reply
        // would otherwise raise SIGPIPE and end the whole service; we take EPIPE instead.
        ssize_t n = ::send(socket, buf + sent, static_cast<size_t>(len - sent),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            if (out != nullptr)
                *out = sent;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return SetSystemError("write", ErrnoCode());
        }
        Wait w = WaitFor(socket, POLLOUT, deadline);
        if (w == Wait::kTimedOut) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "%d of %d bytes sent", sent, len);
            return SetTimeout("write", detail);
        }
        if (w == Wait::kFailed)
            return SetSystemError("write", ErrnoCode());
    }
    return 0;
}

int CSocketClose(int socket) {
    ClearError();
    if (socket < 0)
        return SetOwnError("close", kMirlanBadArgument, "no socket");
    EndLingering(socket);
    g_acceptTimeouts.Forget(socket);
    if (int err = FaultErrno("mirlan.close", EIO)) {
        CloseQuietly(socket);  // as the system does: the descriptor is gone all the same
        return SetSystemError("close", err);
    }
    if (::close(socket) != 0 && errno != EINTR)
        return SetSystemError("close", ErrnoCode());
    return 0;
}

int CSocketCleanup() {
    ClearError();
    if (int err = FaultErrno("mirlan.cleanup", ENETDOWN))
        return SetSystemError("cleanup", err);
    mirlan::detail::SetShutDown(true);
    return 0;
}

int CGetLocalIPString(char* buf, int size) {
    ClearError();
    if (LibraryShutDown("getifaddrs"))
        return kMirlanNotInitialised;
    if (buf == nullptr || size < 1) {
        return SetOwnError("getifaddrs", kMirlanBadArgument, "buffer");
    }
    buf[0] = '\0';
    if (int err = FaultErrno("mirlan.local_ip", ENOMEM))
        return SetSystemError("getifaddrs", err);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return SetSystemError("getifaddrs", ErrnoCode());
    // The first IPv4 address of an interface that is up and not the loopback; a host without
    // one is reachable only on itself, so its loopback address is the honest answer.
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
            break;
        std::snprintf(text, sizeof text, "127.0.0.1");
    }
    ::freeifaddrs(list);
    if (std::strlen(text) >= static_cast<size_t>(size)) {
        return SetOwnError("getifaddrs", kMirlanBadArgument, "buffer too small for the IP text");
    }
    std::memcpy(buf, text, std::strlen(text) + 1);
    return 0;
}
