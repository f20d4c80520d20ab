// The system's own socket calls for the tests' peers, the same on POSIX and Windows: a peer
// that is not the library under test, misbehaving on cue. Sockets are ints, as in mirlan.h.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
// (a block of its own, so that sorting keeps winsock2.h first)
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <string_view>

namespace rawsocket {

#ifdef _WIN32
inline void Start() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
inline SOCKET S(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}
inline bool WouldBlock() {
    int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
inline int Poll(int fd, short events, int ms) {
    WSAPOLLFD p{};
    p.fd = S(fd);
    p.events = events;
    return WSAPoll(&p, 1, ms);
}
inline constexpr short kIn = POLLRDNORM;
inline constexpr short kOut = POLLWRNORM;
#else
inline void Start() {}
inline int S(int fd) {
    return fd;
}
inline bool WouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
inline int Poll(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms);
}
inline constexpr short kIn = POLLIN;
inline constexpr short kOut = POLLOUT;
#endif

// A blocking IPv4 TCP socket, not inherited by children; -1 on failure.
inline int NewTcp() {
    Start();
#ifdef _WIN32
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void SetNonBlocking(int fd) {
#ifdef _WIN32
    u_long on = 1;
    ioctlsocket(S(fd), FIONBIO, &on);
#else
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
}

inline void Close(int fd) {
#ifdef _WIN32
    closesocket(S(fd));
#else
    ::close(fd);
#endif
}

// Closes with a reset instead of an orderly end.
inline bool CloseWithReset(int fd) {
    linger hard{1, 0};
    bool ok = ::setsockopt(S(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                           sizeof hard) == 0;
    Close(fd);
    return ok;
}

inline void ShutdownWrite(int fd) {
#ifdef _WIN32
    ::shutdown(S(fd), SD_SEND);
#else
    ::shutdown(fd, SHUT_WR);
#endif
}

// Sends every byte (waiting while the socket is full); false when the system refuses.
inline bool SendAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        int n = ::send(S(fd), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
#else
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
#endif
        if (n < 0 && WouldBlock()) {
            Poll(fd, kOut, 1000);
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One recv: the count, 0 at the peer's end, -1 on an error or when nothing waits on a
// non-blocking socket (WouldBlock() tells).
inline int Recv(int fd, char* buf, size_t size) {
#ifdef _WIN32
    return ::recv(S(fd), buf, static_cast<int>(size), 0);
#else
    return static_cast<int>(::recv(fd, buf, size, 0));
#endif
}

// The connected peer's address text, empty on failure.
inline std::string PeerAddress(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(S(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return "";
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) ? text : "";
}

// A listener on 127.0.0.1 with the given backlog; its port, 0 on failure.
inline int Listen(int* fd, int backlog) {
    *fd = NewTcp();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (*fd < 0 || ::bind(S(*fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(S(*fd), backlog) != 0 ||
        ::getsockname(S(*fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

// Starts a connect to 127.0.0.1:port on a new non-blocking socket, without waiting for it.
inline int ConnectNoWait(int port) {
    int fd = NewTcp();
    if (fd < 0)
        return -1;
    SetNonBlocking(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(S(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// True while `fd` is an open socket of this process.
inline bool IsOpenSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(S(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// True when a child process would not inherit `fd` (close-on-exec, or no handle inheritance).
inline bool NotInherited(int fd) {
#ifdef _WIN32
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(S(fd)), &flags) &&
           !(flags & HANDLE_FLAG_INHERIT);
#else
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
#endif
}

}  // namespace rawsocket
