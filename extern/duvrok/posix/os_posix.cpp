// The terminal library's system calls on POSIX: poll() for every wait, and the download file
// opened relative to its folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/os.h"

namespace duvrok_os {
namespace {

long Transfer(long n) {
    if (n >= 0)
        return n;
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? kAgain : kError;
}

int Fd(Native s) {
    return static_cast<int>(s);
}

}  // namespace

Native OpenSocket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

long StartConnect(Native s, uint32_t address, int port) {
    sockaddr_in peer{};
    SetPeer(&peer, AF_INET, address, port);
    if (connect(Fd(s), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return 1;
    // An interrupted non-blocking connect goes on in the background just like one in progress.
    return errno == EINPROGRESS || errno == EINTR ? 0 : kError;
}

long WaitConnected(Native s, int ms) {
    long ready = Wait(s, kWritable, ms);
    if (ready == 0 || ready == kAgain)
        return 0;
    if (ready < 0)
        return kError;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return kError;
    return 1;
}

long Wait(Native s, unsigned want, int ms) {
    pollfd p{Fd(s), PollEvents(want, POLLIN, POLLOUT), 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? kAgain : kError;
    return r == 0 ? 0 : ReadyBits(p.revents, POLLIN, POLLOUT, POLLERR | POLLHUP | POLLNVAL);
}

// MSG_NOSIGNAL: a terminal that has closed its end must give EPIPE here, not a SIGPIPE that
// would end the whole service.
long Send(Native s, const char* bytes, size_t size) {
    return Transfer(send(Fd(s), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long Receive(Native s, char* bytes, size_t size) {
    return Transfer(recv(Fd(s), bytes, size, MSG_DONTWAIT));
}

void CloseSocket(Native s) {
    close(Fd(s));
}

const char* const kDefaultDownloadDir = "/var/lib/varnek/download";

int OpenFileInFolder(const std::string& dir, const std::string& name, Native* file,
                     long long* size) {
    int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno == ENOENT || errno == ENOTDIR ? kDuvrokNotFound : kDuvrokReadError;
    // O_NOFOLLOW: a link in the folder may point anywhere on the host. O_NONBLOCK: a FIFO put
    // there must not hang the call in open() waiting for a writer.
    int fd =
        openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int err = errno;
    close(folder);
    if (fd < 0) {
        switch (err) {
            case ENOENT:
            case ELOOP:
            case ENXIO:
            case ENOTDIR:
                return kDuvrokNotFound;
            default:
                return kDuvrokReadError;
        }
    }
    *file = fd;
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return kDuvrokReadError;
    if (!S_ISREG(info.st_mode))
        return kDuvrokNotFound;
    *size = info.st_size;
    return kDuvrokOk;
}

long ReadFromFile(Native file, char* bytes, size_t size) {
    long n = read(Fd(file), bytes, size);
    if (n >= 0)
        return n;
    return errno == EINTR ? kAgain : kError;
}

void CloseFile(Native file) {
    close(Fd(file));
}

}  // namespace duvrok_os
