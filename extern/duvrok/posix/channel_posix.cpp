// The exchange with a terminal over POSIX sockets: non-blocking, every wait a poll() of at
// most one slice against the call's deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "extern/duvrok/backend.h"
#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/protocol.h"
#include "extern/kernel/kernel.h"

namespace duvrok_detail {
namespace {

// Owns one socket descriptor; closes it when it goes out of scope, also when the thread is
// ended by a forced unwind at a stop.
class Socket {
  public:
    Socket() = default;
    ~Socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Create() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Waits until `fd` shows one of `events` or the deadline passes: kDuvrokOk (and *revents),
// kDuvrokTimeout, kDuvrokStopped, or kDuvrokBroken when poll itself fails.
int WaitFor(int fd, short events, Clock::time_point deadline, short* revents) {
    while (true) {
        if (kernel::ThreadStopRequested())
            return kDuvrokStopped;
        auto now = Clock::now();
        if (now >= deadline)
            return kDuvrokTimeout;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return kDuvrokBroken;
        }
        if (r > 0) {
            *revents = p.revents;
            return kDuvrokOk;
        }
    }
}

int Connect(Socket* sock, uint32_t address, int port, Clock::time_point deadline) {
    if (!sock->Create())
        return kDuvrokUnreachable;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(address);
    if (connect(sock->fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        return kDuvrokOk;
    }
    // An interrupted non-blocking connect goes on in the background just like one in progress.
    if (errno != EINPROGRESS && errno != EINTR)
        return kDuvrokUnreachable;
    short revents = 0;
    int r = WaitFor(sock->fd(), POLLOUT, deadline, &revents);
    if (r == kDuvrokStopped)
        return r;
    // A terminal that never completes the handshake is as good as switched off.
    if (r != kDuvrokOk)
        return kDuvrokUnreachable;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(sock->fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return kDuvrokUnreachable;
    }
    return kDuvrokOk;
}

// Reads the answer line and maps it. `complete` tells whether the whole request went out: an
// "OK" before that is not a valid answer.
int ReadAnswer(int fd, Clock::time_point deadline, bool complete) {
    AnswerLine answer;
    char buffer[kMaxAnswerLength];
    while (true) {
        short revents = 0;
        int r = WaitFor(fd, POLLIN, deadline, &revents);
        if (r != kDuvrokOk)
            return r;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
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
        r = WaitFor(sock.fd(), POLLOUT | POLLIN, deadline, &revents);
        if (r != kDuvrokOk)
            return r;
        if (revents & POLLIN)
            return ReadAnswer(sock.fd(), deadline, false);
        if (revents & (POLLERR | POLLHUP))
            return kDuvrokBroken;
        // MSG_NOSIGNAL: a terminal that has closed its end must give EPIPE here, not a SIGPIPE
        // that would end the whole service.
        ssize_t n = send(sock.fd(), request.data() + sent, request.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return kDuvrokBroken;
        }
        sent += static_cast<size_t>(n);
    }
    return ReadAnswer(sock.fd(), Clock::now() + timeout, true);
}

}  // namespace duvrok_detail
