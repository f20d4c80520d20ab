// The peer tools' sockets, stop requests and files on Windows: non-blocking Winsock sockets
// waited for with WSAPoll in short slices, the console's control events as the stop request.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include "tools/common/toolkit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace toolkit {
namespace {

std::atomic<bool> g_stop{false};

// A stop request is noticed within this time by every wait of the tools.
constexpr std::chrono::milliseconds kSlice{50};

BOOL WINAPI OnConsoleControl(DWORD) {
    g_stop = true;
    return TRUE;
}

// Winsock is started once for the process and stays up until it ends.
void NeedWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

std::string ErrorText(int code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        text[--n] = '\0';
    return n > 0 ? std::string(text) : "error " + std::to_string(code);
}

// A non-blocking socket that children of the tool do not inherit.
SOCKET NewSocket() {
    NeedWinsock();
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    u_long on = 1;
    if (s != INVALID_SOCKET && ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET S(int fd) {
    return static_cast<SOCKET>(fd);
}

bool WouldBlock(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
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
        WSAPOLLFD p{S(fd), events, 0};
        int r = WSAPoll(&p, 1, static_cast<INT>(std::min(left, kSlice).count()));
        if (r == SOCKET_ERROR)
            return Io::kError;
        if (r > 0) {
            *revents = p.revents;
            return Io::kOk;
        }
    }
}

}  // namespace

void InstallStopHandlers() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() {
    return g_stop;
}

void Fd::Reset() {
    if (fd_ >= 0)
        closesocket(S(fd_));
    fd_ = -1;
}

Fd Listen(const sockaddr_in& endpoint, std::string* error) {
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET) {
        *error = "socket: " + ErrorText(WSAGetLastError());
        return Fd();
    }
    // Winsock sockets fit an int in practice (they are small handle-table indexes).
    Fd sock(static_cast<int>(s));
    // No SO_REUSEADDR: on Windows it would let a second listener take the port; a socket in
    // TIME_WAIT does not keep a new listener from binding there anyway.
    if (bind(s, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        *error = "bind " + FormatEndpoint(endpoint) + ": " + ErrorText(WSAGetLastError());
        return Fd();
    }
    if (listen(s, 16) != 0) {
        *error = "listen: " + ErrorText(WSAGetLastError());
        return Fd();
    }
    return sock;
}

Io Accept(int listenFd, Clock::time_point deadline, Fd* client, sockaddr_in* peer) {
    while (true) {
        short revents = 0;
        Io r = WaitFor(listenFd, POLLRDNORM, deadline, &revents);
        if (r != Io::kOk)
            return r;
        int size = sizeof *peer;
        // The accepted socket inherits the listening socket's non-blocking mode.
        SOCKET s = accept(S(listenFd), reinterpret_cast<sockaddr*>(peer), &size);
        if (s != INVALID_SOCKET) {
            *client = Fd(static_cast<int>(s));
            return Io::kOk;
        }
        // The connection may have been reset between poll and accept; wait for the next one.
        int error = WSAGetLastError();
        if (WouldBlock(error) || error == WSAECONNRESET)
            continue;
        return Io::kError;
    }
}

Io Connect(const sockaddr_in* source, const sockaddr_in& target, Clock::time_point deadline,
           Fd* sock, std::string* error) {
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET) {
        *error = "socket: " + ErrorText(WSAGetLastError());
        return Io::kError;
    }
    Fd fd(static_cast<int>(s));
    if (source != nullptr &&
        bind(s, reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0) {
        *error = "bind " + FormatEndpoint(*source) + ": " + ErrorText(WSAGetLastError());
        return Io::kError;
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        int code = WSAGetLastError();
        if (!WouldBlock(code)) {
            *error = "connect " + FormatEndpoint(target) + ": " + ErrorText(code);
            return Io::kError;
        }
        short revents = 0;
        Io r = WaitFor(fd.get(), POLLWRNORM, deadline, &revents);
        if (r != Io::kOk) {
            *error = "connect " + FormatEndpoint(target) + ": " + IoText(r);
            return r;
        }
        int soError = 0;
        int size = sizeof soError;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
        // WSAPoll reports a refused connect as POLLERR/POLLHUP without POLLWRNORM.
        if (soError == 0 && (revents & POLLWRNORM) == 0)
            soError = WSAECONNREFUSED;
        if (soError != 0) {
            *error = "connect " + FormatEndpoint(target) + ": " + ErrorText(soError);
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
        Io r = WaitFor(fd, POLLRDNORM, deadline, &revents);
        if (r != Io::kOk)
            return r;
        int n = recv(S(fd), buffer + *got, static_cast<int>(size - *got), 0);
        if (n == SOCKET_ERROR) {
            int error = WSAGetLastError();
            if (WouldBlock(error))
                continue;
            return error == WSAECONNRESET || error == WSAECONNABORTED ? Io::kClosed : Io::kError;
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
        Io r = WaitFor(fd, POLLWRNORM, deadline, &revents);
        if (r != Io::kOk)
            return r;
        int n = send(S(fd), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n == SOCKET_ERROR) {
            int error = WSAGetLastError();
            if (WouldBlock(error))
                continue;
            return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN
                       ? Io::kClosed
                       : Io::kError;
        }
        sent += static_cast<size_t>(n);
    }
    return Io::kOk;
}

Io WaitForClose(int fd, Clock::time_point deadline) {
    char buffer[4096];
    while (true) {
        short revents = 0;
        Io r = WaitFor(fd, POLLRDNORM, deadline, &revents);
        if (r != Io::kOk)
            return r;
        int n = recv(S(fd), buffer, sizeof buffer, 0);
        if (n == 0)
            return Io::kOk;
        if (n == SOCKET_ERROR && !WouldBlock(WSAGetLastError()))
            return Io::kOk;
    }
}

namespace {

// Writes all of `bytes` to an open file handle and closes it.
bool WriteAndClose(HANDLE file, std::string_view bytes) {
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    return CloseHandle(file) && ok;
}

}  // namespace

bool AppendLine(const std::string& path, std::string_view line) {
    // FILE_APPEND_DATA alone: every write goes to the end, as O_APPEND does.
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string whole(line);
    whole += '\n';
    // One write per line, so that a line never appears half.
    return WriteAndClose(file, whole);
}

NewFile WriteNewFile(const std::string& path, std::string_view bytes) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_EXISTS ? NewFile::kExists : NewFile::kFailed;
    return WriteAndClose(file, bytes) ? NewFile::kWritten : NewFile::kFailed;
}

}  // namespace toolkit
