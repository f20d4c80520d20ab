// The system's side of the service log on POSIX (os.h): an O_APPEND descriptor, so that every
// write lands at the file's end, and a file that logrotate may rename or delete while it is
// open, noticed by its inode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "extern/mirlan/os.h"
#include "extern/mirlan/posix/error_posix.h"

namespace {

using mirlan::detail::ErrnoCode;

constinit std::mutex g_mutex;

}  // namespace

namespace mirlan::os {

void LockLog() {
    g_mutex.lock();
}

void UnlockLog() {
    g_mutex.unlock();
}

int OpenLog(const char* path, File* file) {
    // 0640: the log names terminals and hosts; the service's group may read it, others not.
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    *file = fd;
    return fd < 0 ? ErrnoCode() : 0;
}

void CloseLog(File file) {
    ::close(static_cast<int>(file));
}

int LogSize(File file, const char* path, long long* size, bool* gone) {
    struct stat open;
    if (::fstat(static_cast<int>(file), &open) != 0)
        return ErrnoCode();
    struct stat named;
    *gone = open.st_nlink == 0 || ::stat(path, &named) != 0 || named.st_ino != open.st_ino ||
            named.st_dev != open.st_dev;
    *size = open.st_size;
    return 0;
}

int AppendLog(File file, const char* data, size_t len, size_t* written) {
    ssize_t n;
    do {
        n = ::write(static_cast<int>(file), data, len);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n < 0 ? ErrnoCode() : EIO;
    *written = static_cast<size_t>(n);
    return 0;
}

void TruncateLog(File file, long long size) {
    if (::ftruncate(static_cast<int>(file), static_cast<off_t>(size)) != 0) {
        // Nothing more can be done; the caller reports the failed write all the same.
    }
}

int Rename(const char* from, const char* to) {
    return ::rename(from, to) == 0 ? 0 : ErrnoCode();
}

// timegm and the zone offset instead of mktime: mktime re-reads the time zone under a lock of
// the C library at every call, which the other thread's clock reads race with.
long long ClockOffset(const std::tm& local, std::time_t at) {
    std::tm copy = local;
    return static_cast<long long>((::timegm(&copy) - local.tm_gmtoff) - at);
}

void LocalTime(std::time_t at, std::tm* local) {
    ::localtime_r(&at, local);
}

long long ThreadId() {
    return static_cast<long long>(::syscall(SYS_gettid));
}

}  // namespace mirlan::os
