// The socket calls on Winsock 2: IPv4 TCP, every socket non-blocking and not inherited by
// child processes, every wait a WSAPoll() (select() for a connect) against a steady_clock
// deadline that bounds the whole call.
//
// Sockets travel as plain ints through mirlan.h. A SOCKET is a handle value, small in practice
// (a multiple of 4 below some millions); one that does not fit an int is closed and refused.
#include "extern/mirlan/win32/error_win32.h"
// after the Winsock and Windows headers
#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "extern/mirlan/mirlan.h"
#include "extern/mirlan/sockets.h"

namespace {

using mirlan::detail::ClearError;
using mirlan::detail::Clock;
using mirlan::detail::DeadlineIn;
using mirlan::detail::FaultErrno;
using mirlan::detail::LibraryShutDown;
using mirlan::detail::SetOwnError;
using mirlan::detail::SetSystemError;
using mirlan::detail::SetTimeout;
using mirlan::detail::WinsockReady;
using mirlan::detail::WsaCode;

SOCKET ToSocket(int socket) {
    return static_cast<SOCKET>(static_cast<unsigned int>(socket));
}

enum class Wait { kReady, kTimedOut, kFailed };

int MillisecondsLeft(Clock::time_point deadline) {
    // Rounded up: a remainder below 1 ms must wait, not turn into a busy poll(…, 0).
    long long ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `s` reports one of `events` (POLLRDNORM, POLLWRNORM) or the deadline passes. The
// remaining time is worked out again on every pass. kFailed leaves the WSA error set.
Wait WaitFor(SOCKET s, short events, Clock::time_point deadline) {
    for (;;) {
        int ms = MillisecondsLeft(deadline);
        if (ms <= 0)
            return Wait::kTimedOut;
        WSAPOLLFD p{};
        p.fd = s;
        p.events = events;
        int r = WSAPoll(&p, 1, ms);
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                WSASetLastError(WSAENOTSOCK);
                return Wait::kFailed;
            }
            // POLLERR / POLLHUP: the following recv/send tells what happened.
            return Wait::kReady;
        }
        if (r == SOCKET_ERROR && WSAGetLastError() != WSAEINTR)
            return Wait::kFailed;
    }
}

// True when a recv on `s` would not block now (bytes, the peer's end or an error wait).
bool ReadableNow(SOCKET s) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, 0) > 0 && !(p.revents & POLLNVAL);
}

// The end of a non-blocking connect. select(), not WSAPoll(): WSAPoll of Windows before 10
// version 2004 never reports a refused connect, which would turn "refused" into a time-out.
// Returns 0, kMirlanTimeout, or the connect's WSA code.
int WaitForConnect(SOCKET s, Clock::time_point deadline) {
    for (;;) {
        int ms = MillisecondsLeft(deadline);
        if (ms <= 0)
            return kMirlanTimeout;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval left{ms / 1000, (ms % 1000) * 1000};
        int r = select(0, nullptr, &writable, &failed, &left);
        if (r == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR)
                continue;
            return WsaCode();
        }
        if (r == 0)
            continue;
        int soError = 0;
        int len = sizeof soError;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
            return WsaCode();
        if (soError != 0)
            return soError;
        return FD_ISSET(s, &failed) ? WSAECONNREFUSED : 0;
    }
}

void CloseQuietly(SOCKET s) {
    if (s != INVALID_SOCKET)
        closesocket(s);
}

// A new socket made ready for the library: non-blocking, not inherited, and an int. Closes it
// and returns the code on failure.
int Prepare(SOCKET s, int* out) {
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        int err = WsaCode();
        CloseQuietly(s);
        return err;
    }
    // Accepted sockets take this from the listening one; set again all the same, so that a
    // child process started by the service never holds a terminal's connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (s > static_cast<SOCKET>(INT_MAX)) {
        CloseQuietly(s);
        return WSAEMFILE;
    }
    *out = static_cast<int>(s);
    return 0;
}

SOCKET NewSocket() {
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// How long a close waits for the peer to end its side after ours: the same bound, and for the
// same reasons, as on POSIX (socket_posix.cpp).
constexpr auto kLingerBound = std::chrono::seconds(1);

// Ends a connection so that what we wrote arrives: a closesocket() while the peer's bytes are
// unread or still on their way answers them with a reset, which can destroy the reply. So our
// side is ended first, and what the peer has sent beyond the frame is read and discarded.
//
// Only a peer that did send more is waited for, until it ends its side, for at most
// kLingerBound: more of its bytes may still be on their way. A terminal that sent just its
// frame has nothing unread and nothing in flight, so the close goes at once (the same rule, and
// the same reason, as on POSIX). recv is called only when the socket is readable: Winsock has
// no per-call non-blocking flag, and a blocking socket made elsewhere must not hold the close.
// A socket that is not connected (a listening one) or is already reset returns at once.
void EndLingering(SOCKET s) {
    if (shutdown(s, SD_SEND) != 0)
        return;
    Clock::time_point deadline = Clock::now() + kLingerBound;
    bool sentMore = false;
    char discard[4096];
    for (;;) {
        // Until the peer has shown more bytes, only what is already there is looked at.
        if (sentMore ? WaitFor(s, POLLRDNORM, deadline) != Wait::kReady : !ReadableNow(s))
            return;
        int n = recv(s, discard, sizeof discard, 0);
        if (n == 0)
            return;  // the peer has ended its side: nothing can arrive any more
        if (n > 0) {
            sentMore = true;
            if (Clock::now() >= deadline)
                return;  // a peer that keeps sending gets its reset after the bound
            continue;
        }
        int err = WSAGetLastError();
        if (err != WSAEINTR && err != WSAEWOULDBLOCK)
            return;
    }
}

// Winsock must be started before the call; false with the thread's error set when it is not.
bool WinsockFailed(const char* call) {
    if (int err = WinsockReady()) {
        SetSystemError(call, err);
        return true;
    }
    return false;
}

}  // namespace

namespace mirlan::detail {

const int kConnectionResetCode = WSAECONNRESET;

// Takes exactly `least`: nothing beyond a frame is read here, so no socket is ever noted as
// having sent more, and the close finds any further bytes itself.
int ReadAtLeast(int socket, char* buf, int least, int /*most*/, Clock::time_point deadline,
                int* got) {
    SOCKET s = ToSocket(socket);
    while (*got < least) {
        int n = recv(s, buf + *got, least - *got, 0);
        if (n > 0) {
            *got += n;
            continue;
        }
        if (n == 0)
            return SetOwnError("read", kMirlanPeerClosed);
        int err = WSAGetLastError();
        if (err == WSAEINTR)
            continue;
        if (err != WSAEWOULDBLOCK)
            return SetSystemError("read", err != 0 ? err : WSAECONNRESET);
        Wait w = WaitFor(s, POLLRDNORM, deadline);
        if (w == Wait::kTimedOut)
            return SetTimeout("read");
        if (w == Wait::kFailed)
            return SetSystemError("read", WsaCode());
    }
    return 0;
}

}  // namespace mirlan::detail

int CSocketServerInit(int* listenSocket, int port, int* portField) {
    ClearError();
    if (listenSocket == nullptr || port < 0 || port > 65535) {
        return SetOwnError("listen", kMirlanBadArgument, "socket pointer or port");
    }
    *listenSocket = -1;
    // The call (re)starts the library: after a CSocketCleanup the other calls work again.
    mirlan::detail::SetShutDown(false);
    if (int err = FaultErrno("mirlan.server_init", WSAEADDRINUSE))
        return SetSystemError("bind", err);
    if (WinsockFailed("socket"))
        return mirlan::detail::LastCode();

    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return SetSystemError("socket", WsaCode());
    // The port is ours alone. Without SO_EXCLUSIVEADDRUSE another program of this account (or
    // an administrator's) can bind the same port with SO_REUSEADDR, or on this host's own or the
    // loopback address, which Windows prefers to our wildcard bind, and take the terminals'
    // connections and their bookings; Windows keeps only other accounts out on its own.
    // SO_REUSEADDR is not set: on Windows it is that very sharing. A second gateway is refused
    // with WSAEADDRINUSE as before (below). The connections an earlier run closed (TIME_WAIT) do
    // not keep a restarted service from its port (tested under Wine): every accepted connection
    // is closed before the loop ends, and only one still open would.
    BOOL exclusive = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
        int err = SetSystemError("setsockopt", WsaCode(), "SO_EXCLUSIVEADDRUSE");
        CloseQuietly(s);
        return err;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<u_short>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int code = WsaCode();
        char detail[48];
        std::snprintf(detail, sizeof detail, "port %d", port);
        if (code == WSAEACCES) {
            // A port that another socket holds for itself (a first gateway's exclusive listener)
            // or that the system keeps reserved is refused with WSAEACCES, which would read as
            // missing rights. For the operator it is a port in use; the text keeps the code.
            code = WSAEADDRINUSE;
            std::snprintf(detail, sizeof detail, "port %d held or reserved: 10013", port);
        }
        int err = SetSystemError("bind", code, detail);
        CloseQuietly(s);
        return err;
    }
    if (listen(s, SOMAXCONN) != 0) {
        int err = SetSystemError("listen", WsaCode());
        CloseQuietly(s);
        return err;
    }
    int len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = SetSystemError("getsockname", WsaCode());
        CloseQuietly(s);
        return err;
    }
    int fd = -1;
    if (int err = Prepare(s, &fd))
        return SetSystemError("socket", err);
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
    if (int err = FaultErrno("mirlan.accept", WSAEMFILE))
        return SetSystemError("accept", err);
    if (WinsockFailed("accept"))
        return mirlan::detail::LastCode();

    SOCKET listening = ToSocket(listenSocket);
    Clock::time_point deadline = DeadlineIn(timeout);
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        SOCKET s = accept(listening, reinterpret_cast<sockaddr*>(&peer), &len);
        if (s != INVALID_SOCKET) {
            if (peer.sin_family != AF_INET ||
                inet_ntop(AF_INET, &peer.sin_addr, clientIP, INET_ADDRSTRLEN) == nullptr) {
                // Not an IPv4 peer (a listening socket the caller made elsewhere): refuse it.
                CloseQuietly(s);
                clientIP[0] = '\0';
                return SetOwnError("accept", kMirlanBadArgument, "peer is not IPv4");
            }
            int fd = -1;
            if (int err = Prepare(s, &fd)) {
                clientIP[0] = '\0';
                return SetSystemError("accept", err);
            }
            *clientSocket = fd;
            return 0;
        }
        int err = WSAGetLastError();
        // A connection that went away between poll and accept (Windows reports it as a reset)
        // or an interrupted call: none of them concerns the listening socket, so wait for the
        // next connection within the same deadline.
        bool transient = err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET ||
                         err == WSAECONNABORTED;
        if (!transient)
            return SetSystemError("accept", err != 0 ? err : WSAEINVAL);
        Wait w = WaitFor(listening, POLLRDNORM, deadline);
        if (w == Wait::kTimedOut)
            return SetTimeout("accept");
        if (w == Wait::kFailed)
            return SetSystemError("accept", WsaCode());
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
    if (int err = FaultErrno("mirlan.connect", WSAENETUNREACH))
        return SetSystemError("connect", err);
    if (WinsockFailed("connect"))
        return mirlan::detail::LastCode();

    Clock::time_point deadline = DeadlineIn(timeout);
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return SetSystemError("socket", WsaCode());
    int fd = -1;
    if (int err = Prepare(s, &fd))
        return SetSystemError("socket", err);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<u_short>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        *socket = fd;
        return 0;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS && err != WSAEINTR) {
        int rc = SetSystemError("connect", err != 0 ? err : WSAECONNREFUSED);
        CloseQuietly(s);
        return rc;
    }
    int rc = WaitForConnect(s, deadline);
    if (rc != 0) {
        rc = rc == kMirlanTimeout ? SetTimeout("connect") : SetSystemError("connect", rc);
        CloseQuietly(s);
        return rc;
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
    if (int err = FaultErrno("mirlan.write", WSAECONNRESET))
        return SetSystemError("write", err);

    SOCKET s = ToSocket(socket);
    Clock::time_point deadline = DeadlineIn(mirlan::detail::WriteTimeout());
    int sent = 0;
    while (sent < len) {
        // Windows has no SIGPIPE: a peer that closed its end gives WSAECONNRESET and the like.
        int n = send(s, buf + sent, len - sent, 0);
        if (n > 0) {
            sent += n;
            if (out != nullptr)
                *out = sent;
            continue;
        }
        int err = n < 0 ? WSAGetLastError() : WSAEWOULDBLOCK;
        if (err == WSAEINTR)
            continue;
        if (err != WSAEWOULDBLOCK)
            return SetSystemError("write", err != 0 ? err : WSAECONNRESET);
        Wait w = WaitFor(s, POLLWRNORM, deadline);
        if (w == Wait::kTimedOut) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "%d of %d bytes sent", sent, len);
            return SetTimeout("write", detail);
        }
        if (w == Wait::kFailed)
            return SetSystemError("write", WsaCode());
    }
    return 0;
}

int CSocketClose(int socket) {
    ClearError();
    if (socket < 0)
        return SetOwnError("close", kMirlanBadArgument, "no socket");
    SOCKET s = ToSocket(socket);
    EndLingering(s);
    if (int err = FaultErrno("mirlan.close", WSAENETDOWN)) {
        CloseQuietly(s);  // the socket is gone all the same, as after a failing closesocket
        return SetSystemError("close", err);
    }
    if (closesocket(s) != 0)
        return SetSystemError("close", WsaCode());
    return 0;
}

int CSocketCleanup() {
    ClearError();
    if (int err = FaultErrno("mirlan.cleanup", WSAENETDOWN))
        return SetSystemError("cleanup", err);
    // A flag, as on POSIX; Winsock itself stays started (WinsockReady).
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
    if (int err = FaultErrno("mirlan.local_ip", WSAENOBUFS))
        return SetSystemError("getifaddrs", err);
    if (WinsockFailed("getifaddrs"))
        return mirlan::detail::LastCode();
    SOCKET probe =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (probe == INVALID_SOCKET)
        return SetSystemError("getifaddrs", WsaCode());
    INTERFACE_INFO list[64];
    DWORD bytes = 0;
    int r = WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr,
                     nullptr);
    int err = r != 0 ? WsaCode() : 0;
    closesocket(probe);
    if (r != 0)
        return SetSystemError("getifaddrs", err);
    // The first IPv4 address of an interface that is up and not the loopback; a host without
    // one is reachable only on itself, so its loopback address is the honest answer.
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    size_t count = bytes / sizeof(INTERFACE_INFO);
    for (size_t i = 0; i < count; ++i) {
        const INTERFACE_INFO& info = list[i];
        if (info.iiAddress.Address.sa_family != AF_INET)
            continue;
        if (!(info.iiFlags & IFF_UP) || (info.iiFlags & IFF_LOOPBACK))
            continue;
        in_addr address = info.iiAddress.AddressIn.sin_addr;
        if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr)
            break;
        std::snprintf(text, sizeof text, "127.0.0.1");
    }
    if (std::strlen(text) >= static_cast<size_t>(size)) {
        return SetOwnError("getifaddrs", kMirlanBadArgument, "buffer too small for the IP text");
    }
    std::memcpy(buf, text, std::strlen(text) + 1);
    return 0;
}
