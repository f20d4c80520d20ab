// The service log: one line per entry, written with one append under one lock, so that entries
// of the two threads never mix and each is in the file (the system's cache) when CLogWrite
// returns. The file's size is counted from those appends; its name is checked for a rename or a
// delete before the first entry and then about once a second (FileLooks); every new file starts
// with the header (CLogWriteHeader) as it was first written. Which entries are written is the
// policy of the bounds per peer and for all peers (log_bursts.h) and of the repeat filter
// (log_repeats.h); how the generations are named and shifted is log_generations.h's; the file,
// the lock, the clock and the thread's id come from the system (os.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/error.h"
#include "extern/mirlan/log_bursts.h"
#include "extern/mirlan/log_format.h"
#include "extern/mirlan/log_generations.h"
#include "extern/mirlan/log_repeats.h"
#include "extern/mirlan/mirlan.h"
#include "extern/mirlan/os.h"

namespace {

namespace os = mirlan::os;
using mirlan::detail::FaultErrno;
using mirlan::detail::SetSystemError;

// Longest mapped log path kept; longer ones are refused at CLogInit rather than cut.
constexpr size_t kMaxPath = 4096;

// Everything here is guarded by the log's lock. The state is trivially destructible on
// purpose: the maintenance thread may still log while the process runs its exit handlers.
struct LogState {
    os::File file = os::kNoFile;
    int errLevel = 0;
    long long maxBytes = 0;  // 0: no bound
    char path[kMaxPath] = {};
    // Made at the first CLogInit and never freed, for the same reason.
    mirlan::log::RepeatFilter* repeats = nullptr;
    mirlan::log::BurstLimit* bursts = nullptr;
    std::string* header = nullptr;  // the line CLogWriteHeader wrote; empty: none
};

constinit LogState g_log;

class Locked {
  public:
    Locked() { os::LockLog(); }
    ~Locked() { os::UnlockLog(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// When the log looks at its file: its size, and whether its name still stands for it (a
// rotation by logrotate, an operator's delete). Each look is two system calls; looking before
// every entry doubled what a traced frame costs (two entries, each a write and two looks). So
// between looks the size is counted from the log's own writes, exact since every entry is
// appended under the lock, and the file is looked at again only once a second of the stamps'
// clock has passed or kLookBytes have been written since. A file opened anew, and each failed
// write, look at the next entry. So that a log written to now and then still notices a rename
// or a delete at its very next entry, the looks not taken are saved up, kLooksInHand at most:
// only a stream of entries waits for its second.
constexpr long long kLookBytes = 256 << 10;
constexpr long long kLooksInHand = 4;
constexpr long long kMostCredit = kLooksInHand * kLookBytes;

struct FileLooks {
    long long size = -1;   // the file's size after the last write; -1: unknown, look first
    long long credit = 0;  // bytes' worth of looks in hand; a look takes kLookBytes
    long long second = 0;  // the clock's second when the credit was last topped up
};

constinit FileLooks g_looks;

void CloseLocked() {
    if (g_log.file != os::kNoFile)
        os::CloseLog(g_log.file);
    g_log.file = os::kNoFile;
    g_looks.size = -1;
    g_looks.credit = kMostCredit;
}

// Opens the log under its name again: 0 or the code.
int ReopenLocked() {
    CloseLocked();
    return os::OpenLog(g_log.path, &g_log.file);
}

// The whole-second offset between kernel::LocalNow (which carries the tests' clock offset) and
// the system clock. LocalNow is read between two readings of time(); when they agree, the
// difference is exact. Taking only the offset from LocalNow keeps seconds and milliseconds of
// a stamp from one reading of the clock, so stamps never jump back at a second's turn.
long long LocalNowOffset() {
    std::tm local{};
    std::time_t before = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        before = std::time(nullptr);
        local = kernel::LocalNow();
        if (std::time(nullptr) == before)
            break;
    }
    return os::ClockOffset(local, before);
}

// The local time of the entry being written, with its milliseconds; `offset` is LocalNowOffset()
// of the call that writes it.
void ReadStamp(long long offset, std::tm* tm, int* ms) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto whole = floor<seconds>(now);
    *ms = static_cast<int>(duration_cast<milliseconds>(now - whole).count());
    os::LocalTime(system_clock::to_time_t(whole) + static_cast<std::time_t>(offset), tm);
}

// The system's id of the calling thread, asked once per thread.
long long ThreadId() {
    thread_local const long long id = os::ThreadId();
    return id;
}

// One entry, stamped now.
std::string FormatEntry(const mirlan::log::Entry& e, long long offset) {
    std::tm tm{};
    int ms = 0;
    ReadStamp(offset, &tm, &ms);
    return mirlan::detail::FormatEntry(tm, ms, ThreadId(), e.module.c_str(), e.function.c_str(),
                                       e.level, e.rc, e.code, e.text1.c_str(), e.text2.c_str());
}

// The size of the open log, or -1 when it cannot be read. *gone tells whether it was deleted
// or renamed while open.
long long SizeLocked(bool* gone) {
    long long size = -1;
    if (os::LogSize(g_log.file, g_log.path, &size, gone) != 0)
        return -1;
    g_looks.size = size;
    return size;
}

// The size of the open log at `now` (seconds of the stamps' clock): counted, or looked at when
// a look is due (FileLooks). *gone as for SizeLocked; false when the file was not looked at.
long long SizeDueLocked(long long now, bool* gone) {
    *gone = false;
    if (now != g_looks.second) {
        // A clock set back counts as time gone, as for the repeat window.
        long long elapsed = now - g_looks.second;
        g_looks.credit = elapsed < 0 || elapsed >= kLooksInHand
                             ? kMostCredit
                             : std::min(kMostCredit, g_looks.credit + elapsed * kLookBytes);
        g_looks.second = now;
    }
    if (g_looks.size >= 0 && g_looks.credit < kLookBytes)
        return g_looks.size;
    g_looks.credit = std::max(0LL, g_looks.credit - kLookBytes);
    return SizeLocked(gone);
}

// Shifts the generations and starts a new file: 0 or the code of the failed open. The file is
// closed first (Windows refuses to rename a file that a handle without delete sharing holds)
// and opened again under its name whether the shift worked or not: when the log's own rename
// failed, the entry goes on into the full file (a log past its bound beats a lost entry) and
// the next entry tries again. A missing older generation is no failure: the shift just has a
// gap less to close.
int RotateLocked() {
    CloseLocked();
    for (const auto& [from, to] : mirlan::log::RotationRenames(g_log.path)) {
        if (os::Rename(from.c_str(), to.c_str()) != 0 && from == g_log.path)
            break;
    }
    return os::OpenLog(g_log.path, &g_log.file);
}

// Appends `line` to the open log, whose size is `start` (-1: unknown): 0 or the system's code.
// One append for the whole line; a short write (disk full, signal) is finished so that the line
// is not left cut, as long as the system takes the rest. When it does not, the part already
// written is cut off again: a torn entry would glue itself to the next one once there is room
// again.
int AppendWholeLocked(const std::string& line, long long start) {
    size_t done = 0;
    while (done < line.size()) {
        size_t written = 0;
        if (int err = os::AppendLog(g_log.file, line.data() + done, line.size() - done, &written)) {
            if (done > 0 && start >= 0)
                os::TruncateLog(g_log.file, start);
            g_looks.size = -1;  // whether the cut worked, the next entry's look tells
            return err;
        }
        done += written;
    }
    g_looks.size = start >= 0 ? start + static_cast<long long>(done) : -1;
    g_looks.credit = std::min(kMostCredit, g_looks.credit + static_cast<long long>(done));
    return 0;
}

// Returns 0 or the system's code of the failure. `now` is in seconds of the stamps' clock.
int WriteAllLocked(const std::string& line, long long now) {
    if (g_log.file == os::kNoFile) {
        // An earlier reopen after a rotation failed; try again rather than stay silent for good.
        if (int err = os::OpenLog(g_log.path, &g_log.file))
            return err;
    }
    // Where this entry will begin: every entry is appended under the lock, so it is the size.
    bool gone = false;
    long long start = SizeDueLocked(now, &gone);
    bool began = false;
    if (start >= 0 && gone) {
        // Someone deleted or renamed the log while it was open: start a new file under its
        // name rather than write on into a file that nobody looks for there any more.
        if (int err = ReopenLocked())
            return err;
        start = SizeLocked(&gone);
        began = true;
    }
    if (start > 0 && g_log.maxBytes > 0 &&
        start + static_cast<long long>(line.size()) > g_log.maxBytes) {
        if (int err = RotateLocked())
            return err;
        start = SizeLocked(&gone);
        began = true;
    }
    if (began && start == 0 && !g_log.header->empty() && &line != g_log.header) {
        // A new file starts with the header, as it was first written: every generation tells
        // which run wrote it, however many entries came since.
        if (int err = AppendWholeLocked(*g_log.header, 0))
            return err;
        start = static_cast<long long>(g_log.header->size());
    }
    if (int err = FaultErrno("mirlan.log_write", os::kCodes.logDiskFull))
        return err;
    return AppendWholeLocked(line, start);
}

// The clock of the repeat window: the stamps' clock, so that the spacing of the summaries in
// the file is what the window says, also when a test moves the clock.
long long NowSeconds(long long offset) {
    return static_cast<long long>(std::time(nullptr)) + offset;
}

// Writes the entries in order, stamped with the clock `offset` of the call; the result is that
// of the last failed write, else 0.
int WriteEntriesLocked(const std::vector<mirlan::log::Entry>& entries, long long offset) {
    int result = 0;
    for (const mirlan::log::Entry& e : entries) {
        if (int err = WriteAllLocked(FormatEntry(e, offset), NowSeconds(offset))) {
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
    g_log.bursts->Flush(&summaries);
    g_log.repeats->Flush(&summaries);
    WriteEntriesLocked(summaries, LocalNowOffset());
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
        if (g_log.header != nullptr)
            g_log.header->clear();
        if (g_log.repeats == nullptr) {
            g_log.repeats = new mirlan::log::RepeatFilter;
            g_log.bursts = new mirlan::log::BurstLimit;
            g_log.header = new std::string;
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
        if (int err = FaultErrno("mirlan.log_init", os::kCodes.logDenied)) {
            SetSystemError("open", err, mapped.c_str());
            return 0;
        }
        os::File file = os::kNoFile;
        if (int err = os::OpenLog(mapped.c_str(), &file)) {
            SetSystemError("open", err, mapped.c_str());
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

namespace {

// How an entry is written: within its peer's shares, outside them (the only copy of data), or
// as the log's header.
enum class Kind { kBounded, kKept, kHeader };

// CLogWrite, CLogWriteKept and CLogWriteHeader.
int WriteEntry(const char* module, const char* function, int level, int rc, int code,
               const char* text1, const char* text2, Kind kind) {
    try {
        Locked lock;
        if (g_log.path[0] == '\0')
            return kMirlanNotInitialised;
        std::vector<mirlan::log::Entry> lines;
        if (level > g_log.errLevel) {
            // Not written, but a summary that fell due meanwhile need not wait any longer.
            if (!g_log.repeats->Pending() && !g_log.bursts->Pending())
                return 0;
            const long long offset = LocalNowOffset();
            g_log.bursts->Due(NowSeconds(offset), &lines);
            g_log.repeats->Due(NowSeconds(offset), &lines);
            return WriteEntriesLocked(lines, offset);
        }
        mirlan::log::Entry entry{
            module != nullptr ? module : "", function != nullptr ? function : "", level, rc, code,
            text1 != nullptr ? text1 : "",   text2 != nullptr ? text2 : ""};
        // The clock's offset is read once for the window and every stamp of this call.
        const long long offset = LocalNowOffset();
        const long long now = NowSeconds(offset);
        if (kind == Kind::kHeader) {
            // Written whole as it stands, never collapsed: it is what a new file starts with.
            g_log.bursts->Due(now, &lines);
            g_log.repeats->Due(now, &lines);
            int result = WriteEntriesLocked(lines, offset);
            const std::string line = FormatEntry(entry, offset);
            if (int err = WriteAllLocked(line, now))
                return err;
            *g_log.header = line;
            return result;
        }
        const std::string noPeer;  // a local: no static may be destroyed under a late entry
        const bool bounded = kind == Kind::kBounded;
        const std::string& peer = bounded ? mirlan::log::PeerOfThisThread() : noPeer;
        const bool known = bounded && mirlan::log::PeerOfThisThreadKnown();
        if (!g_log.bursts->Admit(entry, peer, known, now, &lines)) {
            // Left out and counted; what fell due is written all the same. The caller learns
            // that its texts are not in the log.
            g_log.repeats->Due(now, &lines);
            WriteEntriesLocked(lines, offset);
            return kMirlanLogLeftOut;
        }
        g_log.repeats->Offer(entry, now, &lines);
        // A repeat is counted, not written: it takes nothing of the peer's burst.
        if (lines.empty() || !(lines.back() == entry))
            g_log.bursts->GiveBack(entry, peer, known);
        // Formatted under the lock so that the stamps in the file never go backwards.
        return WriteEntriesLocked(lines, offset);
    } catch (...) {
        return os::kCodes.logNoMemory;
    }
}

}  // namespace

int CLogWrite(const char* module, const char* function, int level, int rc, int code,
              const char* text1, const char* text2) {
    return WriteEntry(module, function, level, rc, code, text1, text2, Kind::kBounded);
}

int CLogWriteKept(const char* module, const char* function, int level, int rc, int code,
                  const char* text1, const char* text2) {
    return WriteEntry(module, function, level, rc, code, text1, text2, Kind::kKept);
}

int CLogWriteHeader(const char* module, const char* function, int level, int rc, int code,
                    const char* text1, const char* text2) {
    return WriteEntry(module, function, level, rc, code, text1, text2, Kind::kHeader);
}

void CLogPeerKnown() {
    mirlan::log::MarkPeerKnown();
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
