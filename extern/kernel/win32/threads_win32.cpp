// Threads with an exit code, a cooperative forced end, and Sleep as a cancellation point.
//
// TerminateThread here is the layer's stop request, never the system call of that name: a
// thread killed where it stands could leave the C runtime's heap lock, the log's lock or the
// terminal library's lock held, and the shut-down after it would block on them. Each thread
// this layer starts has a manual-reset stop event of its own; TerminateThread sets it and
// waits (bounded) for the thread's handle. Sleep is a wait on that event, so it returns at
// once when the request comes; the terminal library's waits and the service's checks of
// ThreadStopRequested() are the other cancellation points, and none of them holds a lock.
#include <process.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "extern/faults/faults.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace {

// Longest wait of TerminateThread for the thread to reach a cancellation point and return.
// A thread that needs longer is doing work that checks no stop request; it is left running
// (TerminateThread answers false) rather than blocking the service's shut-down for good.
constexpr DWORD kTerminateBoundMs = 3000;

// The exit code of a thread whose entry ended with an exception (which the service's code
// never throws; it must not end the process from a worker).
constexpr uint32_t kExitCodeException = 1;

// State shared by the thread itself and its handle; lives as long as either.
struct ThreadShared {
    ThreadShared() : stopEvent(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~ThreadShared() {
        if (stopEvent != nullptr)
            ::CloseHandle(stopEvent);
    }
    ThreadShared(const ThreadShared&) = delete;
    ThreadShared& operator=(const ThreadShared&) = delete;

    const HANDLE stopEvent;  // unnamed, manual reset: set once by TerminateThread
    std::mutex mutex;
    bool finished = false;              // guarded by mutex: the entry has returned
    bool terminated = false;            // guarded by mutex: TerminateThread set terminateCode
    uint32_t terminateCode = 0;         // guarded by mutex
    std::atomic<bool> stopFlag{false};  // the lock-free check of ThreadStopRequested
};

// The shared state of the calling thread when the layer started it; null for other threads.
thread_local ThreadShared* t_self = nullptr;

struct ThreadObject : NativeObject {
    ThreadObject(HANDLE thread, DWORD threadId, std::shared_ptr<ThreadShared> s)
        : NativeObject(Kind::kThread, thread), id(threadId), shared(std::move(s)) {}
    // Closing the system handle does not touch the thread: it runs on without its handle.
    const DWORD id;
    const std::shared_ptr<ThreadShared> shared;
};

struct StartArgs {
    std::shared_ptr<ThreadShared> shared;
    void (*entry)();
};

unsigned __stdcall RunThread(void* argument) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(argument));
    ThreadShared& shared = *args->shared;
    t_self = &shared;
    bool threw = false;
    try {
        args->entry();
    } catch (...) {
        threw = true;
    }
    t_self = nullptr;
    // The value returned is the thread's exit code as the system reports it. Deciding it under
    // the lock settles the race with a TerminateThread that comes just as the entry returns.
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.finished = true;
    return shared.terminated ? shared.terminateCode : (threw ? kExitCodeException : 0u);
}

ThreadObject* AsThread(Handle handle) {
    if (!IsLiveHandle(handle, Object::Kind::kThread))
        return nullptr;
    return static_cast<ThreadObject*>(handle);
}

}  // namespace

Handle StartThread(void (*entry)()) {
    if (entry == nullptr || VARNEK_FAULT("kernel.start_thread"))
        return nullptr;
    auto shared = std::make_shared<ThreadShared>();
    if (shared->stopEvent == nullptr)
        return nullptr;
    auto* args = new StartArgs{shared, entry};
    unsigned threadId = 0;
    // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread state for
    // the new thread. Stack size 0 is the executable's default.
    uintptr_t thread = _beginthreadex(nullptr, 0, RunThread, args, 0, &threadId);
    if (thread == 0) {
        delete args;
        return nullptr;
    }
    auto* object = new ThreadObject(reinterpret_cast<HANDLE>(thread), threadId, std::move(shared));
    RegisterHandle(object);
    return object;
}

bool GetThreadExitCode(Handle thread, uint32_t* exitCode) {
    ThreadObject* object = AsThread(thread);
    if (object == nullptr || exitCode == nullptr)
        return false;
    DWORD code = 0;
    if (!::GetExitCodeThread(object->handle, &code))
        return false;
    *exitCode = code;
    return true;
}

bool TerminateThread(Handle thread, uint32_t exitCode) {
    ThreadObject* object = AsThread(thread);
    if (object == nullptr)
        return false;
    ThreadShared& shared = *object->shared;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.finished)
            return true;  // already ended: its exit code stays
        shared.terminated = true;
        shared.terminateCode = exitCode;
        shared.stopFlag.store(true);
        ::SetEvent(shared.stopEvent);
    }
    if (object->id == ::GetCurrentThreadId())
        return true;  // ends on return
    return ::WaitForSingleObject(object->handle, kTerminateBoundMs) == WAIT_OBJECT_0;
}

bool ThreadStopRequested() {
    return t_self != nullptr && t_self->stopFlag.load();
}

void Sleep(uint32_t ms) {
    ThreadShared* self = t_self;
    if (self == nullptr) {
        ::Sleep(ms);
        return;
    }
    ::WaitForSingleObject(self->stopEvent, ms);
}

namespace win32 {
HANDLE CurrentStopEvent() {
    return t_self != nullptr ? t_self->stopEvent : nullptr;
}
}  // namespace win32

}  // namespace kernel
