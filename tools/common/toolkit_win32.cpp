// The peer tools' stop requests, files and socket calls on Windows: non-blocking Winsock
// sockets waited for with WSAPoll, the console's control events as the stop request.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "tools/common/toolkit.h"
#include "tools/common/toolkit_os.h"

namespace toolkit {
namespace {

std::atomic<bool> g_stop{false};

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

SOCKET S(int fd) {
    return static_cast<SOCKET>(fd);
}

bool WouldBlock(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

long Transfer(int n) {
    if (n != SOCKET_ERROR)
        return n;
    int error = WSAGetLastError();
    if (WouldBlock(error))
        return os::kAgain;
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN ? os::kClosed
                                                                                       : os::kError;
}

}  // namespace

void InstallStopHandlers() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() {
    return g_stop;
}

namespace os {

int LastError() {
    return WSAGetLastError();
}

std::string ErrorText(int code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        text[--n] = '\0';
    return n > 0 ? std::string(text) : "error " + std::to_string(code);
}

// Winsock sockets fit an int in practice (they are small handle-table indexes).
int NewSocket(bool blocking) {
    NeedWinsock();
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    u_long on = 1;
    if (s != INVALID_SOCKET && !blocking && ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return -1;
    }
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

// No SO_REUSEADDR: on Windows it would let a second listener take the port; a socket in
// TIME_WAIT does not keep a new listener from binding there anyway.
void AllowQuickRebind(int) {}

int Bind(int fd, const sockaddr_in& endpoint) {
    return bind(S(fd), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0
               ? 0
               : WSAGetLastError();
}

int ListenOn(int fd) {
    return listen(S(fd), 16) == 0 ? 0 : WSAGetLastError();
}

long Wait(int fd, unsigned want, int ms) {
    WSAPOLLFD p{S(fd), PollEvents(want, POLLRDNORM, POLLWRNORM), 0};
    if (int r = WSAPoll(&p, 1, ms); r <= 0)
        return r == 0 ? 0 : kError;
    return ReadyBits(p.revents, POLLRDNORM, POLLWRNORM, POLLERR | POLLHUP | POLLNVAL);
}

// The accepted socket takes the listening socket's mode; it is set to the one asked for.
long AcceptOne(int listenFd, sockaddr_in* peer, bool blocking) {
    int size = sizeof *peer;
    SOCKET s = accept(S(listenFd), reinterpret_cast<sockaddr*>(peer), &size);
    if (s != INVALID_SOCKET) {
        u_long nonBlocking = blocking ? 0 : 1;
        if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
            closesocket(s);
            return kError;
        }
        return static_cast<long>(s);
    }
    int error = WSAGetLastError();
    return WouldBlock(error) || error == WSAECONNRESET ? kAgain : kError;
}

long StartConnect(int fd, const sockaddr_in& target) {
    if (connect(S(fd), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return 0;
    int code = WSAGetLastError();
    return WouldBlock(code) ? kAgain : code;
}

int ConnectOutcome(int fd, bool writable) {
    int soError = 0;
    int size = sizeof soError;
    getsockopt(S(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
    // WSAPoll reports a refused connect as POLLERR/POLLHUP without POLLWRNORM.
    if (soError == 0 && !writable)
        soError = WSAECONNREFUSED;
    return soError;
}

// send() and recv() take an int: one call moves at most a gigabyte.
// The socket's own mode decides whether they block.
long Send(int fd, const char* bytes, size_t size, bool /*blocking*/) {
    return Transfer(send(S(fd), bytes, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0));
}

long Receive(int fd, char* bytes, size_t size, bool /*blocking*/) {
    return Transfer(recv(S(fd), bytes, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0));
}

void CloseSocket(int fd) {
    closesocket(S(fd));
}

}  // namespace os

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
