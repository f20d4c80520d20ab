// The narrow interface below the kernel layer: the few system primitives that differ between
// platforms, implemented once in posix/ and once in win32/. Everything above them (argument
// checks, fault points, the mapping of paths, the errors the callers read) is written once in
// the portable files beside kernel.h. Not for use outside extern/kernel.
//
// A primitive that can fail returns 0 or the error number the layer's callers read in errno
// (ENOENT, EACCES, ...); it never sets errno itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "extern/kernel/kernel.h"

namespace kernel {

// Every handle the layer hands out points to one of these. The kind lets CloseHandle and the
// typed calls refuse a handle of the wrong sort instead of misreading it.
struct Object {
    enum class Kind { kMutex, kEvent, kThread };
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Kind kind;
};

// The table of live handles (handles.cpp): a closed or never issued pointer is refused rather
// than used. Register after construction; Unregister returns false when the handle was not live.
void RegisterHandle(Object* object);
bool UnregisterHandle(Object* object);
bool IsLiveHandle(Object* object, Object::Kind kind);

// WaitForObject on a thread handle (threads.cpp): kWaitSignalled once the thread has ended.
uint32_t WaitForThread(Object* thread, uint32_t timeoutMs);

namespace os {
struct Signal;
}
// The stop request of the calling thread when the layer started it, else null: a backend's
// waits may end early on it.
os::Signal* CurrentStopSignal();

namespace os {

// Reads the start of a file that a test may rewrite or replace meanwhile: the count read, or
// -1 when it cannot be opened or read.
long ReadFileStart(const char* path, char* buffer, std::size_t size);
// The local time of `at`, safe to call from any thread.
std::tm LocalTime(std::time_t at);

// A file of the system: the descriptor here, the system handle there.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// Opens an existing file for reading; only a file on a disk is accepted (EISDIR for a folder,
// EINVAL for a device, FIFO or pipe, which could feed the reader forever).
int OpenFileForRead(const std::string& path, NativeFile* file);
// Opens or creates a file for appending only: every write lands at its end, a new file is
// readable by this account and the administrators alone, and the file is not inherited.
int OpenFileForAppend(const std::string& path, NativeFile* file);
// `size` is at most LONG_MAX. `*done` tells what was moved, also when an error follows it.
int ReadFile(NativeFile file, void* buffer, std::size_t size, std::size_t* done);
int WriteFile(NativeFile file, const void* data, std::size_t size, std::size_t* done);
int SeekFile(NativeFile file, long long position);
int CloseFile(NativeFile file);
// A binary append stream over an open file, which it takes over; null with errno set (the file
// is then closed).
std::FILE* AppendStream(NativeFile file);
// The free and the total bytes of the volume that holds `path` (a file that need not exist).
int VolumeSpace(const std::string& path, unsigned long long* freeBytes,
                unsigned long long* totalBytes);
// Opens an existing file for reading and writing in place; only a file on a disk, as
// OpenFileForRead. Never created, never cut, not inherited.
int OpenFileForUpdate(const std::string& path, NativeFile* file);
// A binary stream over an open file, which it takes over: reading only, or reading and writing
// when `update`. Null with errno set (the file is then closed).
std::FILE* FileStream(NativeFile file, bool update);
// The size of an open file, and a new size for it (the end cut off or zeros added).
int FileSize(NativeFile file, unsigned long long* size);
int SetFileSize(NativeFile file, unsigned long long size);
// Renames a file; a file at `to` is replaced.
int RenameFile(const std::string& from, const std::string& to);
// True when `path` names a folder, following links.
bool IsFolder(const std::string& path);

// The layer's FileHandle of a system file. kInvalidFile when no handle is free.
FileHandle AdoptFile(NativeFile file);
// The system file of a handle, kNoFile for one not open.
NativeFile FileOf(FileHandle file);
// As FileOf, and the handle is free again.
NativeFile ReleaseFile(FileHandle file);

// --- Console (console.cpp) ---

// Makes standard input give single key presses without echo, where the console needs a mode for
// that, and keeps it so until CloseConsoleKeys: were the normal mode back between two looks, a
// key pressed then would be echoed and held for a whole line. False when it is no console.
bool OpenConsoleKeys();
// True when a key press is waiting, after waiting up to `ms` for one.
bool WaitConsoleKey(uint32_t ms);
// Takes the key press that is waiting: its character, or -1 when it cannot be read.
int TakeConsoleKey();
// Gives the console the mode it had before OpenConsoleKeys.
void CloseConsoleKeys();

// --- Threads (threads.cpp) ---

// A one-way signal: raised once, never lowered. A thread's stop request and its end are two.
struct Signal;
// A new signal, not raised; null when the system has none to give.
Signal* NewSignal();
void FreeSignal(Signal* signal);
void RaiseSignal(Signal* signal);
// Waits up to `ms` for the signal: true when it is (or already was) raised.
bool WaitSignal(Signal* signal, uint32_t ms);
// Waits `ms` without a signal to end it early: the calling thread is not one of the layer's.
void Pause(uint32_t ms);

// A thread of the system.
using NativeThread = std::intptr_t;
// Starts `run(argument)` on a new thread with the default stack: 0 or the error number.
int StartThread(void (*run)(void*), void* argument, NativeThread* thread);
bool IsCurrentThread(NativeThread thread);
// Waits for a thread whose `run` has returned (or is about to) to be gone, and frees it.
void JoinThread(NativeThread thread);
// Lets the thread run on without its handle; the system frees it when it ends.
void ReleaseThread(NativeThread thread);

}  // namespace os
}  // namespace kernel

// ---------------------------------------------------------------------------------------------
// Named objects (objects.cpp above these; objects_posix.cpp and objects_win32.cpp below)

namespace kernel {
namespace os {

// The system's side of one handle of a named mutex or event. What it holds is the backend's: a
// descriptor of the object's file with its locks on Linux, a system handle on Windows.
struct NamedObject;

// A name the layer accepted, as given and without its namespace prefix ("Global\", "Local\"),
// which names the same object on a host without sessions.
struct ObjectName {
    const char* full;
    std::string_view bare;
};

}  // namespace os

// The one name rule of named objects and shared views (objects.cpp): true when `name` may name
// one, with the name as the primitives take it in *accepted.
bool AcceptName(const char* name, os::ObjectName* accepted);

namespace os {

// What a create call found under the name.
enum class Found { kNew, kExisting, kForeign };

// Creates the mutex `name`, owned through the new handle when `owned`, or opens the live mutex
// of that name (not owned): *found tells which. kForeign, with EACCES: an object of that name
// whose owner is not trusted; nothing is opened, and the backend has told the administrator why.
int CreateMutexObject(const ObjectName& name, bool owned, NamedObject** object, Found* found);
// The same for an event that starts manual- or auto-reset and set or not; a live one is handed
// over as it is.
int CreateEventObject(const ObjectName& name, bool manualReset, bool signalled,
                      NamedObject** object, Found* found);
// Opens the live object of that kind: ENOENT when there is none.
int OpenObject(const ObjectName& name, Object::Kind kind, NamedObject** object);
// Ends the handle: its hold on the object, and every ownership of a mutex taken through it.
void CloseObject(NamedObject* object);

// Sets an event's state; every waiter and every other process sees it.
int SetEventState(NamedObject* event, bool signalled);
// Waits up to `timeoutMs` for the object: kWaitSignalled, kWaitTimeout or kWaitFailed. A stop
// request of the calling thread ends the wait as a time-out. A mutex found free is owned
// through this handle, an auto-reset event found set is reset, each in the same step.
uint32_t WaitObject(NamedObject* object, uint32_t timeoutMs);
// An event's state as it stands, changed by nothing (an auto-reset event found set stays set):
// kWaitSignalled, kWaitTimeout or kWaitFailed.
uint32_t PeekEventState(NamedObject* event);
// Gives up one ownership of a mutex taken through this handle: EPERM when it holds none.
int ReleaseOwnership(NamedObject* mutex);

// A look at the object by name that neither holds nor changes it.
ProbeResult ProbeObject(const ObjectName& name, Object::Kind kind);
// Why the object must not be trusted, or empty when it may (OwnerProblem); `object` is null for
// a handle of no named object.
std::string ObjectOwnerProblem(NamedObject* object);
// The folder the objects are looked up in, as for opening; empty where there is none.
std::string ObjectFolder();
// Makes the platform's stop signals reset the live event `name`, through a handle kept for the
// rest of the process.
int InstallStopHandler(const ObjectName& name);
// The user that owns the objects where the service's would be when `name` is not found there
// because of that user (ObjectOwnerElsewhere); empty otherwise.
std::string ObjectOwnerElsewhere(const ObjectName& name);
// The calling process's id, as the system's tools show it.
uint32_t CurrentProcessId();

// --- Shared views (views.cpp above these; views_posix.cpp and views_win32.cpp below) ---

// A mapped shared view: its address, its usable size, and what the system needs to end it.
struct MappedView {
    void* address = nullptr;
    std::size_t size = 0;
    std::intptr_t native = 0;
};

// Creates the view `name` of `size` bytes (not 0), all zero, in place of one of an ended run;
// opens an existing one for reading. The name is one AcceptName took: the objects' rule.
int CreateView(const ObjectName& name, std::size_t size, MappedView* view);
int OpenView(const ObjectName& name, MappedView* view);
void CloseView(const MappedView& view);

}  // namespace os
}  // namespace kernel
