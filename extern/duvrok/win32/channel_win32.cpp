// The exchange with a terminal over Winsock 2: a non-blocking socket, every wait a WSAPoll()
// (select() for the connect) of at most one slice against the call's deadline.
#include <winsock2.h>
// (a block of its own, so that sorting keeps winsock2.h before windows.h)
#include <windows.h>

#include <algorithm>
#include <string>

#include "extern/duvrok/backend.h"
#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/protocol.h"
#include "extern/kernel/kernel.h"

namespace duvrok_detail {
namespace {

// Winsock 2.2, started once per process and left running to the process's end, so that a
// call on one thread never stops the sockets of another.
bool WinsockReady() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Owns one socket; closes it when it goes out of scope.
class Socket {
  public:
    Socket() = default;
    ~Socket() {
        if (s_ != INVALID_SOCKET)
            closesocket(s_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Create() {
        s_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s_ == INVALID_SOCKET)
            return false;
        u_long nonBlocking = 1;
        return ioctlsocket(s_, FIONBIO, &nonBlocking) == 0;
    }
    SOCKET get() const { return s_; }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

// The next slice of a wait in ms, 0 when the deadline has passed; kDuvrokStopped when the
// calling thread was asked to stop.
int NextSlice(Clock::time_point deadline, int* ms) {
    if (kernel::ThreadStopRequested())
        return kDuvrokStopped;
    auto now = Clock::now();
    if (now >= deadline) {
        *ms = 0;
        return kDuvrokTimeout;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    *ms = static_cast<int>(std::min(left, kSlice).count());
    return kDuvrokOk;
}

// Waits until `s` shows one of `events` or the deadline passes: kDuvrokOk (and *revents),
// kDuvrokTimeout, kDuvrokStopped, or kDuvrokBroken when WSAPoll itself fails.
int WaitFor(SOCKET s, short events, Clock::time_point deadline, short* revents) {
    while (true) {
        int ms = 0;
        if (int r = NextSlice(deadline, &ms); r != kDuvrokOk)
            return r;
        WSAPOLLFD p{};
        p.fd = s;
        p.events = events;
        int r = WSAPoll(&p, 1, ms);
        if (r == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR)
                continue;
            return kDuvrokBroken;
        }
        if (r > 0) {
            *revents = p.revents;
            return kDuvrokOk;
        }
    }
}

// select(), not WSAPoll(): WSAPoll of Windows before 10 version 2004 never reports a refused
// connect, which would make a refusing terminal wait out the whole time-out.
int WaitForConnect(SOCKET s, Clock::time_point deadline) {
    while (true) {
        int ms = 0;
        int r = NextSlice(deadline, &ms);
        if (r == kDuvrokStopped)
            return r;
        // A terminal that never completes the handshake is as good as switched off.
        if (r != kDuvrokOk)
            return kDuvrokUnreachable;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval slice{0, ms * 1000};
        int n = select(0, nullptr, &writable, &failed, &slice);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR)
                continue;
            return kDuvrokUnreachable;
        }
        if (n == 0)
            continue;
        int error = 0;
        int size = sizeof error;
        if (FD_ISSET(s, &failed) ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
            error != 0) {
            return kDuvrokUnreachable;
        }
        return kDuvrokOk;
    }
}

int Connect(Socket* sock, uint32_t address, int port, Clock::time_point deadline) {
    if (!WinsockReady() || !sock->Create())
        return kDuvrokUnreachable;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    peer.sin_addr.s_addr = htonl(address);
    if (connect(sock->get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return kDuvrokOk;
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS && err != WSAEINTR)
        return kDuvrokUnreachable;
    return WaitForConnect(sock->get(), deadline);
}

// Reads the answer line and maps it. `complete` tells whether the whole request went out: an
// "OK" before that is not a valid answer.
int ReadAnswer(SOCKET s, Clock::time_point deadline, bool complete) {
    AnswerLine answer;
    char buffer[kMaxAnswerLength];
    while (true) {
        short revents = 0;
        int r = WaitFor(s, POLLRDNORM, deadline, &revents);
        if (r != kDuvrokOk)
            return r;
        int n = recv(s, buffer, sizeof buffer, 0);
        if (n < 0) {
            int err = WSAGetLastError();
            if (err == WSAEINTR || err == WSAEWOULDBLOCK)
                continue;
            return kDuvrokBroken;
        }
        if (n == 0)
            return kDuvrokBroken;
        switch (answer.Add(buffer, static_cast<size_t>(n))) {
            case AnswerLine::State::kMore:
                continue;
            case AnswerLine::State::kTooLong:
                return kDuvrokBroken;
            case AnswerLine::State::kDone:
                return AnswerResult(answer.line(), complete);
        }
    }
}

}  // namespace

int Exchange(uint32_t address, int port, std::chrono::milliseconds timeout,
             std::string_view request) {
    Socket sock;
    int r = Connect(&sock, address, port, Clock::now() + timeout);
    if (r != kDuvrokOk)
        return r;

    auto deadline = Clock::now() + timeout;
    size_t sent = 0;
    while (sent < request.size()) {
        // Watching for input too lets a terminal that refuses early be heard, instead of
        // pushing the rest of a file into a connection nobody reads any more.
        short revents = 0;
        r = WaitFor(sock.get(), POLLWRNORM | POLLRDNORM, deadline, &revents);
        if (r != kDuvrokOk)
            return r;
        if (revents & POLLRDNORM)
            return ReadAnswer(sock.get(), deadline, false);
        if (revents & (POLLERR | POLLHUP | POLLNVAL))
            return kDuvrokBroken;
        // Windows has no SIGPIPE: a terminal that closed its end gives an error here.
        size_t chunk = std::min<size_t>(request.size() - sent, 1 << 20);
        int n = send(sock.get(), request.data() + sent, static_cast<int>(chunk), 0);
        if (n < 0) {
            int err = WSAGetLastError();
            if (err == WSAEINTR || err == WSAEWOULDBLOCK)
                continue;
            return kDuvrokBroken;
        }
        sent += static_cast<size_t>(n);
    }
    return ReadAnswer(sock.get(), Clock::now() + timeout, true);
}

}  // namespace duvrok_detail
