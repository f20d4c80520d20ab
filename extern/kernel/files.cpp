// Unbuffered file access by handle, the appended files, and the free space of a volume.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {
namespace {

// The counts must fit the long result.
size_t CapToLong(size_t size) {
    return size > static_cast<size_t>(LONG_MAX) ? static_cast<size_t>(LONG_MAX) : size;
}

FileHandle Adopt(os::NativeFile native) {
    FileHandle file = os::AdoptFile(native);
    if (file == kInvalidFile) {
        os::CloseFile(native);
        errno = EMFILE;
    }
    return file;
}

// The appended files' open: kNoFile with errno set.
os::NativeFile OpenAppendNative(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return os::kNoFile;
    }
    if (VARNEK_FAULT("kernel.open_append")) {
        errno = EACCES;
        return os::kNoFile;
    }
    os::NativeFile native = os::kNoFile;
    if (int error = os::OpenFileForAppend(MapPath(path), &native)) {
        errno = error;
        return os::kNoFile;
    }
    return native;
}

}  // namespace

FileHandle OpenFileRead(const char* path) {
    if (path == nullptr)
        return kInvalidFile;
    if (VARNEK_FAULT("kernel.open_file")) {
        errno = EACCES;
        return kInvalidFile;
    }
    os::NativeFile native = os::kNoFile;
    if (int error = os::OpenFileForRead(MapPath(path), &native)) {
        errno = error;
        return kInvalidFile;
    }
    return Adopt(native);
}

long ReadFile(FileHandle file, void* buffer, size_t size) {
    os::NativeFile native = os::FileOf(file);
    if (native == os::kNoFile || (buffer == nullptr && size > 0)) {
        errno = EBADF;
        return -1;
    }
    if (VARNEK_FAULT("kernel.read_file")) {
        errno = EIO;
        return -1;
    }
    size_t done = 0;
    if (int error = os::ReadFile(native, buffer, CapToLong(size), &done)) {
        errno = error;
        return -1;
    }
    return static_cast<long>(done);
}

bool SeekFile(FileHandle file, long long position) {
    os::NativeFile native = os::FileOf(file);
    if (native == os::kNoFile || position < 0) {
        errno = native == os::kNoFile ? EBADF : EINVAL;
        return false;
    }
    if (int error = os::SeekFile(native, position)) {
        errno = error;
        return false;
    }
    return true;
}

bool CloseFile(FileHandle file) {
    os::NativeFile native = os::ReleaseFile(file);
    if (native == os::kNoFile) {
        errno = EBADF;
        return false;
    }
    if (VARNEK_FAULT("kernel.close_file")) {
        os::CloseFile(native);
        errno = EIO;
        return false;
    }
    if (int error = os::CloseFile(native)) {
        errno = error;
        return false;
    }
    return true;
}

FileHandle OpenAppendFile(const char* path) {
    os::NativeFile native = OpenAppendNative(path);
    return native == os::kNoFile ? kInvalidFile : Adopt(native);
}

long WriteFile(FileHandle file, const void* data, size_t size) {
    os::NativeFile native = os::FileOf(file);
    if (native == os::kNoFile || (data == nullptr && size > 0)) {
        errno = EBADF;
        return -1;
    }
    size_t done = 0;
    if (int error = os::WriteFile(native, data, CapToLong(size), &done)) {
        errno = error;
        // What went out before the error counts: the caller writes only the rest again.
        return done > 0 ? static_cast<long>(done) : -1;
    }
    return static_cast<long>(done);
}

std::FILE* OpenAppendStream(const char* path) {
    os::NativeFile native = OpenAppendNative(path);
    return native == os::kNoFile ? nullptr : os::AppendStream(native);
}

bool VolumeSpace(const char* path, unsigned long long* freeBytes, unsigned long long* totalBytes) {
    if (path == nullptr || freeBytes == nullptr || totalBytes == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (int error = os::VolumeSpace(MapPath(path), freeBytes, totalBytes)) {
        errno = error;
        return false;
    }
    return true;
}

}  // namespace kernel
