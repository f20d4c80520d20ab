// The service log: one line per entry, written with a single write(2) on an O_APPEND descriptor
// under one mutex, so that entries of the two threads never mix and each is on disk (in the
// page cache) when CLogWrite returns. Which entries are written and how the generations are
// named is the portable policy of extern/mirlan/log_policy.h; this file only carries it out.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/log_format.h"
#include "extern/mirlan/log_policy.h"
#include "extern/mirlan/mirlan.h"
#include "extern/mirlan/posix/error_posix.h"

namespace {

using mirlan::detail::FaultErrno;
using mirlan::detail::SetSystemError;

// Longest mapped log path kept; longer ones are refused at CLogInit rather than cut.
constexpr size_t kMaxPath = 4096;

// Everything here is guarded by g_mutex. The state is trivially destructible on purpose: the
// maintenance thread may still log while the process runs its exit handlers.
struct LogState {
    int fd = -1;
    int errLevel = 0;
    long long maxBytes = 0;  // 0: no bound
    char path[kMaxPath] = {};
    // Made at the first CLogInit and never freed, for the same reason.
    mirlan::log::RepeatFilter* repeats = nullptr;
};

constinit std::mutex g_mutex;
constinit LogState g_log;

int OpenLogFile(const char* path) {
    // 0640: the log names terminals and hosts; the service's group may read it, others not.
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void CloseLocked() {
    if (g_log.fd >= 0)
        ::close(g_log.fd);
    g_log.fd = -1;
}

// The whole-second offset between kernel::LocalNow (which carries the tests' clock offset) and
// the system clock. LocalNow is read between two readings of time(); when they agree, the
// difference is exact. Taking only the offset from LocalNow keeps seconds and milliseconds of
// a stamp from one reading of the clock, so stamps never jump back at a second's turn.
time_t LocalNowOffset() {
    std::tm local{};
    time_t before = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        before = ::time(nullptr);
        local = kernel::LocalNow();
        if (::time(nullptr) == before)
            break;
    }
    // timegm and the zone offset instead of mktime: mktime re-reads the time zone under a
    // lock of the C library at every call, which the other thread's clock reads race with.
    return (::timegm(&local) - local.tm_gmtoff) - before;
}

// The local time of the entry being written, with its milliseconds.
void ReadStamp(std::tm* tm, int* ms) {
    using namespace std::chrono;
    time_t offset = LocalNowOffset();
    auto now = system_clock::now();
    auto whole = floor<seconds>(now);
    *ms = static_cast<int>(duration_cast<milliseconds>(now - whole).count());
    time_t seconds = system_clock::to_time_t(whole) + offset;
    ::localtime_r(&seconds, tm);
}

// The kernel's id of the calling thread, asked once per thread.
long ThreadId() {
    thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
    return id;
}

std::string FormatEntry(const char* module, const char* function, int level, int rc, int code,
                        const char* text1, const char* text2) {
    std::tm tm{};
    int ms = 0;
    ReadStamp(&tm, &ms);
    return mirlan::detail::FormatEntry(tm, ms, ThreadId(), module, function, level, rc, code, text1,
                                       text2);
}

// Shifts the generations and starts a new file. When the log's own rename fails the entry goes
// on into the full file (a log past its bound beats a lost entry); the next entry tries again.
// A missing older generation is no failure: the shift just has a gap less to close.
void RotateLocked() {
    for (const auto& [from, to] : mirlan::log::RotationRenames(g_log.path)) {
        if (::rename(from.c_str(), to.c_str()) != 0 && from == g_log.path)
            return;
    }
    CloseLocked();
    g_log.fd = OpenLogFile(g_log.path);
}

// False when the log's name now stands for another file than the open one, or for none: an
// outside rotation (logrotate) renamed it, or someone deleted it.
bool StillTheLog(const struct stat& open) {
    struct stat named;
    if (open.st_nlink == 0 || ::stat(g_log.path, &named) != 0)
        return false;
    return named.st_ino == open.st_ino && named.st_dev == open.st_dev;
}

// Returns 0 or the errno value of the failure.
int WriteAllLocked(const std::string& line) {
    if (g_log.fd < 0) {
        // An earlier reopen after a rotation failed; try again rather than stay silent for good.
        g_log.fd = OpenLogFile(g_log.path);
        if (g_log.fd < 0)
            return mirlan::detail::ErrnoCode();
    }
    // Where this entry will begin: the descriptor appends and every entry is written under
    // g_mutex, so it is the file's size.
    off_t start = -1;
    struct stat st;
    if (::fstat(g_log.fd, &st) == 0) {
        if (!StillTheLog(st)) {
            // Someone deleted or renamed the log while it was open: start a new file under its
            // name rather than write on into a file that nobody looks for there any more.
            CloseLocked();
            g_log.fd = OpenLogFile(g_log.path);
            if (g_log.fd < 0 || ::fstat(g_log.fd, &st) != 0)
                return mirlan::detail::ErrnoCode();
        }
        start = st.st_size;
        if (g_log.maxBytes > 0 && st.st_size > 0 &&
            st.st_size + static_cast<long long>(line.size()) > g_log.maxBytes) {
            RotateLocked();
            if (g_log.fd < 0)
                return mirlan::detail::ErrnoCode();
            start = ::fstat(g_log.fd, &st) == 0 ? st.st_size : -1;
        }
    }
    if (int err = FaultErrno("mirlan.log_write", ENOSPC))
        return err;
    // One write for the whole line; a short write (disk full, signal) is finished so that the
    // line is not left cut, as long as the system takes the rest. When it does not, the part
    // already written is cut off again: a torn entry would glue itself to the next one once
    // there is room again.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(g_log.fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = mirlan::detail::ErrnoCode();
            if (done > 0 && start >= 0 && ::ftruncate(g_log.fd, start) != 0) {
                // Nothing more can be done; the caller learns of the failed write all the same.
            }
            return err;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The clock of the repeat window: the stamps' clock, so that the spacing of the summaries in
// the file is what the window says, also when a test moves the clock.
long long NowSeconds() {
    return static_cast<long long>(::time(nullptr) + LocalNowOffset());
}

// Writes the entries in order; the result is that of the last failed write, else 0.
int WriteEntriesLocked(const std::vector<mirlan::log::Entry>& entries) {
    int result = 0;
    for (const mirlan::log::Entry& e : entries) {
        std::string line = FormatEntry(e.module.c_str(), e.function.c_str(), e.level, e.rc, e.code,
                                       e.text1.c_str(), e.text2.c_str());
        if (int err = WriteAllLocked(line)) {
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
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        FlushRepeatsLocked();
    } catch (...) {
        // Out of memory at the very end: nothing is left to do.
    }
}

}  // namespace

int CLogInit(const char* logFile, int errLevel, int maxLogSize) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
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
        if (int err = FaultErrno("mirlan.log_init", EACCES)) {
            SetSystemError("open", err, mapped.c_str());
            return 0;
        }
        int fd = OpenLogFile(mapped.c_str());
        if (fd < 0) {
            SetSystemError("open", mirlan::detail::ErrnoCode(), mapped.c_str());
            return 0;
        }
        g_log.fd = fd;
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
        std::lock_guard<std::mutex> lock(g_mutex);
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
        return ENOMEM;
    }
}

int CLogClose() {
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        FlushRepeatsLocked();
    } catch (...) {
        // Out of memory for the summaries: the counts are lost, the log is closed all the same.
    }
    CloseLocked();
    g_log.path[0] = '\0';
    return 0;
}
