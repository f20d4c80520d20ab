#include "tools/common/toolkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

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

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ParseIPv4(std::string_view text, in_addr* address) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return false;
        std::string_view number = text.substr(0, dot);
        if (!IsDigits(number) || number.size() > 3)
            return false;
        unsigned n = 0;
        for (char c : number)
            n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 255)
            return false;
        value = (value << 8) | n;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    address->s_addr = htonl(value);
    return true;
}

bool ParseEndpoint(std::string_view text, sockaddr_in* endpoint, bool allowZero) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    long port = 0;
    if (!IsDigits(text.substr(colon + 1)) ||
        !ParseNumber(text.substr(colon + 1), allowZero ? 0 : 1, 65535, &port)) {
        return false;
    }
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    if (!ParseIPv4(text.substr(0, colon), &result.sin_addr))
        return false;
    *endpoint = result;
    return true;
}

bool ParseNumber(std::string_view text, long min, long max, long* value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 18)
        return false;
    long result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        result = result * base + digit;
        if (result > max)
            return false;
    }
    if (result < min)
        return false;
    *value = result;
    return true;
}

bool ParseSeconds(std::string_view text, double max, std::chrono::milliseconds* value) {
    std::string copy(text);
    if (copy.empty())
        return false;
    char* end = nullptr;
    double seconds = std::strtod(copy.c_str(), &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > max)
        return false;
    *value = std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000)));
    return true;
}

bool ParseHex(std::string_view text, std::string* bytes) {
    if (text.size() % 2 != 0)
        return false;
    std::string result;
    for (size_t i = 0; i < text.size(); i += 2) {
        long byte = 0;
        std::string pair = "0x" + std::string(text.substr(i, 2));
        if (!ParseNumber(pair, 0, 255, &byte))
            return false;
        result += static_cast<char>(byte);
    }
    *bytes = std::move(result);
    return true;
}

std::string FormatEndpoint(const sockaddr_in& endpoint) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

std::string Escape(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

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

bool SleepUnlessStopped(std::chrono::milliseconds duration) {
    auto deadline = Clock::now() + duration;
    while (!StopRequested()) {
        auto now = Clock::now();
        if (now >= deadline)
            return true;
        std::this_thread::sleep_for(
            std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kSlice));
    }
    return false;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        Reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Fd::Reset() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

const char* IoText(Io io) {
    switch (io) {
        case Io::kOk:
            return "ok";
        case Io::kClosed:
            return "connection closed by the peer";
        case Io::kTimeout:
            return "timed out";
        case Io::kStopped:
            return "stopped";
        case Io::kError:
            return "socket error";
    }
    return "?";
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

Io ReadLine(int fd, size_t maxLength, Clock::time_point deadline, std::string* line) {
    line->clear();
    while (true) {
        char c = 0;
        size_t got = 0;
        Io r = ReadExact(fd, &c, 1, deadline, &got);
        if (r != Io::kOk)
            return r;
        if (c == '\n')
            return Io::kOk;
        if (line->size() >= maxLength)
            return Io::kError;
        *line += c;
    }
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

}  // namespace toolkit
