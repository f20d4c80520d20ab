// The system's side of the socket calls on Winsock 2 (os.h): IPv4 TCP, every socket
// non-blocking and not inherited by child processes, every wait a WSAPoll() (select() for a
// connect).
//
// Sockets travel as plain ints through mirlan.h. A SOCKET is a handle value, small in practice
// (a multiple of 4 below some millions); one that does not fit an int is closed and refused.
#include "extern/mirlan/win32/error_win32.h"
// after the Winsock and Windows headers
#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <new>
#include <vector>

#include "extern/mirlan/os.h"
#include "extern/mirlan/sockets.h"

namespace {

using mirlan::detail::WsaCode;

SOCKET ToSocket(int socket) {
    return static_cast<SOCKET>(static_cast<unsigned int>(socket));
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

}  // namespace

namespace mirlan::os {

// Frame reads take exactly what they need: nothing beyond a frame is read, so no socket is ever
// noted as having sent more, and the close finds any further bytes itself.
const bool kReadsAhead = false;

int Recv(int socket, char* buf, int len, int* got) {
    for (;;) {
        int n = recv(ToSocket(socket), buf, len, 0);
        if (n >= 0) {
            *got = n;
            return 0;
        }
        int err = WSAGetLastError();
        if (err == WSAEINTR)
            continue;
        if (err == WSAEWOULDBLOCK)
            return kAgain;
        return err != 0 ? err : WSAECONNRESET;
    }
}

// Winsock has no per-call non-blocking flag: recv is called only when the socket is readable, so
// that a blocking socket made elsewhere never holds the caller.
int RecvNow(int socket, char* buf, int len, int* got) {
    WSAPOLLFD p{};
    p.fd = ToSocket(socket);
    p.events = POLLRDNORM;
    if (WSAPoll(&p, 1, 0) <= 0 || (p.revents & POLLNVAL))
        return kAgain;
    return Recv(socket, buf, len, got);
}

int Send(int socket, const char* buf, int len, int* sent) {
    for (;;) {
        // Windows has no SIGPIPE: a peer that closed its end gives WSAECONNRESET and the like.
        int n = send(ToSocket(socket), buf, len, 0);
        if (n > 0) {
            *sent = n;
            return 0;
        }
        int err = n < 0 ? WSAGetLastError() : WSAEWOULDBLOCK;
        if (err == WSAEWOULDBLOCK)
            return kAgain;
        if (err != WSAEINTR)
            return err != 0 ? err : WSAECONNRESET;
    }
}

int Poll(int socket, bool writable, int ms, bool* ready) {
    WSAPOLLFD p{};
    p.fd = ToSocket(socket);
    p.events = writable ? POLLWRNORM : POLLRDNORM;
    int r = WSAPoll(&p, 1, ms);
    *ready = false;
    if (r > 0) {
        if (p.revents & POLLNVAL)
            return WSAENOTSOCK;
        // POLLERR / POLLHUP: the following recv/send tells what happened.
        *ready = true;
        return 0;
    }
    if (r == SOCKET_ERROR && WSAGetLastError() != WSAEINTR)
        return WsaCode();
    return 0;
}

int ShutdownSend(int socket) {
    return shutdown(ToSocket(socket), SD_SEND) == 0 ? 0 : WsaCode();
}

int Close(int socket) {
    return closesocket(ToSocket(socket)) == 0 ? 0 : WsaCode();
}

int Start() {
    return mirlan::detail::WinsockReady();
}

int OpenListener(int* socket) {
    // Non-blocking like every socket here: the caller's wait bounds the accept.
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return WsaCode();
    return Prepare(s, socket);
}

int ClaimPort(int socket, const char** option) {
    // The port is ours alone. Without SO_EXCLUSIVEADDRUSE another program of this account (or
    // an administrator's) can bind the same port with SO_REUSEADDR, or on this host's own or the
    // loopback address, which Windows prefers to our wildcard bind, and take the terminals'
    // connections and their bookings; Windows keeps only other accounts out on its own.
    // SO_REUSEADDR is not set: on Windows it is that very sharing. A second gateway is refused
    // as a port in use (kCodes.portHeld). The connections an earlier run closed (TIME_WAIT) do
    // not keep a restarted service from its port (tested under Wine): every accepted connection
    // is closed before the loop ends, and only one still open would.
    BOOL exclusive = TRUE;
    if (setsockopt(ToSocket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == 0)
        return 0;
    *option = "SO_EXCLUSIVEADDRUSE";
    return WsaCode();
}

int BindAnyAddress(int socket, int port) {
    auto addr = mirlan::detail::IPv4SocketAddress<sockaddr_in>(AF_INET, INADDR_ANY, port);
    return bind(ToSocket(socket), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0
                                                                                        : WsaCode();
}

int StartListening(int socket) {
    return listen(ToSocket(socket), SOMAXCONN) == 0 ? 0 : WsaCode();
}

int BoundPort(int socket, int* port) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (getsockname(ToSocket(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return WsaCode();
    *port = ntohs(addr.sin_port);
    return 0;
}

int BoundListener(int /*socket*/) {
    return 0;  // the listening socket does not block: the caller's wait bounds the accept
}

int BoundAccept(int /*listenSocket*/, std::chrono::steady_clock::duration /*wait*/) {
    return 0;  // the listening socket does not block: the caller's wait bounds the accept
}

int Accept(int listenSocket, int* socket, bool* ipv4, uint32_t* peer) {
    sockaddr_in addr{};
    int len = sizeof addr;
    SOCKET s = accept(ToSocket(listenSocket), reinterpret_cast<sockaddr*>(&addr), &len);
    if (s != INVALID_SOCKET) {
        if (int err = Prepare(s, socket))
            return err;
        *ipv4 = addr.sin_family == AF_INET;
        *peer = *ipv4 ? ntohl(addr.sin_addr.s_addr) : 0;
        return 0;
    }
    int err = WSAGetLastError();
    // A connection that went away between poll and accept (Windows reports it as a reset) or an
    // interrupted call: none of them concerns the listening socket, so the caller waits for the
    // next connection within its deadline.
    if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET || err == WSAECONNABORTED)
        return kAgain;
    return err != 0 ? err : WSAEINVAL;
}

int Connect(uint32_t address, int port, int* socket, Step* step) {
    step->call = "socket";
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return WsaCode();
    if (int err = Prepare(s, socket))
        return err;
    step->call = "connect";
    auto addr = mirlan::detail::IPv4SocketAddress<sockaddr_in>(AF_INET, address, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return 0;
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR)
        return kAgain;
    CloseQuietly(s);
    *socket = -1;
    return err != 0 ? err : WSAECONNREFUSED;
}

// select(), not WSAPoll(): WSAPoll of Windows before 10 version 2004 never reports a refused
// connect, which would turn "refused" into a time-out. select() puts a connection made in the
// writable set and a failed one in the failed set, so SO_ERROR is asked only for a failure.
int ConnectDone(int socket, int ms, bool* done) {
    *done = false;
    SOCKET s = ToSocket(socket);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval left{ms / 1000, (ms % 1000) * 1000};
    int r = select(0, nullptr, &writable, &failed, &left);
    if (r == SOCKET_ERROR)
        return WSAGetLastError() == WSAEINTR ? 0 : WsaCode();
    if (r == 0)
        return 0;
    if (!FD_ISSET(s, &failed)) {
        *done = FD_ISSET(s, &writable) != 0;
        return 0;
    }
    int soError = 0;
    int len = sizeof soError;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
        return WsaCode();
    return soError != 0 ? soError : WSAECONNREFUSED;
}

int ListInterfaces(std::vector<Interface>* list) {
    SOCKET probe =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (probe == INVALID_SOCKET)
        return WsaCode();
    INTERFACE_INFO all[64];
    DWORD bytes = 0;
    int r = WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, all, sizeof all, &bytes, nullptr,
                     nullptr);
    int err = r != 0 ? WsaCode() : 0;
    closesocket(probe);
    if (r != 0)
        return err;
    size_t count = bytes / sizeof(INTERFACE_INFO);
    try {
        for (size_t i = 0; i < count; ++i) {
            const INTERFACE_INFO& info = all[i];
            Interface entry;
            entry.ipv4 = info.iiAddress.Address.sa_family == AF_INET;
            entry.up = (info.iiFlags & IFF_UP) != 0;
            entry.loopback = (info.iiFlags & IFF_LOOPBACK) != 0;
            if (entry.ipv4)
                entry.address = ntohl(info.iiAddress.AddressIn.sin_addr.s_addr);
            list->push_back(entry);
        }
    } catch (const std::bad_alloc&) {
        return kCodes.noMemory;
    }
    return 0;
}

}  // namespace mirlan::os
