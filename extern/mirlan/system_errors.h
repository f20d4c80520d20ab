// The system failures the socket calls and the log meet in practice, with the library's own
// words for them: one row each, the POSIX number, the Windows number and the text. Each
// backend takes its column (MIRLAN_POSIX_COLUMN in error_posix.cpp, MIRLAN_WINDOWS_COLUMN in
// error_win32.cpp); the other system's names are dropped by the preprocessor, unread. The
// texts are POSIX's (the C library's), so that a log entry reads the same on every host and
// only the number differs. 0 in a column: the system has no such failure. Private to the
// library.
#pragma once

#define MIRLAN_POSIX_COLUMN(posix, windows, text) {posix, text},
#define MIRLAN_WINDOWS_COLUMN(posix, windows, text) {windows, text},
#define MIRLAN_POSIX_CODE(field, posix, windows) .field = posix,
#define MIRLAN_WINDOWS_CODE(field, posix, windows) .field = windows,

// The numbers of the failures the library itself names (mirlan::os::Codes, in its order): the
// fault points' defaults, the held port, the log's lack of memory. X(field, posix, windows)
#define MIRLAN_NAMED_CODES(X)                                                              \
    X(connectionReset, ECONNRESET, WSAECONNRESET)                                          \
    X(addressInUse, EADDRINUSE, WSAEADDRINUSE)                                             \
    X(tooManySockets, EMFILE, WSAEMFILE)                                                   \
    X(networkUnreachable, ENETUNREACH, WSAENETUNREACH)                                     \
    /* a failed close: EIO as Linux gives it; Winsock's nearest is the network gone */     \
    X(closeFailed, EIO, WSAENETDOWN)                                                       \
    X(networkDown, ENETDOWN, WSAENETDOWN)                                                  \
    X(noMemory, ENOMEM, WSAENOBUFS)                                                        \
    /* A port another socket holds for itself (a first gateway's exclusive listener) or */ \
    /* that the system keeps reserved: Windows refuses it with WSAEACCES, Linux never   */ \
    X(portHeld, 0, WSAEACCES)                                                              \
    X(logDenied, EACCES, ERROR_ACCESS_DENIED)                                              \
    X(logDiskFull, ENOSPC, ERROR_DISK_FULL)                                                \
    X(logNoMemory, ENOMEM, ERROR_NOT_ENOUGH_MEMORY)

// X(posix, windows, text)
#define MIRLAN_SYSTEM_ERRORS(X)                                                  \
    /* The log file */                                                           \
    X(ENOENT, ERROR_FILE_NOT_FOUND, "No such file or directory")                 \
    X(ENOENT, ERROR_PATH_NOT_FOUND, "No such file or directory")                 \
    X(EMFILE, ERROR_TOO_MANY_OPEN_FILES, "Too many open files")                  \
    X(EACCES, ERROR_ACCESS_DENIED, "Permission denied")                          \
    X(EBADF, ERROR_INVALID_HANDLE, "Bad file descriptor")                        \
    X(ENOMEM, ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory")                 \
    X(ENOMEM, ERROR_OUTOFMEMORY, "Cannot allocate memory")                       \
    X(EROFS, ERROR_WRITE_PROTECT, "Read-only file system")                       \
    X(EIO, ERROR_GEN_FAILURE, "Input/output error")                              \
    X(0, ERROR_SHARING_VIOLATION, "File is in use by another process")           \
    X(0, ERROR_LOCK_VIOLATION, "File is locked by another process")              \
    X(ENOSPC, ERROR_HANDLE_DISK_FULL, "No space left on device")                 \
    X(ENOSPC, ERROR_DISK_FULL, "No space left on device")                        \
    X(EINVAL, ERROR_INVALID_PARAMETER, "Invalid argument")                       \
    X(0, ERROR_INVALID_NAME, "Invalid file name")                                \
    X(ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, "File name too long")            \
    X(ENOTDIR, ERROR_DIRECTORY, "Not a directory")                               \
    /* The socket calls */                                                       \
    X(EINTR, WSAEINTR, "Interrupted system call")                                \
    X(EBADF, WSAEBADF, "Bad file descriptor")                                    \
    X(EACCES, WSAEACCES, "Permission denied")                                    \
    X(EFAULT, WSAEFAULT, "Bad address")                                          \
    X(EINVAL, WSAEINVAL, "Invalid argument")                                     \
    X(EMFILE, WSAEMFILE, "Too many open files")                                  \
    X(EWOULDBLOCK, WSAEWOULDBLOCK, "Resource temporarily unavailable")           \
    X(EINPROGRESS, WSAEINPROGRESS, "Operation now in progress")                  \
    X(EALREADY, WSAEALREADY, "Operation already in progress")                    \
    X(ENOTSOCK, WSAENOTSOCK, "Socket operation on non-socket")                   \
    X(EDESTADDRREQ, WSAEDESTADDRREQ, "Destination address required")             \
    X(EMSGSIZE, WSAEMSGSIZE, "Message too long")                                 \
    X(EPROTOTYPE, WSAEPROTOTYPE, "Protocol wrong type for socket")               \
    X(ENOPROTOOPT, WSAENOPROTOOPT, "Protocol not available")                     \
    X(EPROTONOSUPPORT, WSAEPROTONOSUPPORT, "Protocol not supported")             \
    X(ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT, "Socket type not supported")          \
    X(EOPNOTSUPP, WSAEOPNOTSUPP, "Operation not supported")                      \
    X(EPFNOSUPPORT, WSAEPFNOSUPPORT, "Protocol family not supported")            \
    X(EAFNOSUPPORT, WSAEAFNOSUPPORT, "Address family not supported by protocol") \
    X(EADDRINUSE, WSAEADDRINUSE, "Address already in use")                       \
    X(EADDRNOTAVAIL, WSAEADDRNOTAVAIL, "Cannot assign requested address")        \
    X(ENETDOWN, WSAENETDOWN, "Network is down")                                  \
    X(ENETUNREACH, WSAENETUNREACH, "Network is unreachable")                     \
    X(ENETRESET, WSAENETRESET, "Network dropped connection on reset")            \
    X(ECONNABORTED, WSAECONNABORTED, "Software caused connection abort")         \
    X(ECONNRESET, WSAECONNRESET, "Connection reset by peer")                     \
    X(ENOBUFS, WSAENOBUFS, "No buffer space available")                          \
    X(EISCONN, WSAEISCONN, "Transport endpoint is already connected")            \
    X(ENOTCONN, WSAENOTCONN, "Transport endpoint is not connected")              \
    X(ESHUTDOWN, WSAESHUTDOWN, "Cannot send after transport endpoint shutdown")  \
    X(ETIMEDOUT, WSAETIMEDOUT, "Connection timed out")                           \
    X(ECONNREFUSED, WSAECONNREFUSED, "Connection refused")                       \
    X(ENAMETOOLONG, WSAENAMETOOLONG, "File name too long")                       \
    X(EHOSTDOWN, WSAEHOSTDOWN, "Host is down")                                   \
    X(EHOSTUNREACH, WSAEHOSTUNREACH, "No route to host")                         \
    X(0, WSAEPROCLIM, "Too many processes use Winsock")                          \
    X(0, WSASYSNOTREADY, "Network subsystem is not ready")                       \
    X(0, WSAVERNOTSUPPORTED, "Winsock 2.2 is not supported")                     \
    X(0, WSANOTINITIALISED, "Winsock is not started")                            \
    X(0, WSAEDISCON, "Peer is shutting down the connection")
