// The file primitives: the descriptor is the layer's handle, so no table stands between.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "extern/kernel/os.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
namespace os {

// The regular-file check of the opens below: 0, or the descriptor is closed and the error given.
int KeepRegular(int fd, NativeFile* file) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        return error;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *file = fd;
    return 0;
}

int OpenFileForRead(const std::string& path, NativeFile* file) {
    // O_NONBLOCK so that a FIFO cannot hold the open.
    int fd =
        posix::RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0)
        return errno;
    return KeepRegular(fd, file);
}

int OpenFileForUpdate(const std::string& path, NativeFile* file) {
    // O_NONBLOCK so that a FIFO cannot hold the open; without O_CREAT nothing is made.
    int fd = posix::RetryEintr(
        [&] { return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (fd < 0)
        return errno;
    return KeepRegular(fd, file);
}

int OpenFileForAppend(const std::string& path, NativeFile* file) {
    // The journals and the terminal file hold booking data: no rights for others. fopen("a")
    // would create the file 0666 and leave the descriptor to a program started with exec.
    int fd = posix::RetryEintr([&] {
        return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    });
    if (fd < 0)
        return errno;
    *file = fd;
    return 0;
}

int ReadFile(NativeFile file, void* buffer, size_t size, size_t* done) {
    ssize_t n = posix::RetryEintr([&] { return read(static_cast<int>(file), buffer, size); });
    *done = n > 0 ? static_cast<size_t>(n) : 0;
    return n < 0 ? errno : 0;
}

int WriteFile(NativeFile file, const void* data, size_t size, size_t* done) {
    ssize_t n = posix::RetryEintr([&] { return write(static_cast<int>(file), data, size); });
    *done = n > 0 ? static_cast<size_t>(n) : 0;
    return n < 0 ? errno : 0;
}

int SeekFile(NativeFile file, long long position) {
    off_t at = lseek(static_cast<int>(file), static_cast<off_t>(position), SEEK_SET);
    return at < 0 ? errno : 0;
}

int CloseFile(NativeFile file) {
    // Not retried on EINTR: on Linux the descriptor is gone whatever close reports.
    return close(static_cast<int>(file)) == 0 || errno == EINTR ? 0 : errno;
}

std::FILE* AppendStream(NativeFile file) {
    std::FILE* stream = fdopen(static_cast<int>(file), "a");
    if (stream == nullptr) {
        int saved = errno;
        close(static_cast<int>(file));
        errno = saved;
    }
    return stream;
}

std::FILE* FileStream(NativeFile file, bool update) {
    std::FILE* stream = fdopen(static_cast<int>(file), update ? "r+" : "r");
    if (stream == nullptr) {
        int saved = errno;
        close(static_cast<int>(file));
        errno = saved;
    }
    return stream;
}

int FileSize(NativeFile file, unsigned long long* size) {
    struct stat st {};
    if (fstat(static_cast<int>(file), &st) != 0)
        return errno;
    *size = static_cast<unsigned long long>(st.st_size);
    return 0;
}

int SetFileSize(NativeFile file, unsigned long long size) {
    return posix::RetryEintr(
               [&] { return ftruncate(static_cast<int>(file), static_cast<off_t>(size)); }) == 0
               ? 0
               : errno;
}

int RenameFile(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int VolumeSpace(const std::string& path, unsigned long long* freeBytes,
                unsigned long long* totalBytes) {
    struct statvfs st {};
    if (posix::RetryEintr([&] { return statvfs(path.c_str(), &st); }) != 0) {
        if (errno != ENOENT)
            return errno;
        // The file comes with its first line; its folder tells the volume.
        size_t slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        if (posix::RetryEintr([&] { return statvfs(folder.c_str(), &st); }) != 0)
            return errno;
    }
    // f_bavail: what an unprivileged writer may still take; the blocks kept for root are no
    // room for the journals.
    *freeBytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    *totalBytes = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    return 0;
}

FileHandle AdoptFile(NativeFile file) {
    return static_cast<FileHandle>(file);
}

NativeFile FileOf(FileHandle file) {
    return file < 0 ? kNoFile : file;
}

NativeFile ReleaseFile(FileHandle file) {
    return FileOf(file);
}

}  // namespace os
}  // namespace kernel
