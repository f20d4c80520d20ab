// Socket helpers of the fuzz harnesses that play a peer of the service over loopback.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace fuzzpeer {

// Receives until the peer closes, `most` bytes have come, or `timeoutMs` passes without data.
// libFuzzer's own timer signal interrupts calls without restarting them: an interrupted wait
// or read is taken up again, never mistaken for the end of the data.
inline std::string ReceiveUntilEnd(int fd, size_t most, int timeoutMs) {
    std::string received;
    while (received.size() < most) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[512];
        size_t want = most - received.size() < sizeof buf ? most - received.size() : sizeof buf;
        ssize_t n = recv(fd, buf, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received.append(buf, static_cast<size_t>(n));
    }
    return received;
}

// Sends all of `data`, taking up a send that a signal interrupted. False on a real failure.
inline bool SendAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Connects `fd` (bound already) to `addr`. A connect that a signal interrupts goes on in the
// background and may complete: it is waited for here rather than given up, since a given-up
// socket whose connection completed would leave a connection without a sender in the
// listener's queue, which the service would then accept in place of the next one.
inline bool Connect(int fd, const sockaddr_in& addr) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINTR && errno != EINPROGRESS)
        return false;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        int error = 0;
        socklen_t len = sizeof error;
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
}

// The service closes its side first; a reset from this side ends the connection without
// leaving it in TIME_WAIT, so a long run does not use up the loopback ports.
inline void CloseWithReset(int fd) {
    linger noLinger{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    close(fd);
}

}  // namespace fuzzpeer
