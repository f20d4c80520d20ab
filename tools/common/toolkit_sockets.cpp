// The peer tools' sockets with deadlines: every wait a slice of at most kSlice, so that a stop
// request is noticed in time. What the system makes different is in toolkit_os.h.
#include <algorithm>

#include "tools/common/toolkit.h"
#include "tools/common/toolkit_os.h"

namespace toolkit {
namespace {

// A stop request is noticed within this time by every wait of the tools.
constexpr std::chrono::milliseconds kSlice{50};

// Waits for `want` on `fd` until the deadline or a stop; *ready on kOk.
Io WaitFor(int fd, unsigned want, Clock::time_point deadline, unsigned* ready) {
    while (true) {
        if (StopRequested())
            return Io::kStopped;
        auto now = Clock::now();
        if (now >= deadline)
            return Io::kTimeout;
        auto left = deadline == Clock::time_point::max()
                        ? kSlice
                        : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        long r = os::Wait(fd, want, static_cast<int>(std::min(left, kSlice).count()));
        if (r == os::kAgain)
            continue;
        if (r < 0)
            return Io::kError;
        if (r > 0) {
            *ready = static_cast<unsigned>(r);
            return Io::kOk;
        }
    }
}

Io Failure(long n) {
    return n == os::kClosed ? Io::kClosed : Io::kError;
}

}  // namespace

void Fd::Reset() {
    if (fd_ >= 0)
        os::CloseSocket(fd_);
    fd_ = -1;
}

Fd Listen(const sockaddr_in& endpoint, std::string* error) {
    Fd sock(os::NewSocket());
    if (!sock.valid()) {
        *error = "socket: " + os::ErrorText(os::LastError());
        return Fd();
    }
    // A test restarts a peer on the same port at once; TIME_WAIT must not stand in the way.
    os::AllowQuickRebind(sock.get());
    if (int code = os::Bind(sock.get(), endpoint); code != 0) {
        *error = "bind " + FormatEndpoint(endpoint) + ": " + os::ErrorText(code);
        return Fd();
    }
    if (int code = os::ListenOn(sock.get()); code != 0) {
        *error = "listen: " + os::ErrorText(code);
        return Fd();
    }
    return sock;
}

Io Accept(int listenFd, Clock::time_point deadline, Fd* client, sockaddr_in* peer) {
    while (true) {
        unsigned ready = 0;
        Io r = WaitFor(listenFd, os::kReadable, deadline, &ready);
        if (r != Io::kOk)
            return r;
        long fd = os::AcceptOne(listenFd, peer);
        // The connection may have been reset between the wait and the accept: wait for the next.
        if (fd == os::kAgain)
            continue;
        if (fd < 0)
            return Io::kError;
        *client = Fd(static_cast<int>(fd));
        return Io::kOk;
    }
}

Io Connect(const sockaddr_in* source, const sockaddr_in& target, Clock::time_point deadline,
           Fd* sock, std::string* error) {
    Fd fd(os::NewSocket());
    if (!fd.valid()) {
        *error = "socket: " + os::ErrorText(os::LastError());
        return Io::kError;
    }
    if (source != nullptr) {
        if (int code = os::Bind(fd.get(), *source); code != 0) {
            *error = "bind " + FormatEndpoint(*source) + ": " + os::ErrorText(code);
            return Io::kError;
        }
    }
    long code = os::StartConnect(fd.get(), target);
    if (code == os::kAgain) {
        unsigned ready = 0;
        Io r = WaitFor(fd.get(), os::kWritable, deadline, &ready);
        if (r != Io::kOk) {
            *error = "connect " + FormatEndpoint(target) + ": " + IoText(r);
            return r;
        }
        code = os::ConnectOutcome(fd.get(), (ready & os::kWritable) != 0);
    }
    if (code != 0) {
        *error = "connect " + FormatEndpoint(target) + ": " + os::ErrorText(static_cast<int>(code));
        return Io::kError;
    }
    *sock = std::move(fd);
    return Io::kOk;
}

Io ReadExact(int fd, char* buffer, size_t size, Clock::time_point deadline, size_t* got) {
    *got = 0;
    while (*got < size) {
        unsigned ready = 0;
        Io r = WaitFor(fd, os::kReadable, deadline, &ready);
        if (r != Io::kOk)
            return r;
        long n = os::Receive(fd, buffer + *got, size - *got);
        if (n == os::kAgain)
            continue;
        if (n < 0)
            return Failure(n);
        if (n == 0)
            return Io::kClosed;
        *got += static_cast<size_t>(n);
    }
    return Io::kOk;
}

Io WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        unsigned ready = 0;
        Io r = WaitFor(fd, os::kWritable, deadline, &ready);
        if (r != Io::kOk)
            return r;
        long n = os::Send(fd, bytes.data() + sent, bytes.size() - sent);
        if (n == os::kAgain)
            continue;
        if (n < 0)
            return Failure(n);
        sent += static_cast<size_t>(n);
    }
    return Io::kOk;
}

Io WaitForClose(int fd, Clock::time_point deadline) {
    char buffer[4096];
    while (true) {
        unsigned ready = 0;
        Io r = WaitFor(fd, os::kReadable, deadline, &ready);
        if (r != Io::kOk)
            return r;
        long n = os::Receive(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && n != os::kAgain))
            return Io::kOk;
    }
}

}  // namespace toolkit
