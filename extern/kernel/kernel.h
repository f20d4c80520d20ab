// The kernel services the service takes from its platform: named mutex and events that other
// processes reach by name, a worker thread, Sleep, the local clock, unbuffered file access by
// handle, files appended to and files read or changed in place, renamed and cut, folders, the
// environment, the console key wait, the word before the log is open, shared views (the live
// counters), the end of a text line, and the mapping of the service's paths onto this host. The
// Windows service host is in service.h.
//
// Each call is written once in the portable files beside this header (objects.cpp,
// threads.cpp, files.cpp, views.cpp, console.cpp, ...) above the primitives of os.h, which
// extern/kernel/posix/ (Linux) and extern/kernel/win32/ (Windows) implement, one of them built
// per platform; MapPath, ReportBeforeLog and TextLineEnd alone are whole in each. Nothing
// outside extern/ calls the operating system for these things. Where the two differ in what a
// caller can see, the comment says so and docs/kernel.md ("Windows") has the whole list.
//
// Result conventions follow what the service relies on: a handle is null on failure, a bool is
// false on failure, and the numeric codes below keep the values the service's code tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace kernel {

// ---------------------------------------------------------------------------------------------
// Codes

inline constexpr uint32_t kErrorAlreadyExists = 183;  // a named object existed before the call
inline constexpr uint32_t kWaitSignalled = 0;         // the wait found the object signalled
inline constexpr uint32_t kWaitTimeout = 258;         // the object was not signalled in time
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;  // bad handle or system failure
inline constexpr uint32_t kStillActive = 259;         // exit code of a thread that still runs
inline constexpr uint32_t kErrorInvalidOwner = 1307;  // a named object exists with a foreign owner

// ---------------------------------------------------------------------------------------------
// Named objects
//
// Linux: objects live in the folder named by VARNEK_RUNTIME_DIR (default /run/varnek, created with
// mode 0700 when missing). Without VARNEK_RUNTIME_DIR, a user who cannot use /run/varnek falls
// back to $XDG_RUNTIME_DIR/varnek, then to /tmp/varnek-<uid>. Every candidate must be a real
// folder (no link) of the effective user, root included, that no group and nobody else may
// write; docs/kernel.md has the rule. When none is, the create calls fail and the first one
// writes one line on standard error. An object exists as long as some process holds a handle
// to it; an object whose holders have all ended is gone, whatever files it left. Only the user
// who runs the service can open the objects.
// Windows: they are the system's named objects, in the caller's session namespace ("Global\"
// and "Local\" are the system's prefixes); only the creating user, SYSTEM and the
// Administrators can open them.
//
// Handles are owned by the caller and released with CloseHandle. One handle may be used from
// several threads at once.

struct Object;  // opaque
using Handle = Object*;

// Creates the mutex `name`, owned by the calling process when `initiallyOwned`.
// Returns null on failure. When the mutex already existed, returns a handle to it (not owned)
// and sets *lastError to kErrorAlreadyExists; otherwise *lastError is 0.
// An existing object is taken only from a trusted owner (OwnerProblem). Windows: one of another
// owner is refused: null, *lastError kErrorInvalidOwner, and the reason goes to the system's
// log (the Event Log, source "VARNEK"). Linux: the runtime folder's check already keeps every
// other user's objects out, so this never happens there.
Handle CreateNamedMutex(const char* name, bool initiallyOwned, uint32_t* lastError);

// Opens an existing mutex without owning it (for outside programs). Null when it does not exist.
Handle OpenNamedMutex(const char* name);

// Gives up one ownership of the mutex taken through this handle (at creation or by a wait).
// False when the handle does not own it. Closing the handle gives up every ownership.
// Ownership belongs to the handle on Linux, to the thread on Windows (the system's rule: a second
// handle on the owning thread gets the mutex too, and only the owning thread can give it up).
bool ReleaseMutex(Handle mutex);

// Creates the manual- or auto-reset event `name` in `initiallySignalled` state, or, when an
// event of that name exists already, hands over the existing one in its current state (the two
// flags are then ignored) and sets *lastError to kErrorAlreadyExists. Null on failure; an
// existing event of a foreign owner is refused as by CreateNamedMutex (kErrorInvalidOwner).
Handle CreateNamedEvent(const char* name, bool manualReset, bool initiallySignalled,
                        uint32_t* lastError);

// Opens an existing event (for outside programs). Null when it does not exist.
Handle OpenNamedEvent(const char* name);

bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Waits up to `timeoutMs` for the object to be signalled: kWaitSignalled, kWaitTimeout or
// kWaitFailed. The service uses only the timeout 0 (a test of the state).
uint32_t WaitForObject(Handle object, uint32_t timeoutMs);

// A look at an event's state that never changes it, whatever its reset mode: kWaitSignalled,
// kWaitTimeout (not signalled) or kWaitFailed. Unlike a zero-time wait, it leaves the signal of
// an auto-reset event where it is, so that a look at an event another program made auto-reset
// takes nothing away. A look is a wait of time 0 to the fault point `kernel.wait`.
uint32_t PeekEvent(Handle event);

// Releases a handle of any kind (object or thread). Null is accepted and returns false.
bool CloseHandle(Handle handle);

// A look at a named object for outside programs, without opening or holding it: the look
// neither keeps an ended object alive nor lets a service that starts meanwhile find the object
// existing (Windows: the system has no such look, so the probe holds a handle for a moment).
// For a mutex, kSignalled means that it exists and nobody owns it, kNotSignalled that a process
// owns it. kFailed: the name is not valid, the object is of the other kind, or the system
// refused.
enum class ProbeResult { kAbsent, kSignalled, kNotSignalled, kFailed };
ProbeResult ProbeNamedMutex(const char* name);
ProbeResult ProbeNamedEvent(const char* name);

// Why the object behind `handle` must not be trusted, or empty when it may: its owner is the
// calling process's account, SYSTEM or the Administrators group. The same rule as the create
// calls', for outside programs that open an object before they change it. Linux: always empty,
// since an open takes only object files of the effective user in a folder of that user.
std::string OwnerProblem(Handle handle);

// The folder in which the objects are looked up (as for opening: nothing is created); empty
// when no usable folder exists, and always empty on Windows.
std::string RuntimeFolder();

// Makes SIGTERM and SIGINT (Windows: Ctrl-C and Ctrl-Break of the process's console, if it has
// one) reset the existing event `stopEventName`, exactly as an outside program's stop request
// does; the handler does that one reset and nothing else. The layer keeps its own handle to the
// event for the rest of the process. Call it once, on the main thread, after creating the
// event. False when the event does not exist or the handler cannot be installed.
bool InstallStopSignals(const char* stopEventName);

// ---------------------------------------------------------------------------------------------
// Threads

// Starts `entry` on a new thread with the default stack size. Returns its handle (to be closed
// with CloseHandle), or null when the thread cannot be started. The thread's exit code is 0 when
// `entry` returns.
Handle StartThread(void (*entry)());

// Exit code of the thread: kStillActive while it runs. False for a bad handle.
bool GetThreadExitCode(Handle thread, uint32_t* exitCode);

// Ends a running thread with `exitCode` without waiting for its work to finish.
// The thread is stopped at its next cancellation point: every Sleep, every wait of the terminal
// library and every check of ThreadStopRequested() is one, and no cancellation point holds a
// lock. So ending it never leaves a lock held and returns within a few milliseconds; the
// thread's storage stays valid until CloseHandle. Main thread only.
// The wait for the thread is bounded (3 s, docs/kernel.md): a thread that reaches no
// cancellation point in that time is left running and the call answers false. The exit code
// reads `exitCode` once the thread has ended (at once when the call answered true).
bool TerminateThread(Handle thread, uint32_t exitCode);

// True when TerminateThread has been called for the calling thread. Long work checks this and
// returns at once when it is set.
bool ThreadStopRequested();

// Pauses the calling thread for `ms` milliseconds; returns early when the thread is asked to stop.
void Sleep(uint32_t ms);

// ---------------------------------------------------------------------------------------------
// Clock
//
// The one clock from which the service takes its local time (the hour of the accept loop, the
// journal stamps). Tests move it: in-process with SetClockOffsetForTesting, across processes by
// writing a number of seconds into the file named by VARNEK_CLOCK_OFFSET_FILE (read at every
// call while the variable is set).

// The current local time, with the test offset applied.
std::tm LocalNow();

void SetClockOffsetForTesting(long long seconds);

// ---------------------------------------------------------------------------------------------
// Files by handle (the parameter reader's unbuffered access)

using FileHandle = int;
inline constexpr FileHandle kInvalidFile = -1;

// Opens an existing file read-only; `path` goes through MapPath. kInvalidFile on failure.
FileHandle OpenFileRead(const char* path);

// Reads up to `size` bytes at the current position: the count read, 0 at the end, -1 on error.
long ReadFile(FileHandle file, void* buffer, size_t size);

// Sets the position, counted from the start of the file. False on failure.
bool SeekFile(FileHandle file, long long position);

bool CloseFile(FileHandle file);

// ---------------------------------------------------------------------------------------------
// Files appended to (the journals and the terminal file)

// Opens `path` (through MapPath) for appending and returns a stream for std::fwrite and
// std::fclose, or null with errno set. Contract, for every backend:
//   - a missing file is created readable and writable by its owner, readable by the owner's
//     group, and by nobody else (0640; the process's umask may take more away); an existing
//     file keeps its rights;
//   - every write lands at the file's end, also after another writer has appended meanwhile;
//   - the stream's descriptor or handle is not inherited by child processes.
// The caller owns the stream and closes it with std::fclose.
std::FILE* OpenAppendStream(const char* path);

// The same file, with the same contract, as a plain handle for WriteFile and CloseFile: one
// system call to open, one per write, one to close, and no stream between. kInvalidFile with
// errno set on failure (EACCES under the fault point `kernel.open_append` too).
FileHandle OpenAppendFile(const char* path);

// Writes `size` bytes at the file's end in one call: the count written (less than `size` when
// the volume filled up in the middle), or -1 with errno set.
long WriteFile(FileHandle file, const void* data, size_t size);

// The free space for the caller and the whole size, in bytes, of the volume that holds `path`
// (through MapPath; a file that does not exist yet is looked up by its folder). False with errno
// set when the system cannot tell.
bool VolumeSpace(const char* path, unsigned long long* freeBytes, unsigned long long* totalBytes);

// ---------------------------------------------------------------------------------------------
// Files read and changed in place, renamed and cut (the terminal file, the journals' turnover)

// Opens the existing file `path` (through MapPath) as a binary stream for std::fgets, std::ftell,
// std::fseek and std::fputc: for reading only, or, when `forUpdate`, for reading and writing in
// place. It is never created nor cut; a folder, a device or a pipe is refused (EISDIR, EINVAL);
// the descriptor or handle is not inherited by child processes, and others may read, write and
// append to the file meanwhile. The caller closes the stream with std::fclose. Null with errno
// set (EACCES under the fault point `kernel.open_stream`, or `kernel.open_update` for an update).
std::FILE* OpenFileStream(const char* path, bool forUpdate);

// Renames the file `from` to `to` (both through MapPath); a file `to` is replaced. False with
// errno set (ENOENT when `from` does not exist; EACCES under the fault point `kernel.rename`).
bool RenameFile(const char* from, const char* to);

// Cuts the last `bytes` bytes off the existing file `path` (through MapPath); the size is read
// and cut on one handle, so both are of the same file. False with errno set, the file unchanged:
// EINVAL when it is shorter than `bytes`, EIO under the fault point `kernel.cut_file`.
bool CutFileEnd(const char* path, unsigned long long bytes);

// True when `path` (through MapPath) names a folder (also through a link); false for anything
// else, for nothing, and under the fault point `kernel.is_folder`.
bool IsFolder(const char* path);

// The value of the variable `name` in the process's environment into *value; false when it is
// not set (also under the fault point `kernel.environment`).
bool Environment(const char* name, std::string* value);

// ---------------------------------------------------------------------------------------------
// Console

// True when a key press is waiting on the console. Without a console (no terminal on standard
// input) this answers true at once, so that a key wait never blocks a process that has no keys.
bool ConsoleKeyWaiting();

// Reads one key without echo and returns it; -1 when there is no console.
int ConsoleReadKey();

// Says `text` where an administrator finds it when the service's own log is not open (yet):
// Linux, one line "<program>: <text>" on standard error (under systemd, the unit's journal);
// Windows, where the windowless gateway has no standard error, an error entry in the Event Log
// under the source "VARNEK". Failures are not reported.
void ReportBeforeLog(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Paths

// Maps a path written for the service's original platform onto this host. Linux: a leading
// drive letter "D:\COMM\TERMINAL.DAT" becomes "$VARNEK_DRIVES/D/COMM/TERMINAL.DAT" (default
// VARNEK_DRIVES: /var/lib/varnek/drives), and every backslash becomes a slash. Windows: the path
// is a real path there and comes back unchanged. Every path the service opens goes through here.
std::string MapPath(std::string_view path);

// The end of a line in the text files the service writes (the journals and the terminal file),
// as a program of this platform's C runtime ends one in text mode: a line feed on Linux, CR LF
// on Windows, where the plant's own programs read these files. Column positions count from a
// line's start and never include it; the service's readers take LF, CR LF and a mix of both.
std::string_view TextLineEnd();

// ---------------------------------------------------------------------------------------------
// Shared views
//
// A block of memory that one process writes and other processes of the same user map to read,
// under a name beside the named objects: the running service's counters. A reader takes no
// lock and the writer waits for none; what the block means, and how a reader copes with a
// write under way, is the business of those who agree on its layout.
// Linux: a file of that name in the objects' folder (RuntimeFolder), mode 0600, mapped. The
// same folder and owner rules hold as for the objects: a file that is not a plain file of the
// calling user is never mapped. Windows: a named file mapping with the objects' access list.

struct View;  // opaque

// Creates the view `name` of `size` bytes, all zero, writable through ViewAddress. A view of
// that name left by an ended run is replaced, never reused: its readers keep the old block
// (Linux: the new file is renamed into place). Null on failure (errno set). Main thread, once.
View* CreateSharedView(const char* name, size_t size);

// Maps the existing view `name` read-only, whatever its size. Null when there is none (errno
// ENOENT) or when it may not be used (another user's, not a plain file: EPERM, EACCES).
View* OpenSharedView(const char* name);

// The view's first byte and its size in bytes (Windows: rounded up to whole pages).
void* ViewAddress(View* view);
size_t ViewSize(View* view);

// Unmaps the view and releases it; the block stays for the view's other holders. Null is
// accepted. The view's file (Linux) stays behind and is replaced by the next creator.
void CloseSharedView(View* view);

// The calling process's id, as the system's tools show it.
uint32_t ProcessId();

// When an outside program finds no object `name` because the service's objects belong to
// another user (Linux: the runtime folder, or the object's file in it, is that user's), the
// name of that user (or "uid N"); empty otherwise and always on Windows, where the system
// refuses the open instead.
std::string ObjectOwnerElsewhere(const char* name);

}  // namespace kernel
