// Loopback pairs made through the library, and a raw peer that misbehaves on cue.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "extern/mirlan/mirlan.h"

namespace mirlantest {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A time-out of 1 s must end the call after about 1 s: never before (the wait was real) and
// well before the bound here (the deadline held). The slack is for a loaded CI machine.
inline constexpr double kTimeoutSlack = 1.5;

// The calling thread's last error as the service would log it.
struct LastError {
    int result = 0;
    int code = 0;
    std::string text;
};

inline LastError GetLastError() {
    LastError e;
    char text[80];
    e.result = CSocketGetError(&e.code, text, sizeof text);
    e.text = text;
    return e;
}

// One listening socket of the library, a client connected to it with CSocketClientOpen and
// the server side accepted with CSocketServerOpen. Everything is closed on destruction.
struct Pair {
    int listen = -1;
    int port = 0;
    int client = -1;
    int server = -1;
    std::string peerIP;

    Pair() = default;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    // The raw close: the library's close waits for the peer's end, and here both ends are
    // this thread's.
    ~Pair() {
        for (int fd : {client, server, listen}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Closes one side now (the raw way, so the library's own close is not what is tested).
    void CloseClient() {
        if (client >= 0)
            ::close(client);
        client = -1;
    }
    void CloseServer() {
        if (server >= 0)
            ::close(server);
        server = -1;
    }
};

// Makes *pair; a failure fails the test. Use with ASSERT_NO_FATAL_FAILURE.
inline void MakePair(Pair* pair) {
    ASSERT_EQ(CSocketServerInit(&pair->listen, 0, &pair->port), 0);
    ASSERT_EQ(CSocketClientOpen(&pair->client, "127.0.0.1", pair->port, 1), 0);
    char ip[16];
    ASSERT_EQ(CSocketServerOpen(pair->listen, &pair->server, ip, 1), 0);
    pair->peerIP = ip;
}

// Sends all bytes with the system's send, as a peer that is not this library would.
inline bool SendRaw(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);  // the library's sockets are non-blocking
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace mirlantest
