// The service log on Win32 files: one line per entry, written with a single WriteFile at the
// end of the file under one mutex, so that entries of the two threads never mix and each is in
// the file (the system's cache) when CLogWrite returns. Which entries are written and how the
// generations are named is the portable policy of extern/mirlan/log_policy.h. The file is
// shared for reading, writing and deleting, so that an operator (or a rotation tool) can read,
// move or delete it while the service runs, as on POSIX.
#include "extern/mirlan/win32/error_win32.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/log_format.h"
#include "extern/mirlan/log_policy.h"
#include "extern/mirlan/mirlan.h"

namespace {

using mirlan::detail::FaultErrno;
using mirlan::detail::SetSystemError;
using mirlan::detail::Win32Code;

// Longest path kept; longer ones are refused at CLogInit rather than cut.
constexpr size_t kMaxPath = 4096;

// Everything here is guarded by g_lock. The state is trivially destructible on purpose: the
// maintenance thread may still log while the process runs its exit handlers. A slim reader/
// writer lock rather than std::mutex, whose threads-library form here cannot be made at
// compile time. `file` is null while no file is open.
struct LogState {
    HANDLE file = nullptr;
    int errLevel = 0;
    long long maxBytes = 0;  // 0: no bound
    char path[kMaxPath] = {};
    // Made at the first CLogInit and never freed, for the same reason.
    mirlan::log::RepeatFilter* repeats = nullptr;
};

constinit SRWLOCK g_lock = SRWLOCK_INIT;
constinit LogState g_log;

class Locked {
  public:
    Locked() { AcquireSRWLockExclusive(&g_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Null when the file cannot be opened (GetLastError tells why).
HANDLE OpenLogFile(const char* path) {
    // Not inheritable (no security attributes): a child process never holds the log open.
    // The file takes the folder's access rights.
    HANDLE file = CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void CloseLocked() {
    if (g_log.file != nullptr)
        CloseHandle(g_log.file);
    g_log.file = nullptr;
}

// False when the log's name now stands for another file than the open one, or for none: an
// outside rotation renamed it, or someone deleted it. The name is opened for its attributes
// only, which a pending delete refuses (so it counts as gone too).
bool StillTheLog(const BY_HANDLE_FILE_INFORMATION& open) {
    HANDLE named = CreateFileA(g_log.path, FILE_READ_ATTRIBUTES,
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

// The size of the open file, or -1. *gone tells whether it was deleted or renamed while open
// (a delete waits for the last handle on Windows, so the name would stay taken until then).
long long SizeLocked(bool* gone) {
    FILE_STANDARD_INFO standard{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandleEx(g_log.file, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandle(g_log.file, &info)) {
        return -1;
    }
    *gone = standard.DeletePending || standard.NumberOfLinks == 0 || !StillTheLog(info);
    return standard.EndOfFile.QuadPart;
}

// The whole-second offset between kernel::LocalNow (which carries the tests' clock offset) and
// the system's local time. LocalNow is read between two readings of time(); when they agree,
// the difference is exact. Taking only the offset from LocalNow keeps seconds and milliseconds
// of a stamp from one reading of the clock, so stamps never jump back at a second's turn.
// _mkgmtime reads both broken-down times alike, without the time zone's daylight guess.
long long LocalNowOffset() {
    std::tm local{};
    time_t before = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        before = std::time(nullptr);
        local = kernel::LocalNow();
        if (std::time(nullptr) == before)
            break;
    }
    std::tm system{};
    localtime_s(&system, &before);
    return static_cast<long long>(_mkgmtime(&local)) - static_cast<long long>(_mkgmtime(&system));
}

// The local time of the entry being written, with its milliseconds.
void ReadStamp(std::tm* tm, int* ms) {
    using namespace std::chrono;
    long long offset = LocalNowOffset();
    auto now = system_clock::now();
    auto whole = floor<seconds>(now);
    *ms = static_cast<int>(duration_cast<milliseconds>(now - whole).count());
    time_t seconds = system_clock::to_time_t(whole) + static_cast<time_t>(offset);
    localtime_s(tm, &seconds);
}

// The system's id of the calling thread (as the Task Manager's tools show it), asked once.
long long ThreadId() {
    thread_local const long long id = static_cast<long long>(GetCurrentThreadId());
    return id;
}

// Shifts the generations and starts a new file. The file is closed first (a rename of a file
// that a handle without delete sharing holds fails) and opened again under its name whether
// the shift worked or not: when the log's own rename failed (a generation held open by a
// reader), the entry goes on into the full file (a log past its bound beats a lost entry) and
// the next entry tries again. A missing older generation is no failure.
void RotateLocked() {
    CloseLocked();
    for (const auto& [from, to] : mirlan::log::RotationRenames(g_log.path)) {
        if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) &&
            from == g_log.path) {
            break;
        }
    }
    g_log.file = OpenLogFile(g_log.path);
}

// Cuts the file back to `size`, where the torn entry began.
void TruncateLocked(long long size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    SetFileInformationByHandle(g_log.file, FileEndOfFileInfo, &end, sizeof end);
}

// Returns 0 or the Win32 code of the failure.
int WriteAllLocked(const std::string& line) {
    if (g_log.file == nullptr) {
        // An earlier reopen after a rotation failed; try again rather than stay silent for good.
        g_log.file = OpenLogFile(g_log.path);
        if (g_log.file == nullptr)
            return Win32Code();
    }
    // Where this entry will begin: every entry is written at the end under g_lock.
    bool gone = false;
    long long start = SizeLocked(&gone);
    if (start >= 0 && gone) {
        // Someone deleted the log while it was open: start a new file under its name rather
        // than write on into a file that nobody can see any more.
        CloseLocked();
        g_log.file = OpenLogFile(g_log.path);
        if (g_log.file == nullptr)
            return Win32Code();
        start = SizeLocked(&gone);
    }
    if (start >= 0 && g_log.maxBytes > 0 && start > 0 &&
        start + static_cast<long long>(line.size()) > g_log.maxBytes) {
        RotateLocked();
        if (g_log.file == nullptr)
            return Win32Code();
        start = SizeLocked(&gone);
    }
    if (int err = FaultErrno("mirlan.log_write", ERROR_DISK_FULL))
        return err;
    // One write for the whole line, at the end of the file (the offset all ones means "append"
    // to WriteFile); a short write is finished so that the line is not left cut, as long as
    // the system takes the rest. When it does not, the part already written is cut off again:
    // a torn entry would glue itself to the next one once there is room again.
    size_t done = 0;
    while (done < line.size()) {
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFFF;
        at.OffsetHigh = 0xFFFFFFFF;
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(line.size() - done);
        if (!WriteFile(g_log.file, line.data() + done, want, &n, &at) || n == 0) {
            int err = Win32Code();
            if (done > 0 && start >= 0)
                TruncateLocked(start);
            return err;
        }
        done += n;
    }
    return 0;
}

// The clock of the repeat window: the stamps' clock, so that the spacing of the summaries in
// the file is what the window says, also when a test moves the clock.
long long NowSeconds() {
    return static_cast<long long>(std::time(nullptr)) + LocalNowOffset();
}

// One entry, stamped now.
std::string FormatEntry(const mirlan::log::Entry& e) {
    std::tm tm{};
    int ms = 0;
    ReadStamp(&tm, &ms);
    return mirlan::detail::FormatEntry(tm, ms, ThreadId(), e.module.c_str(), e.function.c_str(),
                                       e.level, e.rc, e.code, e.text1.c_str(), e.text2.c_str());
}

// Writes the entries in order; the result is that of the last failed write, else 0.
int WriteEntriesLocked(const std::vector<mirlan::log::Entry>& entries) {
    int result = 0;
    for (const mirlan::log::Entry& e : entries) {
        if (int err = WriteAllLocked(FormatEntry(e))) {
            result = err;
            g_log.repeats->Unwritten(e);
        }
    }
    return result;
}

// Writes every pending summary into the log still open, before it is closed or replaced.
void FlushRepeatsLocked() {
    if (g_log.repeats == nullptr || g_log.path[0] == '\0')
        return;
    std::vector<mirlan::log::Entry> summaries;
    g_log.repeats->Flush(&summaries);
    WriteEntriesLocked(summaries);
}

// At the process's normal end: the gateway never closes its log, and the counts of a flood
// that is still going on would otherwise be lost with it.
void FlushRepeatsAtExit() {
    Locked lock;
    try {
        FlushRepeatsLocked();
    } catch (...) {
        // Out of memory at the very end: nothing is left to do.
    }
}

}  // namespace

int CLogInit(const char* logFile, int errLevel, int maxLogSize) {
    try {
        Locked lock;
        // A new init replaces the open log; when the new one cannot be opened, no log stays open,
        // so that entries never go on into a file the caller has given up.
        FlushRepeatsLocked();
        CloseLocked();
        g_log.path[0] = '\0';
        if (g_log.repeats == nullptr) {
            g_log.repeats = new mirlan::log::RepeatFilter;
            std::atexit(FlushRepeatsAtExit);
        }
        if (logFile == nullptr || logFile[0] == '\0') {
            mirlan::detail::SetOwnError("open", kMirlanBadArgument, "empty log path");
            return 0;
        }
        std::string mapped = kernel::MapPath(logFile);
        if (mapped.empty() || mapped.size() >= kMaxPath) {
            mirlan::detail::SetOwnError("open", kMirlanBadArgument, "log path empty or too long");
            return 0;
        }
        if (int err = FaultErrno("mirlan.log_init", ERROR_ACCESS_DENIED)) {
            SetSystemError("open", err, mapped.c_str());
            return 0;
        }
        HANDLE file = OpenLogFile(mapped.c_str());
        if (file == nullptr) {
            SetSystemError("open", Win32Code(), mapped.c_str());
            return 0;
        }
        g_log.file = file;
        g_log.errLevel = errLevel;
        g_log.maxBytes = maxLogSize > 0 ? static_cast<long long>(maxLogSize) * 1024 : 0;
        std::snprintf(g_log.path, sizeof g_log.path, "%s", mapped.c_str());
        return 1;
    } catch (...) {
        // Out of memory while mapping the path: the log is not open.
        return 0;
    }
}

int CLogWrite(const char* module, const char* function, int level, int rc, int code,
              const char* text1, const char* text2) {
    try {
        Locked lock;
        if (g_log.path[0] == '\0')
            return kMirlanNotInitialised;
        std::vector<mirlan::log::Entry> lines;
        if (level > g_log.errLevel) {
            // Not written, but a summary that fell due meanwhile need not wait any longer.
            if (g_log.repeats->Pending())
                g_log.repeats->Due(NowSeconds(), &lines);
            return WriteEntriesLocked(lines);
        }
        mirlan::log::Entry entry{
            module != nullptr ? module : "", function != nullptr ? function : "", level, rc, code,
            text1 != nullptr ? text1 : "",   text2 != nullptr ? text2 : ""};
        g_log.repeats->Offer(entry, NowSeconds(), &lines);
        // Formatted under the lock so that the stamps in the file never go backwards.
        return WriteEntriesLocked(lines);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int CLogClose() {
    Locked lock;
    try {
        FlushRepeatsLocked();
    } catch (...) {
        // Out of memory for the summaries: the counts are lost, the log is closed all the same.
    }
    CloseLocked();
    g_log.path[0] = '\0';
    return 0;
}
