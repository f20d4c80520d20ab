// The file primitives. FileHandle is an int on every platform: here it is the number of a slot
// in the layer's table of open Win32 file handles. The C runtime's own descriptors are not
// used, since its checks of a bad or closed descriptor may end the process instead of failing
// the call.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "extern/kernel/os.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace os {
namespace {

std::mutex g_filesMutex;
std::vector<HANDLE> g_files;  // guarded by g_filesMutex; null = a free slot

HANDLE H(NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

// The handle in a slot, null for none; with g_filesMutex held.
HANDLE Slot(FileHandle file) {
    if (file < 0 || static_cast<size_t>(file) >= g_files.size())
        return nullptr;
    return g_files[static_cast<size_t>(file)];
}

int LastErrno() {
    win32::SetErrnoFromLastError();
    return errno;
}

}  // namespace

namespace {

// An existing file opened with `access`; others may read and write it meanwhile, as a C runtime
// open allows, and it is never created. A folder fails to open without backup semantics; a
// device such as NUL or CON, or a pipe, could block its reader and is refused.
int OpenExistingDiskFile(const std::string& path, DWORD access, NativeFile* file) {
    HANDLE h = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return LastErrno();
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return EINVAL;
    }
    *file = reinterpret_cast<NativeFile>(h);
    return 0;
}

}  // namespace

int OpenFileForRead(const std::string& path, NativeFile* file) {
    return OpenExistingDiskFile(path, GENERIC_READ, file);
}

// As the read's open, with the right to write in place.
int OpenFileForUpdate(const std::string& path, NativeFile* file) {
    return OpenExistingDiskFile(path, GENERIC_READ | GENERIC_WRITE, file);
}

// The handle asks for FILE_APPEND_DATA alone, so that the system puts every write at the end of
// the file, also after another writer has appended meanwhile; it is not inherited (the security
// attributes are not inheritable). A new file gets the layer's own protected access list
// (FileSecurity: SYSTEM and the Administrators full control, this account modify, nobody else),
// the counterpart of the Linux mode 0640, rather than whatever the volume lets "Authenticated
// Users" do; an existing file keeps its list.
int OpenFileForAppend(const std::string& path, NativeFile* file) {
    HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             win32::FileSecurity(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return LastErrno();
    *file = reinterpret_cast<NativeFile>(h);
    return 0;
}

int ReadFile(NativeFile file, void* buffer, size_t size, size_t* done) {
    DWORD n = 0;
    BOOL ok = ::ReadFile(H(file), buffer, static_cast<DWORD>(size), &n, nullptr);
    *done = n;
    return ok ? 0 : LastErrno();
}

int WriteFile(NativeFile file, const void* data, size_t size, size_t* done) {
    DWORD n = 0;
    BOOL ok = ::WriteFile(H(file), data, static_cast<DWORD>(size), &n, nullptr);
    *done = n;
    return ok ? 0 : LastErrno();
}

int SeekFile(NativeFile file, long long position) {
    LARGE_INTEGER to;
    to.QuadPart = position;
    return ::SetFilePointerEx(H(file), to, nullptr, FILE_BEGIN) ? 0 : LastErrno();
}

int CloseFile(NativeFile file) {
    return ::CloseHandle(H(file)) ? 0 : LastErrno();
}

// Binary mode, so that the lines end as they do on Linux and the journals are the same bytes.
std::FILE* AppendStream(NativeFile file) {
    int fd = _open_osfhandle(file, _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(H(file));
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

// Binary mode: the positions a caller keeps are byte offsets, and a line's end is read as the
// bytes it is, CR LF or LF.
std::FILE* FileStream(NativeFile file, bool update) {
    int fd = _open_osfhandle(file, (update ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(H(file));
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, update ? "r+b" : "rb");
    if (stream == nullptr) {
        int saved = errno;
        _close(fd);  // closes the handle with it
        errno = saved;
    }
    return stream;
}

int FileSize(NativeFile file, unsigned long long* size) {
    LARGE_INTEGER got{};
    if (!::GetFileSizeEx(H(file), &got))
        return LastErrno();
    *size = static_cast<unsigned long long>(got.QuadPart);
    return 0;
}

int SetFileSize(NativeFile file, unsigned long long size) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(H(file), to, nullptr, FILE_BEGIN) || !::SetEndOfFile(H(file)))
        return LastErrno();
    return 0;
}

int RenameFile(const std::string& from, const std::string& to) {
    return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : LastErrno();
}

bool IsFolder(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int VolumeSpace(const std::string& path, unsigned long long* freeBytes,
                unsigned long long* totalBytes) {
    // The system asks for a folder: the file's own.
    size_t slash = path.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? ".\\" : path.substr(0, slash + 1);
    ULARGE_INTEGER available{}, total{};
    if (!::GetDiskFreeSpaceExA(folder.c_str(), &available, &total, nullptr))
        return LastErrno();
    *freeBytes = available.QuadPart;
    *totalBytes = total.QuadPart;
    return 0;
}

// The lowest free slot, as a descriptor would be.
FileHandle AdoptFile(NativeFile file) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    for (size_t i = 0; i < g_files.size(); ++i) {
        if (g_files[i] == nullptr) {
            g_files[i] = H(file);
            return static_cast<FileHandle>(i);
        }
    }
    if (g_files.size() >= static_cast<size_t>(INT_MAX))
        return kInvalidFile;
    g_files.push_back(H(file));
    return static_cast<FileHandle>(g_files.size() - 1);
}

NativeFile FileOf(FileHandle file) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    HANDLE h = Slot(file);
    return h == nullptr ? kNoFile : reinterpret_cast<NativeFile>(h);
}

NativeFile ReleaseFile(FileHandle file) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    HANDLE h = Slot(file);
    if (h == nullptr)
        return kNoFile;
    g_files[static_cast<size_t>(file)] = nullptr;
    return reinterpret_cast<NativeFile>(h);
}

}  // namespace os
}  // namespace kernel
