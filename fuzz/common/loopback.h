// Socket helpers of the fuzz harnesses that play a peer of the service over loopback.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace fuzzpeer {

// Receives until the peer closes, `most` bytes have come, or `timeoutMs` passes without data.
inline std::string ReceiveUntilEnd(int fd, size_t most, int timeoutMs) {
    std::string received;
    while (received.size() < most) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            break;
        char buf[512];
        size_t want = most - received.size() < sizeof buf ? most - received.size() : sizeof buf;
        ssize_t n = recv(fd, buf, want, 0);
        if (n <= 0)
            break;
        received.append(buf, static_cast<size_t>(n));
    }
    return received;
}

// The service closes its side first; a reset from this side ends the connection without
// leaving it in TIME_WAIT, so a long run does not use up the loopback ports.
inline void CloseWithReset(int fd) {
    linger noLinger{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    close(fd);
}

}  // namespace fuzzpeer
