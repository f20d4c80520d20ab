// Loopback pairs made through the library, and a raw peer that misbehaves on cue.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "extern/mirlan/log_bursts.h"
#include "extern/mirlan/mirlan.h"
#include "tests/extern/raw_socket.h"

namespace mirlantest {

// The system's numbers the library passes on: errno values on POSIX, the WSA and Win32 codes
// on Windows, with the texts the library gives them.
struct SystemError {
    int code;
    const char* text;
};
#ifdef _WIN32
inline constexpr SystemError kAddressInUse{WSAEADDRINUSE, "Address already in use"};
inline constexpr SystemError kRefused{WSAECONNREFUSED, "Connection refused"};
inline constexpr SystemError kReset{WSAECONNRESET, "Connection reset by peer"};
inline constexpr SystemError kPeerGone{WSAECONNABORTED, "Software caused connection abort"};
inline constexpr SystemError kNotListening{WSAEINVAL, "Invalid argument"};
inline constexpr SystemError kNoSocket{WSAENOTSOCK, "Socket operation on non-socket"};
inline constexpr SystemError kTooManyFiles{WSAEMFILE, "Too many open files"};
inline constexpr SystemError kUnreachable{WSAENETUNREACH, "Network is unreachable"};
inline constexpr SystemError kCloseFault{WSAENETDOWN, "Network is down"};
inline constexpr SystemError kNetworkDown{WSAENETDOWN, "Network is down"};
inline constexpr SystemError kNoMemory{WSAENOBUFS, "No buffer space available"};
inline constexpr SystemError kDenied{ERROR_ACCESS_DENIED, "Permission denied"};
inline constexpr SystemError kNoSpace{ERROR_DISK_FULL, "No space left on device"};
inline constexpr SystemError kNoFolder{ERROR_PATH_NOT_FOUND, "No such file or directory"};
inline constexpr SystemError kConnectTimedOut{WSAETIMEDOUT, "Connection timed out"};
#else
inline constexpr SystemError kAddressInUse{EADDRINUSE, "Address already in use"};
inline constexpr SystemError kRefused{ECONNREFUSED, "Connection refused"};
inline constexpr SystemError kReset{ECONNRESET, "Connection reset by peer"};
inline constexpr SystemError kPeerGone{EPIPE, "Broken pipe"};
inline constexpr SystemError kNotListening{EINVAL, "Invalid argument"};
inline constexpr SystemError kNoSocket{EBADF, "Bad file descriptor"};
inline constexpr SystemError kTooManyFiles{EMFILE, "Too many open files"};
inline constexpr SystemError kUnreachable{ENETUNREACH, "Network is unreachable"};
inline constexpr SystemError kCloseFault{EIO, "Input/output error"};
inline constexpr SystemError kNetworkDown{ENETDOWN, "Network is down"};
inline constexpr SystemError kNoMemory{ENOMEM, "Cannot allocate memory"};
inline constexpr SystemError kDenied{EACCES, "Permission denied"};
inline constexpr SystemError kNoSpace{ENOSPC, "No space left on device"};
inline constexpr SystemError kNoFolder{ENOENT, "No such file or directory"};
inline constexpr SystemError kConnectTimedOut{ETIMEDOUT, "Connection timed out"};
#endif

// "step: text", as CSocketGetError gives it.
inline std::string Text(const char* step, const SystemError& e) {
    return std::string(step) + ": " + e.text;
}

inline void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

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

inline LastError LastSocketError() {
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
    // this thread's. The thread's log entries are no longer the peer's, as after the library's
    // close.
    ~Pair() {
        mirlan::log::EndPeer(server);
        for (int fd : {client, server, listen}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Closes one side now (the raw way, so the library's own close is not what is tested).
    void CloseClient() {
        if (client >= 0)
            rawsocket::Close(client);
        client = -1;
    }
    void CloseServer() {
        mirlan::log::EndPeer(server);
        if (server >= 0)
            rawsocket::Close(server);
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
    return rawsocket::SendAll(fd, bytes);
}

// What the peer sends on `fd` until its end, a failed read, or ten seconds of nothing.
inline std::string ReceiveUntilEnd(int fd) {
    std::string received;
    for (int quiet = 0; quiet < 500;) {
        char buf[256];
        int n = rawsocket::Recv(fd, buf, sizeof buf);
        if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && rawsocket::WouldBlock()) {
            rawsocket::Poll(fd, rawsocket::kIn, 20);
            ++quiet;
        } else {
            break;
        }
    }
    return received;
}

}  // namespace mirlantest
