#include "extern/mirlan/win32/error_win32.h"

#include <cstdio>
#include <cstring>

namespace mirlan::detail {
namespace {

struct SystemText {
    int code;
    const char* text;
};

// The codes the socket calls and the log meet in practice. Where POSIX has the same error the
// text is POSIX's, so a log entry reads the same on both systems; only the number differs.
constexpr SystemText kTexts[] = {
    // Win32 error codes (the log file)
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "No such file or directory"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_INVALID_HANDLE, "Bad file descriptor"},
    {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory"},
    {ERROR_OUTOFMEMORY, "Cannot allocate memory"},
    {ERROR_WRITE_PROTECT, "Read-only file system"},
    {ERROR_GEN_FAILURE, "Input/output error"},
    {ERROR_SHARING_VIOLATION, "File is in use by another process"},
    {ERROR_LOCK_VIOLATION, "File is locked by another process"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_INVALID_PARAMETER, "Invalid argument"},
    {ERROR_INVALID_NAME, "Invalid file name"},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
    {ERROR_DIRECTORY, "Not a directory"},
    // Winsock codes (the socket calls)
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file descriptor"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Transport endpoint is already connected"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAEPROCLIM, "Too many processes use Winsock"},
    {WSASYSNOTREADY, "Network subsystem is not ready"},
    {WSAVERNOTSUPPORTED, "Winsock 2.2 is not supported"},
    {WSANOTINITIALISED, "Winsock is not started"},
    {WSAEDISCON, "Peer is shutting down the connection"},
};

}  // namespace

// A failure Windows did not name reads like POSIX's EIO.
const int kUnnamedSystemError = ERROR_GEN_FAILURE;

const char* SystemErrorText(int err, char* buf, size_t size) {
    for (const SystemText& t : kTexts) {
        if (t.code == err)
            return t.text;
    }
    // Any other code: the system's own text in English when it has one (the message tables of
    // a German host would otherwise give German texts), else the number.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buf, static_cast<DWORD>(size), nullptr);
    while (n > 0 &&
           (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
        buf[--n] = '\0';
    }
    if (n == 0)
        std::snprintf(buf, size, "system error %d", err);
    return buf;
}

int WsaCode() {
    int code = WSAGetLastError();
    return code != 0 ? code : kUnnamedSystemError;
}

int Win32Code() {
    DWORD code = GetLastError();
    return code != 0 ? static_cast<int>(code) : kUnnamedSystemError;
}

int WinsockReady() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return started;
}

}  // namespace mirlan::detail
