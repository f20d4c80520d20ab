// The peer tools' sockets, stop signals and files on POSIX.
#include "tools/common/toolkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace toolkit {
namespace {

volatile std::sig_atomic_t g_stop = 0;

// A stop signal is noticed within this time by every wait of the tools.
constexpr std::chrono::milliseconds kSlice{50};

void OnStopSignal(int) {
    g_stop = 1;
}

// Waits for `events` on `fd` until the deadline or a stop; *revents on kOk.
Io WaitFor(int fd, short events, Clock::time_point deadline, short* revents) {
    while (true) {
        if (StopRequested())
            return Io::kStopped;
        auto now = Clock::now();
        if (now >= deadline)
            return Io::kTimeout;
        auto left = deadline == Clock::time_point::max()
                        ? kSlice
                        : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Io::kError;
        }
        if (r > 0) {
            *revents = p.revents;
            return Io::kOk;
        }
    }
}

}  // namespace

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stop != 0;
}

void Fd::Reset() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

Fd Listen(const sockaddr_in& endpoint, std::string* error) {
    Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return Fd();
    }
    // A test restarts a peer on the same port at once; TIME_WAIT must not stand in the way.
    int on = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        *error = "bind " + FormatEndpoint(endpoint) + ": " + std::strerror(errno);
        return Fd();
    }
    if (listen(sock.get(), 16) != 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        return Fd();
    }
    return sock;
}

Io Accept(int listenFd, Clock::time_point deadline, Fd* client, sockaddr_in* peer) {
    while (true) {
        short revents = 0;
        Io r = WaitFor(listenFd, POLLIN, deadline, &revents);
        if (r != Io::kOk)
            return r;
        socklen_t size = sizeof *peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            *client = Fd(fd);
            return Io::kOk;
        }
        // The connection may have been reset between poll and accept; wait for the next one.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
            continue;
        }
        return Io::kError;
    }
}

Io Connect(const sockaddr_in* source, const sockaddr_in& target, Clock::time_point deadline,
           Fd* sock, std::string* error) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return Io::kError;
    }
    if (source != nullptr &&
        bind(fd.get(), reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0) {
        *error = "bind " + FormatEndpoint(*source) + ": " + std::strerror(errno);
        return Io::kError;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            *error = "connect " + FormatEndpoint(target) + ": " + std::strerror(errno);
            return Io::kError;
        }
        short revents = 0;
        Io r = WaitFor(fd.get(), POLLOUT, deadline, &revents);
        if (r != Io::kOk) {
            *error = "connect " + FormatEndpoint(target) + ": " + IoText(r);
            return r;
        }
        int soError = 0;
        socklen_t size = sizeof soError;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &size);
        if (soError != 0) {
            *error = "connect " + FormatEndpoint(target) + ": " + std::strerror(soError);
            return Io::kError;
        }
    }
    *sock = std::move(fd);
    return Io::kOk;
}

Io ReadExact(int fd, char* buffer, size_t size, Clock::time_point deadline, size_t* got) {
    *got = 0;
    while (*got < size) {
        short revents = 0;
        Io r = WaitFor(fd, POLLIN, deadline, &revents);
        if (r != Io::kOk)
            return r;
        ssize_t n = recv(fd, buffer + *got, size - *got, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return errno == ECONNRESET ? Io::kClosed : Io::kError;
        }
        if (n == 0)
            return Io::kClosed;
        *got += static_cast<size_t>(n);
    }
    return Io::kOk;
}

Io WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        short revents = 0;
        Io r = WaitFor(fd, POLLOUT, deadline, &revents);
        if (r != Io::kOk)
            return r;
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kError;
        }
        sent += static_cast<size_t>(n);
    }
    return Io::kOk;
}

Io WaitForClose(int fd, Clock::time_point deadline) {
    char buffer[4096];
    while (true) {
        short revents = 0;
        Io r = WaitFor(fd, POLLIN, deadline, &revents);
        if (r != Io::kOk)
            return r;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return Io::kOk;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return Io::kOk;
    }
}

bool AppendLine(const std::string& path, std::string_view line) {
    Fd file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid())
        return false;
    std::string whole(line);
    whole += '\n';
    // One write per line, so that a line never appears half.
    ssize_t n = write(file.get(), whole.data(), whole.size());
    return n == static_cast<ssize_t>(whole.size());
}

NewFile WriteNewFile(const std::string& path, std::string_view bytes) {
    Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid())
        return errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return NewFile::kFailed;
        done += static_cast<size_t>(n);
    }
    return NewFile::kWritten;
}

}  // namespace toolkit
