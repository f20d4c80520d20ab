#include "terminals/maintenance.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "counters/counters.h"
#include "extern/duvrok/duvrok.h"
#include "extern/mirlan/mirlan.h"
#include "terminals/registry.h"

kernel::Handle g_newExpFileEvent = nullptr;

namespace {

constexpr const char kModule[] = "varnek";
constexpr const char kFunction[] = "BdeSetClockThread()";

// The terminal library takes a result of 0 or below as success, whatever its value.
bool LibrarySucceeded(int result) {
    return result < 1;
}

// Writes one entry of this thread; the text is built in this thread's own storage.
void LogEntry(int level, int rc, const char* text1) {
    CLogWrite(kModule, kFunction, level, rc, 0, text1, "");
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Serves one entry of the table: a clock setting for a terminal that has its files, else the
// two downloads. Returns false when the thread was asked to stop during a call; the call's
// result is then an artefact of the stop and is not logged.
bool ServeTerminal(int slot, TerminalEntry& entry, bool newExport) {
    // The ip never changes once the entry is published; a local copy keeps the texts bounded.
    char ip[sizeof entry.ip];
    std::memcpy(ip, entry.ip, sizeof ip);
    ip[sizeof ip - 1] = '\0';
    char text[128];

    if (newExport)
        StoreDownloadFlag(entry, '1');

    if (LoadDownloadFlag(entry) == '0') {
        int r = DuvrokSetClock(ip, kSetClockMode, kSetClockFlag);
        if (kernel::ThreadStopRequested())
            return false;
        // The slot before the log: whoever reads the entry finds the slot written.
        NoteTerminalClock(slot, LibrarySucceeded(r), r);
        if (LibrarySucceeded(r)) {
            std::snprintf(text, sizeof text,
                          "Hinweis: DuvrokSetClock! IP: %s Zeitsetzen erfolgreich!", ip);
            LogEntry(100, 0, text);
            Count(&GatewayCounters::maintenanceClocks);
        } else {
            std::snprintf(text, sizeof text, "Fehler: DuvrokSetClock! IP: %s", ip);
            LogEntry(1, r, text);
            Count(&GatewayCounters::maintenanceFailures);
        }
        return true;
    }

    int r = DuvrokDownload(ip, kDownloadFileFehl, kDownloadFileFehl, 1);
    if (kernel::ThreadStopRequested())
        return false;
    if (!LibrarySucceeded(r)) {
        // The first file is named without its blanks here, the second with them: operators'
        // log filters know the entries in exactly this form.
        NoteTerminalDownload(slot, "FEHL", r);
        std::snprintf(text, sizeof text, "Fehler: DuvrokDownload! IP:%s File:%s", ip, "FEHL");
        LogEntry(1, r, text);
        Count(&GatewayCounters::maintenanceFailures);
        return true;
    }
    r = DuvrokDownload(ip, kDownloadFileGrund, kDownloadFileGrund, 1);
    if (kernel::ThreadStopRequested())
        return false;
    if (!LibrarySucceeded(r)) {
        NoteTerminalDownload(slot, "GRUND", r);
        std::snprintf(text, sizeof text, "Fehler: DuvrokDownload! IP:%s File:%s", ip,
                      kDownloadFileGrund);
        LogEntry(1, r, text);
        Count(&GatewayCounters::maintenanceFailures);
        return true;
    }

    StoreDownloadFlag(entry, '0');
    // Whether or not the file could be marked, the terminal has both files: the flag stays '0'
    // in memory and the success is logged. A missing mark only costs a second download after
    // a restart.
    if (MarkTerminalInFile(kMaintenanceTerminalFile, ip) == MarkResult::kStopped)
        return false;
    NoteTerminalDownload(slot, nullptr, r);
    std::snprintf(text, sizeof text, "DuvrokDownload! Dateidownload erfolgreich! IP:%s", ip);
    LogEntry(100, 0, text);
    Count(&GatewayCounters::maintenanceDownloads);
    return true;
}

// Opens the file for reading and updating in place (binary: the positions are byte offsets,
// whatever the lines end in); never creates it.
File OpenForUpdate(const char* path, MarkResult* failure) {
    for (int attempt = 1; attempt <= kMarkOpenAttempts; ++attempt) {
        File file(kernel::OpenFileStream(path, true));
        if (file)
            return file;
        kernel::Sleep(kMarkOpenPauseMs);
        if (kernel::ThreadStopRequested()) {
            *failure = MarkResult::kStopped;
            return nullptr;
        }
    }
    *failure = MarkResult::kOpenFailed;
    return nullptr;
}

}  // namespace

MarkResult MarkTerminalInFile(const char* path, const char* ip) {
    MarkResult failure = MarkResult::kOpenFailed;
    File file = OpenForUpdate(path, &failure);
    if (!file)
        return failure;

    char wanted[kMarkIpWidth];
    std::memset(wanted, 0, sizeof wanted);
    std::memcpy(wanted, ip, strnlen(ip, sizeof wanted));

    char chunk[kMarkLineChunk + 1];
    bool atLineStart = true;  // the next chunk begins a line (not the rest of a long one)
    while (true) {
        long begin = std::ftell(file.get());
        if (begin < 0)
            return MarkResult::kNoLine;
        if (std::fgets(chunk, sizeof chunk, file.get()) == nullptr)
            return MarkResult::kNoLine;
        // The length from the positions, not strlen: a zero byte inside a line must not make
        // the rest of the chunk look like a new line.
        long end = std::ftell(file.get());
        if (end < 0)
            return MarkResult::kNoLine;
        long length = end - begin;
        bool chunkStartsLine = atLineStart;
        atLineStart = length > 0 && chunk[length - 1] == '\n';
        if (!chunkStartsLine || length < kMarkIpWidth)
            continue;
        if (std::memcmp(chunk, wanted, kMarkIpWidth) != 0)
            continue;

        // The terminal's first line. Its flag column is only there when the line holds a
        // character at column 53 that is not its end: a log-on without data ends earlier, and
        // writing there would overwrite the line feed (or a CR of a CR LF file).
        if (length <= kMarkFlagColumn || chunk[kMarkFlagColumn] == '\n' ||
            chunk[kMarkFlagColumn] == '\r') {
            return MarkResult::kNoFlagColumn;
        }
        if (std::fseek(file.get(), begin + kMarkFlagColumn, SEEK_SET) != 0 ||
            std::fputc('0', file.get()) == EOF) {
            return MarkResult::kWriteFailed;
        }
        std::FILE* raw = file.release();
        return std::fclose(raw) == 0 ? MarkResult::kMarked : MarkResult::kWriteFailed;
    }
}

void BdeSetClockThread() {
    // An outside program announces a new export file by resetting the event; the run that
    // finds it reset takes the announcement and sets the event again. Only then: a set after a
    // look that found it set would undo an announcement made between the look and the set, and
    // the look leaves the event as it is, whatever its reset mode (an auto-reset event another
    // program made first would otherwise lose its signal to the look).
    const bool newExport = kernel::PeekEvent(g_newExpFileEvent) == kernel::kWaitTimeout;
    if (newExport)
        kernel::SetEvent(g_newExpFileEvent);
    BeginMaintenanceRun();

    for (int index = 0;; ++index) {
        if (kernel::ThreadStopRequested())
            return;
        // Read afresh before each entry, so that a terminal registered during the run is
        // served in it when the run has not yet passed the end.
        int count = g_terminalTable.count.load(std::memory_order_acquire);
        if (index >= count || index >= kTerminalCapacity)
            break;
        if (!ServeTerminal(index, g_terminalTable.entries[index], newExport))
            return;
    }
    // A run that a stop ended is not counted as ended: it did not get through the table.
    EndMaintenanceRun();
}
