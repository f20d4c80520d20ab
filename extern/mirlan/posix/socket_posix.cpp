// The system's side of the socket calls on POSIX (os.h): IPv4 TCP, every descriptor
// close-on-exec. Connections are non-blocking and wait in poll(); the listening socket blocks,
// and its accept waits in the kernel under its receive time-out.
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
#include <new>
#include <vector>

#include "extern/mirlan/mirlan.h"
#include "extern/mirlan/os.h"
#include "extern/mirlan/posix/error_posix.h"
#include "extern/mirlan/sockets.h"

namespace {

using mirlan::detail::Clock;
using mirlan::detail::ErrnoCode;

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

namespace mirlan::os {

// A read takes what has arrived in one call at the same cost, so frame reads take ahead.
const bool kReadsAhead = true;

int Recv(int socket, char* buf, int len, int* got) {
    for (;;) {
        ssize_t n = ::recv(socket, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0) {
            *got = static_cast<int>(n);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kAgain;
        return mirlan::detail::ErrnoCode();
    }
}

int RecvNow(int socket, char* buf, int len, int* got) {
    return Recv(socket, buf, len, got);  // MSG_DONTWAIT never waits, whatever the socket's mode
}

int Send(int socket, const char* buf, int len, int* sent) {
    for (;;) {
        // MSG_NOSIGNAL: a terminal or the booking program that closed its end before our reply
        // would otherwise raise SIGPIPE and end the whole service; we take EPIPE instead.
        ssize_t n = ::send(socket, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent = static_cast<int>(n);
            return 0;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return kAgain;
        if (errno != EINTR)
            return mirlan::detail::ErrnoCode();
    }
}

int Poll(int socket, bool writable, int ms, bool* ready) {
    pollfd p{socket, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, ms);
    *ready = false;
    if (r > 0) {
        if (p.revents & POLLNVAL)
            return EBADF;
        // POLLERR / POLLHUP: the following recv/send/SO_ERROR tells what happened.
        *ready = true;
        return 0;
    }
    if (r < 0 && errno != EINTR)
        return mirlan::detail::ErrnoCode();
    return 0;
}

int ShutdownSend(int socket) {
    return ::shutdown(socket, SHUT_WR) == 0 ? 0 : mirlan::detail::ErrnoCode();
}

int Close(int socket) {
    g_acceptTimeouts.Forget(socket);  // its number is about to be freed
    // Linux frees the descriptor even when close reports EINTR, which is no failure then.
    if (::close(socket) != 0 && errno != EINTR)
        return mirlan::detail::ErrnoCode();
    return 0;
}

int Start() {
    return 0;  // the socket layer is always there
}

int OpenListener(int* socket) {
    // Blocking: the accept waits in the kernel (see SetReceiveTimeout); BoundListener sets a
    // receive time-out before the socket is handed out, so that no accept on it waits without end.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ErrnoCode();
    *socket = fd;
    return 0;
}

int ClaimPort(int socket, const char** /*option*/) {
    // A restarted service must get its port back at once, not after the TIME_WAIT of the
    // connections its previous run closed. Linux still refuses a second listener on the port.
    int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : ErrnoCode();
}

int BindAnyAddress(int socket, int port) {
    auto addr = mirlan::detail::IPv4SocketAddress<sockaddr_in>(AF_INET, INADDR_ANY, port);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : ErrnoCode();
}

int StartListening(int socket) {
    return ::listen(socket, SOMAXCONN) == 0 ? 0 : ErrnoCode();
}

int BoundPort(int socket, int* port) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return ErrnoCode();
    *port = ntohs(addr.sin_port);
    return 0;
}

int BoundListener(int socket) {
    g_acceptTimeouts.Forget(socket);  // a number freed behind the library's back
    return g_acceptTimeouts.Set(socket, std::chrono::seconds(mirlan::detail::kSmallestTimeout));
}

int BoundAccept(int listenSocket, Clock::duration wait) {
    return g_acceptTimeouts.Set(listenSocket, wait);
}

int Accept(int listenSocket, int* socket, bool* ipv4, uint32_t* peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        *socket = fd;
        *ipv4 = addr.sin_family == AF_INET;
        *peer = *ipv4 ? ntohl(addr.sin_addr.s_addr) : 0;
        return 0;
    }
    int err = errno;
    // The time-out ran out (EAGAIN), a signal, a connection that went away before it was
    // taken, or one of the network errors Linux passes on from a pending connection: none
    // of them concerns the listening socket, so the caller waits on within its deadline.
    bool transient = err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
                     err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN ||
                     err == ENONET || err == EHOSTUNREACH || err == ENETUNREACH;
    if (transient)
        return kAgain;
    return err != 0 ? err : EIO;
}

int Connect(uint32_t address, int port, int* socket, Step* step) {
    step->call = "socket";
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ErrnoCode();
    step->call = "connect";
    auto addr = mirlan::detail::IPv4SocketAddress<sockaddr_in>(AF_INET, address, port);
    *socket = fd;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return 0;
    // EINTR on a non-blocking connect: the connection goes on being made, as with EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR)
        return kAgain;
    int err = ErrnoCode();
    CloseQuietly(fd);
    *socket = -1;
    return err;
}

// The wait tells a connection made from one that failed: Linux reports a connecting socket
// writable only once it is connected, and a failed one with POLLERR or POLLHUP (beside POLLOUT).
// So SO_ERROR is asked only for those, where it gives the failure's code.
int ConnectDone(int socket, int ms, bool* done) {
    *done = false;
    pollfd p{socket, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? 0 : ErrnoCode();
    if (r == 0)
        return 0;
    if (p.revents & POLLNVAL)
        return EBADF;
    if (!(p.revents & (POLLERR | POLLHUP))) {
        *done = (p.revents & POLLOUT) != 0;
        return 0;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        return ErrnoCode();
    *done = soError == 0;
    return soError;
}

int ListInterfaces(std::vector<Interface>* list) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return ErrnoCode();
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        Interface entry;
        entry.ipv4 = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET;
        entry.up = (i->ifa_flags & IFF_UP) != 0;
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry.ipv4)
            entry.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        try {
            list->push_back(entry);
        } catch (const std::bad_alloc&) {
            ::freeifaddrs(all);
            return kCodes.noMemory;
        }
    }
    ::freeifaddrs(all);
    return 0;
}

}  // namespace mirlan::os
