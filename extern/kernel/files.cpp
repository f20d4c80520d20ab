// Unbuffered file access by handle, the appended files, the files read and changed in place,
// renames and cuts, folders, the environment, and the free space of a volume.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

std::FILE* OpenFileStream(const char* path, bool forUpdate) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (forUpdate ? VARNEK_FAULT("kernel.open_update") : VARNEK_FAULT("kernel.open_stream")) {
        errno = EACCES;
        return nullptr;
    }
    os::NativeFile native = os::kNoFile;
    const std::string mapped = MapPath(path);
    int error =
        forUpdate ? os::OpenFileForUpdate(mapped, &native) : os::OpenFileForRead(mapped, &native);
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    return os::FileStream(native, forUpdate);
}

bool RenameFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (VARNEK_FAULT("kernel.rename")) {
        errno = EACCES;
        return false;
    }
    if (int error = os::RenameFile(MapPath(from), MapPath(to))) {
        errno = error;
        return false;
    }
    return true;
}

bool CutFileEnd(const char* path, unsigned long long bytes) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (VARNEK_FAULT("kernel.cut_file")) {
        errno = EIO;
        return false;
    }
    os::NativeFile native = os::kNoFile;
    if (int error = os::OpenFileForUpdate(MapPath(path), &native)) {
        errno = error;
        return false;
    }
    unsigned long long size = 0;
    int error = os::FileSize(native, &size);
    if (error == 0)
        error = size >= bytes ? os::SetFileSize(native, size - bytes) : EINVAL;
    int closed = os::CloseFile(native);
    if (error == 0)
        error = closed;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

bool IsFolder(const char* path) {
    if (path == nullptr || VARNEK_FAULT("kernel.is_folder"))
        return false;
    return os::IsFolder(MapPath(path));
}

bool Environment(const char* name, std::string* value) {
    if (name == nullptr || value == nullptr || VARNEK_FAULT("kernel.environment"))
        return false;
    const char* text = std::getenv(name);
    if (text == nullptr)
        return false;
    *value = text;
    return true;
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
