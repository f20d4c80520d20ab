// Unbuffered file access by handle. FileHandle is an int on every platform: here it is the
// number of a slot in the layer's table of open Win32 file handles. The C runtime's own
// descriptors are not used, since its checks of a bad or closed descriptor may end the
// process instead of failing the call.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "extern/faults/faults.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace {

std::mutex g_filesMutex;
std::vector<HANDLE> g_files;  // guarded by g_filesMutex; null = a free slot

// The lowest free slot, as a descriptor would be; -1 when the table cannot grow.
FileHandle Insert(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    for (size_t i = 0; i < g_files.size(); ++i) {
        if (g_files[i] == nullptr) {
            g_files[i] = h;
            return static_cast<FileHandle>(i);
        }
    }
    if (g_files.size() >= static_cast<size_t>(INT_MAX))
        return kInvalidFile;
    g_files.push_back(h);
    return static_cast<FileHandle>(g_files.size() - 1);
}

HANDLE Lookup(FileHandle file) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    if (file < 0 || static_cast<size_t>(file) >= g_files.size())
        return nullptr;
    return g_files[static_cast<size_t>(file)];
}

HANDLE Remove(FileHandle file) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    if (file < 0 || static_cast<size_t>(file) >= g_files.size())
        return nullptr;
    HANDLE h = g_files[static_cast<size_t>(file)];
    g_files[static_cast<size_t>(file)] = nullptr;
    return h;
}

}  // namespace

FileHandle OpenFileRead(const char* path) {
    if (path == nullptr)
        return kInvalidFile;
    if (VARNEK_FAULT("kernel.open_file")) {
        errno = EACCES;
        return kInvalidFile;
    }
    std::string mapped = MapPath(path);
    // Others may read and write the file meanwhile, as a C runtime open allows. A folder
    // fails to open without backup semantics.
    HANDLE h = ::CreateFileA(mapped.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win32::SetErrnoFromLastError();
        return kInvalidFile;
    }
    // Only a file on a disk: a device such as NUL or CON, or a pipe, could feed the reader
    // forever or block it.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        errno = EINVAL;
        return kInvalidFile;
    }
    FileHandle file = Insert(h);
    if (file == kInvalidFile) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return file;
}

long ReadFile(FileHandle file, void* buffer, size_t size) {
    HANDLE h = Lookup(file);
    if (h == nullptr || (buffer == nullptr && size > 0)) {
        errno = EBADF;
        return -1;
    }
    if (VARNEK_FAULT("kernel.read_file")) {
        errno = EIO;
        return -1;
    }
    // The count must fit the long result, 32 bits here.
    if (size > static_cast<size_t>(LONG_MAX))
        size = static_cast<size_t>(LONG_MAX);
    DWORD n = 0;
    if (!::ReadFile(h, buffer, static_cast<DWORD>(size), &n, nullptr)) {
        win32::SetErrnoFromLastError();
        return -1;
    }
    return static_cast<long>(n);
}

bool SeekFile(FileHandle file, long long position) {
    HANDLE h = Lookup(file);
    if (h == nullptr || position < 0) {
        errno = h == nullptr ? EBADF : EINVAL;
        return false;
    }
    LARGE_INTEGER to;
    to.QuadPart = position;
    if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) {
        win32::SetErrnoFromLastError();
        return false;
    }
    return true;
}

bool CloseFile(FileHandle file) {
    HANDLE h = Remove(file);
    if (h == nullptr) {
        errno = EBADF;
        return false;
    }
    if (VARNEK_FAULT("kernel.close_file")) {
        ::CloseHandle(h);
        errno = EIO;
        return false;
    }
    if (!::CloseHandle(h)) {
        win32::SetErrnoFromLastError();
        return false;
    }
    return true;
}

namespace {

// The journal's handle: append access alone (see OpenAppendStream), null with errno set.
HANDLE OpenAppendHandle(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (VARNEK_FAULT("kernel.open_append")) {
        errno = EACCES;
        return nullptr;
    }
    std::string mapped = MapPath(path);
    HANDLE h = ::CreateFileA(mapped.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             win32::FileSecurity(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win32::SetErrnoFromLastError();
        return nullptr;
    }
    return h;
}

}  // namespace

FileHandle OpenAppendFile(const char* path) {
    HANDLE h = OpenAppendHandle(path);
    if (h == nullptr)
        return kInvalidFile;
    FileHandle file = Insert(h);
    if (file == kInvalidFile) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return file;
}

long WriteFile(FileHandle file, const void* data, size_t size) {
    HANDLE h = Lookup(file);
    if (h == nullptr || (data == nullptr && size > 0)) {
        errno = EBADF;
        return -1;
    }
    if (size > static_cast<size_t>(LONG_MAX))
        size = static_cast<size_t>(LONG_MAX);
    DWORD n = 0;
    if (!::WriteFile(h, data, static_cast<DWORD>(size), &n, nullptr)) {
        win32::SetErrnoFromLastError();
        return n > 0 ? static_cast<long>(n) : -1;
    }
    return static_cast<long>(n);
}

bool VolumeSpace(const char* path, unsigned long long* freeBytes, unsigned long long* totalBytes) {
    if (path == nullptr || freeBytes == nullptr || totalBytes == nullptr) {
        errno = EINVAL;
        return false;
    }
    // The system asks for a folder: the file's own.
    std::string mapped = MapPath(path);
    size_t slash = mapped.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? ".\\" : mapped.substr(0, slash + 1);
    ULARGE_INTEGER available{}, total{};
    if (!::GetDiskFreeSpaceExA(folder.c_str(), &available, &total, nullptr)) {
        win32::SetErrnoFromLastError();
        return false;
    }
    *freeBytes = available.QuadPart;
    *totalBytes = total.QuadPart;
    return true;
}

// The journals and the terminal file. The handle asks for FILE_APPEND_DATA alone, so that the
// system puts every write at the end of the file, also after another writer has appended
// meanwhile; it is not inherited (the security attributes are not inheritable). A new file gets
// the layer's own protected access list (FileSecurity: SYSTEM and the Administrators full
// control, this account modify, nobody else), the counterpart of the Linux mode 0640, rather
// than whatever the volume lets "Authenticated Users" do; an existing file keeps its list.
// Binary mode, so that the lines end as they do on Linux and the journals are the same bytes.
std::FILE* OpenAppendStream(const char* path) {
    HANDLE h = OpenAppendHandle(path);
    if (h == nullptr)
        return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "ab");
    if (stream == nullptr) {
        int saved = errno;
        _close(fd);  // closes the handle with it
        errno = saved;
    }
    return stream;
}

}  // namespace kernel
