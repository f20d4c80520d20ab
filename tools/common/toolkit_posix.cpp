// The peer tools' stop signals, files and socket calls on POSIX.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/common/toolkit.h"
#include "tools/common/toolkit_os.h"

namespace toolkit {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

long Transfer(long n) {
    if (n >= 0)
        return n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return os::kAgain;
    return errno == EPIPE || errno == ECONNRESET ? os::kClosed : os::kError;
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

namespace os {

int LastError() {
    return errno;
}

std::string ErrorText(int code) {
    return std::strerror(code);
}

int NewSocket(bool blocking) {
    return socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
}

void AllowQuickRebind(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int Bind(int fd, const sockaddr_in& endpoint) {
    return bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0 ? 0 : errno;
}

int ListenOn(int fd) {
    return listen(fd, 16) == 0 ? 0 : errno;
}

long Wait(int fd, unsigned want, int ms) {
    pollfd p{fd, PollEvents(want, POLLIN, POLLOUT), 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? kAgain : kError;
    return r == 0 ? 0 : ReadyBits(p.revents, POLLIN, POLLOUT, POLLERR | POLLHUP | POLLNVAL);
}

long AcceptOne(int listenFd, sockaddr_in* peer, bool blocking) {
    socklen_t size = sizeof *peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &size,
                     (blocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC);
    if (fd >= 0)
        return fd;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
        return kAgain;
    return kError;
}

long StartConnect(int fd, const sockaddr_in& target) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return 0;
    return errno == EINPROGRESS || errno == EINTR ? kAgain : errno;
}

int ConnectOutcome(int fd, bool) {
    int soError = 0;
    socklen_t size = sizeof soError;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size);
    return soError;
}

// MSG_NOSIGNAL: a peer that closed early gives EPIPE, never the SIGPIPE that would end a test
// process (the tools ignore the signal as well).
long Send(int fd, const char* bytes, size_t size, bool blocking) {
    return Transfer(send(fd, bytes, size, MSG_NOSIGNAL | (blocking ? 0 : MSG_DONTWAIT)));
}

long Receive(int fd, char* bytes, size_t size, bool blocking) {
    return Transfer(recv(fd, bytes, size, blocking ? 0 : MSG_DONTWAIT));
}

void CloseSocket(int fd) {
    close(fd);
}

}  // namespace os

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
