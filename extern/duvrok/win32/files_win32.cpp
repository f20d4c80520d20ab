// The download file on Win32: opened in the folder without following a link or junction, and
// only when Windows would read the name as that very file.
#include <windows.h>

#include <new>
#include <string>

#include "extern/duvrok/backend.h"
#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/names.h"

namespace duvrok_detail {
namespace {

class FileHandle {
  public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    ~FileHandle() {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

}  // namespace

const char* const kDefaultDownloadDir = "D:\\COMM\\DOWNLOAD";

int ReadDownloadFile(const std::string& dir, const std::string& name, std::string* content) {
    if (NotAWindowsFileName(name))
        return kDuvrokNotFound;
    DWORD folder = GetFileAttributesA(dir.c_str());
    if (folder == INVALID_FILE_ATTRIBUTES || !(folder & FILE_ATTRIBUTE_DIRECTORY)) {
        DWORD err = GetLastError();
        bool missing = folder != INVALID_FILE_ATTRIBUTES || err == ERROR_FILE_NOT_FOUND ||
                       err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
        return missing ? kDuvrokNotFound : kDuvrokReadError;
    }
    std::string path = dir;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    path += name;
    // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction in the folder may point anywhere on the
    // host; it is opened as itself and then refused. FILE_FLAG_BACKUP_SEMANTICS lets a folder
    // of that name open too, so that it is "not found" rather than a read error.
    FileHandle file(CreateFileA(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
        nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
            case ERROR_DIRECTORY:
                return kDuvrokNotFound;
            default:
                return kDuvrokReadError;
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info)) {
        return kDuvrokNotFound;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return kDuvrokNotFound;
    long long size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > kMaxFileSize)
        return kDuvrokReadError;
    try {
        content->clear();
        content->reserve(static_cast<size_t>(size));
        char buffer[16384];
        while (true) {
            DWORD n = 0;
            if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
                return kDuvrokReadError;
            if (n == 0)
                break;
            // The file may grow while it is read; the bound holds all the same.
            if (static_cast<long long>(content->size()) + n > kMaxFileSize)
                return kDuvrokReadError;
            content->append(buffer, n);
        }
    } catch (const std::bad_alloc&) {
        return kDuvrokReadError;
    }
    return kDuvrokOk;
}

}  // namespace duvrok_detail
