// The system's side of the service log on Windows (os.h): a Win32 file shared for reading,
// writing and deleting, so that an operator (or a rotation tool) can read, move or delete it
// while the service runs, as on POSIX; every write goes to the file's end.
#include "extern/mirlan/win32/error_win32.h"

#include <ctime>

#include "extern/mirlan/os.h"

namespace {

using mirlan::detail::Win32Code;

// A slim reader/writer lock rather than std::mutex, whose threads-library form here cannot be
// made at compile time (the maintenance thread may log while the exit handlers run).
constinit SRWLOCK g_lock = SRWLOCK_INIT;

HANDLE ToHandle(mirlan::os::File file) {
    return reinterpret_cast<HANDLE>(file);
}

// Whether `path` names the file `open`. The name is opened for its attributes only, which a
// pending delete refuses (so it counts as gone too).
bool Names(const char* path, const BY_HANDLE_FILE_INFORMATION& open) {
    HANDLE named = CreateFileA(path, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool same = GetFileInformationByHandle(named, &info) &&
                info.dwVolumeSerialNumber == open.dwVolumeSerialNumber &&
                info.nFileIndexHigh == open.nFileIndexHigh &&
                info.nFileIndexLow == open.nFileIndexLow;
    CloseHandle(named);
    return same;
}

}  // namespace

namespace mirlan::os {

void LockLog() {
    AcquireSRWLockExclusive(&g_lock);
}

void UnlockLog() {
    ReleaseSRWLockExclusive(&g_lock);
}

int OpenLog(const char* path, File* file) {
    // Not inheritable (no security attributes): a child process never holds the log open.
    // The file takes the folder's access rights.
    HANDLE handle = CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    *file = reinterpret_cast<File>(handle);  // INVALID_HANDLE_VALUE is kNoFile
    return handle == INVALID_HANDLE_VALUE ? Win32Code() : 0;
}

void CloseLog(File file) {
    CloseHandle(ToHandle(file));
}

// A delete waits for the last handle on Windows, so the name would stay taken until then: a
// pending delete counts as gone.
int LogSize(File file, const char* path, long long* size, bool* gone) {
    FILE_STANDARD_INFO standard{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandleEx(ToHandle(file), FileStandardInfo, &standard,
                                      sizeof standard) ||
        !GetFileInformationByHandle(ToHandle(file), &info)) {
        return Win32Code();
    }
    *gone = standard.DeletePending || standard.NumberOfLinks == 0 || !Names(path, info);
    *size = standard.EndOfFile.QuadPart;
    return 0;
}

int AppendLog(File file, const char* data, size_t len, size_t* written) {
    // The offset all ones means "at the end of the file" to WriteFile.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    DWORD n = 0;
    if (!WriteFile(ToHandle(file), data, static_cast<DWORD>(len), &n, &at) || n == 0)
        return Win32Code();
    *written = n;
    return 0;
}

void TruncateLog(File file, long long size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    SetFileInformationByHandle(ToHandle(file), FileEndOfFileInfo, &end, sizeof end);
}

int Rename(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : Win32Code();
}

// _mkgmtime reads both broken-down times alike, without the time zone's daylight guess.
long long ClockOffset(const std::tm& local, std::time_t at) {
    std::tm copy = local;
    std::tm system{};
    localtime_s(&system, &at);
    return static_cast<long long>(_mkgmtime(&copy)) - static_cast<long long>(_mkgmtime(&system));
}

void LocalTime(std::time_t at, std::tm* local) {
    localtime_s(local, &at);
}

long long ThreadId() {
    return static_cast<long long>(GetCurrentThreadId());
}

}  // namespace mirlan::os
