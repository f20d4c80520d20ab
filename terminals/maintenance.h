// The terminal maintenance thread (BdeSetClockThread, named for the first of its two duties):
// one pass over the registry that sets terminal clocks or downloads the two files FEHL and
// GRUND, and the flag rewrite in the fixed terminal file.
#pragma once

#include "extern/kernel/kernel.h"

// Handle of "NewExpFileEvent". VarnekInit stores it before the accept loop can start a run and
// VarnekExit closes it; the maintenance thread only tests and sets the event through it.
// Written by the main thread before any run starts, read by the maintenance thread afterwards.
extern kernel::Handle g_newExpFileEvent;

// The terminal file whose flags a run rewrites, always this one whatever TERMDAT names; it goes
// through kernel::MapPath like every path the service opens.
inline constexpr const char kMaintenanceTerminalFile[] = "D:\\COMM\\TERMINAL.DAT";

// Constant arguments of the terminal library calls; the trailing blanks belong to each text.
inline constexpr const char kSetClockMode[] = "*SYSVAL     ";
inline constexpr const char kSetClockFlag[] = "1";
inline constexpr const char kDownloadFileFehl[] = "FEHL    ";
inline constexpr const char kDownloadFileGrund[] = "GRUND   ";
static_assert(sizeof(kSetClockMode) - 1 == 12);
static_assert(sizeof(kDownloadFileFehl) - 1 == 8);
static_assert(sizeof(kDownloadFileGrund) - 1 == 8);

// The open of the terminal file is tried this often, 300 ms apart: another program (an editor,
// a backup) may hold the file for a moment, and 1.5 s is still short beside one run.
inline constexpr int kMarkOpenAttempts = 5;
inline constexpr unsigned kMarkOpenPauseMs = 300;

// A line is read at most this many characters at a time: a log-on line with up to 32 data
// characters and its line feed fits whole.
inline constexpr int kMarkLineChunk = 85;
// Column of the download flag in a terminal-file line (the second log-on data character).
inline constexpr long kMarkFlagColumn = 53;
// Width of the normalised IP that begins every terminal-file line.
inline constexpr int kMarkIpWidth = 15;

// Sets the clocks of the terminals that are served and downloads FEHL and GRUND to those due:
// the maintenance thread's entry, started by the accept loop with kernel::StartThread.
// Duties of one run, in order:
//   1. take an announcement of a new export file ("NewExpFileEvent" not signalled) and set the
//      event again;
//   2. for every terminal of the registry, reading its count afresh before each entry:
//      with an announcement set the entry's flag to '1'; a flag '0' gets the terminal's clock
//      set; any other flag gets FEHL, then GRUND downloaded, and after both the flag '0', in
//      memory and in the terminal file;
//   3. log the outcome of every library call; end with exit code 0.
// A stop request (kernel::TerminateThread) is honoured between terminals and after every call.
void BdeSetClockThread();

// Outcome of marking a terminal as served in a terminal file.
enum class MarkResult {
    kMarked,        // column 53 of the terminal's line became '0'
    kNoLine,        // no line begins with the IP: nothing written
    kNoFlagColumn,  // the terminal's first line ends before column 53: nothing written
    kOpenFailed,    // the file could not be opened in kMarkOpenAttempts attempts
    kWriteFailed,   // the byte could not be written
    kStopped,       // the calling thread was asked to stop while waiting to open the file
};

// Writes '0' over column 53 of the first line of the file at `path` (mapped through
// kernel::MapPath) whose first 15 characters are `ip`. Changes that one byte and nothing
// else: the file is never created, extended, or given another line structure. Lines are read
// at most 85 characters at a time; the rest of a longer line is never taken as a line of its
// own. Called by the maintenance thread; blocks at most kMarkOpenAttempts * kMarkOpenPauseMs.
MarkResult MarkTerminalInFile(const char* path, const char* ip);
