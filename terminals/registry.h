// The terminal registry: the table of known terminals and its file.
#pragma once

#include <atomic>

#include "counters/counters.h"
#include "journal/journal.h"

inline constexpr int kTerminalCapacity = 51;
// Every entry has its slot in the live counters, at the same index.
static_assert(kTerminalCapacity == kTerminalSlots);

struct TerminalEntry {
    char ip[16];        // normalised IP and a terminator; zero behind the text
    char downloadFlag;  // '0': clock only; anything else: FEHL and GRUND still to download
};

// Publication rule between the two threads: the accept loop's thread is the only one that
// appends. It writes an entry's ip and downloadFlag first and then raises `count` with release
// order; a reader loads `count` with acquire order and reads only entries below it, so it never
// sees an entry that is not complete. The maintenance thread writes downloadFlag of entries
// below `count` (an atomic_ref store, relaxed; readers load it the same way).
struct TerminalTable {
    TerminalEntry entries[kTerminalCapacity];
    std::atomic<int> count;
};

// The registry, in static storage; all zero when the process starts.
extern TerminalTable g_terminalTable;

// Reads and writes of a flag that the other thread may touch at the same time.
char LoadDownloadFlag(const TerminalEntry& entry);
void StoreDownloadFlag(TerminalEntry& entry, char flag);

// Fills the table from the terminal file (path through kernel::MapPath). 1 = done, also when
// the file cannot be opened; 0 = a read error (logged under "VarnekInit()"). Before any thread.
int LoadTerminalTable(const char* path);

// Rewrites `ip` in place as "%.3u.%.3u.%.3u.%.3u" (15 characters and a zero). The buffer holds
// at least 16 characters.
void NormalizeIPString(char* ip);

// 1 when the record's ip is listed, 0 otherwise; with `slot`, also the entry's index there (its
// slot in the live counters), -1 when it is not listed. Main thread.
int CheckClient(const MessageRecord* record, int* slot = nullptr);

// Registers the terminal of a LogOn: flag '1' as the data's second character, one line to the
// terminal file through MldLog, one entry appended. 1 = registered (a failed terminal-file line
// included: the entry is there); 0 = the table is full, nothing written, logged. Main thread.
int RegisterTerminal(const char* path, MessageRecord* record);

// Empties the table (every entry zero, `count` 0), as at process start. For tests, which
// share the one table of the process; never while another thread uses it.
void ResetTerminalTableForTesting();
