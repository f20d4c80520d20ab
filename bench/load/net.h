// Small blocking-with-deadline socket helpers shared by the load generator and the reference
// server. They sit outside the service (outside programs may use POSIX directly), so that the
// measuring side shares no code with what it measures.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace benchnet {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0.
inline int MsLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes; retries EINTR.
// 1 ready, 0 time-out, -1 error.
inline int WaitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        return r == 0 ? 0 : 1;
    }
}

inline bool ParseIPv4(const std::string& text, in_addr* out) {
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// Connects from `source` (empty: any) to host:port within the deadline. Returns the socket,
// non-blocking, or -1. The source port is chosen at connect time (IP_BIND_ADDRESS_NO_PORT), so
// that one source address can open more connections than its ephemeral ports at bind time.
inline int ConnectFrom(const std::string& source, const std::string& host, int port,
                       Clock::time_point deadline, int* err) {
    *err = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
#ifdef IP_BIND_ADDRESS_NO_PORT
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (!ParseIPv4(source, &local.sin_addr) ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            *err = errno ? errno : EINVAL;
            close(fd);
            return -1;
        }
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (!ParseIPv4(host, &remote.sin_addr)) {
        *err = EINVAL;
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (errno != EINPROGRESS) {
            *err = errno;
            close(fd);
            return -1;
        }
        int w = WaitFd(fd, POLLOUT, deadline);
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (w <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
            *err = w == 0 ? ETIMEDOUT : (soErr ? soErr : errno);
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Sends all `len` bytes before the deadline. MSG_NOSIGNAL: a peer that closed early must give
// an error here, not a SIGPIPE that would end the whole load run.
inline bool SendAll(int fd, const void* buf, size_t len, Clock::time_point deadline) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFd(fd, POLLOUT, deadline) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads exactly `len` bytes before the deadline. Returns the count read: less than `len` when
// the peer closed or the time ran out (*timedOut tells which).
inline size_t RecvAll(int fd, void* buf, size_t len, Clock::time_point deadline, bool* timedOut) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    *timedOut = false;
    while (got < len) {
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int w = WaitFd(fd, POLLIN, deadline);
            if (w == 0) {
                *timedOut = true;
                return got;
            }
            if (w < 0)
                return got;
            continue;
        }
        return got;
    }
    return got;
}

// The normalised form of a dotted quad, "%.3u.%.3u.%.3u.%.3u" (as the gateway journals it).
inline std::string NormalisedIp(const std::string& dotted) {
    in_addr a{};
    if (!ParseIPv4(dotted, &a))
        return dotted;
    uint32_t h = ntohl(a.s_addr);
    char out[16];
    std::snprintf(out, sizeof out, "%.3u.%.3u.%.3u.%.3u", (h >> 24) & 255u, (h >> 16) & 255u,
                  (h >> 8) & 255u, h & 255u);
    return out;
}

}  // namespace benchnet
