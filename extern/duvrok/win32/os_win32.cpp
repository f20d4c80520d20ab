// The terminal library's system calls on Win32: Winsock 2 with WSAPoll() for the waits (select()
// for the connect), and the download file opened in its folder without following a link.
#include <winsock2.h>
// (a block of its own, so that sorting keeps winsock2.h before windows.h)
#include <windows.h>

#include <algorithm>

#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/names.h"
#include "extern/duvrok/os.h"

namespace duvrok_os {
namespace {

// Winsock 2.2, started once per process and left running to the process's end, so that a
// call on one thread never stops the sockets of another.
bool WinsockReady() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET Sock(Native s) {
    return static_cast<SOCKET>(s);
}
HANDLE Handle(Native h) {
    return reinterpret_cast<HANDLE>(h);
}

long Transfer(int n) {
    if (n >= 0)
        return n;
    int err = WSAGetLastError();
    return err == WSAEINTR || err == WSAEWOULDBLOCK ? kAgain : kError;
}

}  // namespace

Native OpenSocket() {
    if (!WinsockReady())
        return kNone;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return kNone;
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return kNone;
    }
    return static_cast<Native>(s);
}

long StartConnect(Native s, uint32_t address, int port) {
    sockaddr_in peer{};
    SetPeer(&peer, AF_INET, address, port);
    if (connect(Sock(s), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return 1;
    int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR ? 0 : kError;
}

// select(), not WSAPoll(): WSAPoll of Windows before 10 version 2004 never reports a refused
// connect, which would make a refusing terminal wait out the whole time-out.
long WaitConnected(Native s, int ms) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(Sock(s), &writable);
    FD_SET(Sock(s), &failed);
    timeval slice{0, ms * 1000};
    int n = select(0, nullptr, &writable, &failed, &slice);
    if (n == SOCKET_ERROR)
        return WSAGetLastError() == WSAEINTR ? 0 : kError;
    if (n == 0)
        return 0;
    int error = 0;
    int size = sizeof error;
    if (FD_ISSET(Sock(s), &failed) ||
        getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
        error != 0) {
        return kError;
    }
    return 1;
}

long Wait(Native s, unsigned want, int ms) {
    WSAPOLLFD p{};
    p.fd = Sock(s);
    p.events = PollEvents(want, POLLRDNORM, POLLWRNORM);
    if (int r = WSAPoll(&p, 1, ms); r <= 0)
        return r == 0 ? 0 : WSAGetLastError() == WSAEINTR ? kAgain : kError;
    return ReadyBits(p.revents, POLLRDNORM, POLLWRNORM, POLLERR | POLLHUP | POLLNVAL);
}

// Windows has no SIGPIPE: a terminal that closed its end gives an error here. send() takes an
// int, so one call sends at most a megabyte.
long Send(Native s, const char* bytes, size_t size) {
    size_t chunk = std::min<size_t>(size, 1 << 20);
    return Transfer(send(Sock(s), bytes, static_cast<int>(chunk), 0));
}

long Receive(Native s, char* bytes, size_t size) {
    return Transfer(recv(Sock(s), bytes, static_cast<int>(size), 0));
}

void CloseSocket(Native s) {
    closesocket(Sock(s));
}

const char* const kDefaultDownloadDir = "D:\\COMM\\DOWNLOAD";

// Only when Windows would read the name as that very file; a link or junction in the folder
// is opened as itself and then refused.
int OpenFileInFolder(const std::string& dir, const std::string& name, Native* file,
                     long long* size) {
    if (duvrok_detail::NotAWindowsFileName(name))
        return kDuvrokNotFound;
    DWORD folder = GetFileAttributesA(dir.c_str());
    if (folder == INVALID_FILE_ATTRIBUTES || !(folder & FILE_ATTRIBUTE_DIRECTORY)) {
        DWORD err = GetLastError();
        bool missing = folder != INVALID_FILE_ATTRIBUTES || err == ERROR_FILE_NOT_FOUND ||
                       err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
        return missing ? kDuvrokNotFound : kDuvrokReadError;
    }
    std::string path = dir;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    path += name;
    // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction in the folder may point anywhere on the
    // host. FILE_FLAG_BACKUP_SEMANTICS lets a folder of that name open too, so that it is "not
    // found" rather than a read error.
    HANDLE h = CreateFileA(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
        nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
            case ERROR_DIRECTORY:
                return kDuvrokNotFound;
            default:
                return kDuvrokReadError;
        }
    }
    *file = reinterpret_cast<Native>(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        return kDuvrokNotFound;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return kDuvrokNotFound;
    *size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return kDuvrokOk;
}

long ReadFromFile(Native file, char* bytes, size_t size) {
    DWORD n = 0;
    if (!::ReadFile(Handle(file), bytes, static_cast<DWORD>(size), &n, nullptr))
        return kError;
    return static_cast<long>(n);
}

void CloseFile(Native file) {
    CloseHandle(Handle(file));
}

}  // namespace duvrok_os
