// Threads with an exit code, a cooperative forced end, and Sleep as a cancellation point.
//
// TerminateThread never kills a thread where it stands (that would leave the C runtime's heap
// lock, the log's lock or the terminal library's lock held, and the shut-down after it would
// block on them). It raises the thread's stop signal and waits, bounded, for the thread's end.
// Every Sleep, every wait of the terminal library and every check of ThreadStopRequested()
// returns at once once the request is raised, and none of them holds a lock while it waits, so
// the thread reaches its entry's end within the time of the longest stretch of work between
// two such points (milliseconds for the maintenance thread).
#include <atomic>
#include <memory>
#include <mutex>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {
namespace {

// Longest wait of TerminateThread for the thread to reach a cancellation point and return.
// A thread that needs longer is doing work that checks no stop request; it is left running
// (TerminateThread answers false) rather than blocking the service's shut-down for good.
constexpr uint32_t kTerminateBoundMs = 3000;

// The exit code of a thread whose entry ended with an exception (which the service's code
// never throws; it must not end the process from a worker).
constexpr uint32_t kExitCodeException = 1;

// State shared by the thread itself and its handle; lives as long as either.
struct ThreadShared {
    ThreadShared() : stop(os::NewSignal()), ended(os::NewSignal()) {}
    ~ThreadShared() {
        if (stop != nullptr)
            os::FreeSignal(stop);
        if (ended != nullptr)
            os::FreeSignal(ended);
    }
    ThreadShared(const ThreadShared&) = delete;
    ThreadShared& operator=(const ThreadShared&) = delete;

    os::Signal* const stop;   // raised once by TerminateThread
    os::Signal* const ended;  // raised once the entry has returned and exitCode is final
    void (*entry)() = nullptr;
    std::mutex mutex;
    bool finished = false;              // guarded by mutex: the entry has returned
    bool terminated = false;            // guarded by mutex: TerminateThread set terminateCode
    uint32_t terminateCode = 0;         // guarded by mutex
    std::atomic<bool> stopFlag{false};  // the lock-free check of ThreadStopRequested
    std::atomic<uint32_t> exitCode{kStillActive};
};

// The shared state of the calling thread when the layer started it; null for other threads.
thread_local ThreadShared* t_self = nullptr;

struct ThreadObject : Object {
    ThreadObject() : Object(Kind::kThread) {}
    // Closing the handle of a running thread does not touch it: it runs on without it, its
    // state alive through its own reference. A thread whose entry has returned is only leaving
    // the system's thread, so the close waits for that: a closed, ended thread is gone, and a
    // process that ends right after never ends it halfway through its exit.
    ~ThreadObject() override {
        if (!started || joined)
            return;
        if (os::WaitSignal(shared->ended, 0))
            os::JoinThread(native);
        else
            os::ReleaseThread(native);
    }

    std::shared_ptr<ThreadShared> shared = std::make_shared<ThreadShared>();
    os::NativeThread native = 0;
    bool started = false;
    bool joined = false;  // by TerminateThread, which the owner of the handle calls alone
};

// The thread's own reference to its state, handed over through the system's start call.
void RunThread(void* argument) {
    std::shared_ptr<ThreadShared> shared(
        std::move(*static_cast<std::shared_ptr<ThreadShared>*>(argument)));
    delete static_cast<std::shared_ptr<ThreadShared>*>(argument);
    t_self = shared.get();
    bool threw = false;
    try {
        shared->entry();
    } catch (...) {
        threw = true;
    }
    t_self = nullptr;
    // Deciding the exit code under the lock settles the race with a TerminateThread that comes
    // just as the entry returns.
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
    shared->exitCode.store(shared->terminated ? shared->terminateCode
                                              : (threw ? kExitCodeException : 0u));
    os::RaiseSignal(shared->ended);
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
    auto* object = new ThreadObject();
    if (object->shared->stop == nullptr || object->shared->ended == nullptr) {
        delete object;
        return nullptr;
    }
    object->shared->entry = entry;
    auto* reference = new std::shared_ptr<ThreadShared>(object->shared);
    if (os::StartThread(RunThread, reference, &object->native) != 0) {
        delete reference;
        delete object;
        return nullptr;
    }
    object->started = true;
    RegisterHandle(object);
    return object;
}

bool GetThreadExitCode(Handle thread, uint32_t* exitCode) {
    ThreadObject* object = AsThread(thread);
    if (object == nullptr || exitCode == nullptr)
        return false;
    *exitCode = object->shared->exitCode.load();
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
        os::RaiseSignal(shared.stop);
    }
    if (os::IsCurrentThread(object->native))
        return true;  // ends on return
    if (!os::WaitSignal(shared.ended, kTerminateBoundMs))
        return false;
    if (!object->joined) {
        os::JoinThread(object->native);
        object->joined = true;
    }
    return true;
}

bool ThreadStopRequested() {
    return t_self != nullptr && t_self->stopFlag.load();
}

void Sleep(uint32_t ms) {
    ThreadShared* self = t_self;
    if (self == nullptr) {
        os::Pause(ms);
        return;
    }
    os::WaitSignal(self->stop, ms);
}

uint32_t WaitForThread(Object* thread, uint32_t timeoutMs) {
    ThreadObject* object = AsThread(thread);
    if (object == nullptr)
        return kWaitFailed;
    return os::WaitSignal(object->shared->ended, timeoutMs) ? kWaitSignalled : kWaitTimeout;
}

os::Signal* CurrentStopSignal() {
    return t_self != nullptr ? t_self->stop : nullptr;
}

}  // namespace kernel
