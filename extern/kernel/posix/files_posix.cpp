// Unbuffered file access by handle (the descriptor is the handle), the appended files, and the
// free space of a volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "extern/faults/faults.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {

FileHandle OpenFileRead(const char* path) {
    if (path == nullptr)
        return kInvalidFile;
    if (VARNEK_FAULT("kernel.open_file")) {
        errno = EACCES;
        return kInvalidFile;
    }
    std::string mapped = MapPath(path);
    // O_NONBLOCK so that a FIFO cannot hold the open; only a regular file is accepted, since a
    // device or FIFO could feed the reader forever.
    int fd =
        posix::RetryEintr([&] { return open(mapped.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0)
        return kInvalidFile;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = saved;
        return kInvalidFile;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

long ReadFile(FileHandle file, void* buffer, size_t size) {
    if (file < 0 || (buffer == nullptr && size > 0)) {
        errno = EBADF;
        return -1;
    }
    if (VARNEK_FAULT("kernel.read_file")) {
        errno = EIO;
        return -1;
    }
    // The count must fit the long result.
    if (size > static_cast<size_t>(LONG_MAX))
        size = static_cast<size_t>(LONG_MAX);
    ssize_t n = posix::RetryEintr([&] { return read(file, buffer, size); });
    return static_cast<long>(n);
}

bool SeekFile(FileHandle file, long long position) {
    if (file < 0 || position < 0) {
        errno = file < 0 ? EBADF : EINVAL;
        return false;
    }
    return lseek(file, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

bool CloseFile(FileHandle file) {
    if (file < 0) {
        errno = EBADF;
        return false;
    }
    if (VARNEK_FAULT("kernel.close_file")) {
        close(file);
        errno = EIO;
        return false;
    }
    // Not retried on EINTR: on Linux the descriptor is gone whatever close reports.
    int r = close(file);
    return r == 0 || errno == EINTR;
}

FileHandle OpenAppendFile(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return kInvalidFile;
    }
    if (VARNEK_FAULT("kernel.open_append")) {
        errno = EACCES;
        return kInvalidFile;
    }
    std::string mapped = MapPath(path);
    // The journals and the terminal file hold booking data: no rights for others. fopen("a")
    // would create the file 0666 and leave the descriptor to a program started with exec.
    int fd = posix::RetryEintr([&] {
        return open(mapped.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    });
    return fd < 0 ? kInvalidFile : fd;
}

long WriteFile(FileHandle file, const void* data, size_t size) {
    if (file < 0 || (data == nullptr && size > 0)) {
        errno = EBADF;
        return -1;
    }
    if (size > static_cast<size_t>(LONG_MAX))
        size = static_cast<size_t>(LONG_MAX);
    return static_cast<long>(posix::RetryEintr([&] { return write(file, data, size); }));
}

std::FILE* OpenAppendStream(const char* path) {
    int fd = OpenAppendFile(path);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = fdopen(fd, "a");
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

bool VolumeSpace(const char* path, unsigned long long* freeBytes, unsigned long long* totalBytes) {
    if (path == nullptr || freeBytes == nullptr || totalBytes == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::string mapped = MapPath(path);
    struct statvfs st {};
    if (posix::RetryEintr([&] { return statvfs(mapped.c_str(), &st); }) != 0) {
        if (errno != ENOENT)
            return false;
        // The file comes with its first line; its folder tells the volume.
        size_t slash = mapped.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : mapped.substr(0, slash + 1);
        if (posix::RetryEintr([&] { return statvfs(folder.c_str(), &st); }) != 0)
            return false;
    }
    // f_bavail: what an unprivileged writer may still take; the blocks kept for root are no
    // room for the journals.
    *freeBytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    *totalBytes = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    return true;
}

}  // namespace kernel
