// Threads with an exit code, a cooperative forced end, and Sleep as a cancellation point.
//
// TerminateThread never kills a thread where it stands (that would leave the log's or the
// terminal library's locks held, and the shut-down after it would block on them). It asks the
// thread to stop, wakes it from Sleep, and joins it. Every Sleep, every wait of the terminal
// library and every check of ThreadStopRequested() returns at once once the request is set,
// and none of them holds a lock while it waits, so the thread reaches its entry's end within
// the time of the longest stretch of work between two such points (milliseconds for the
// maintenance thread). The join is bounded by kTerminateBoundMs all the same.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "extern/faults/faults.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
namespace {

// Longest wait of TerminateThread for the thread to reach a cancellation point and return.
// A thread that needs longer is doing work that checks no stop request; it is left running
// (TerminateThread answers false) rather than blocking the service's shut-down for good.
constexpr auto kTerminateBound = std::chrono::milliseconds(3000);

// The exit code of a thread whose entry ended with an exception (which the service's code
// never throws; it must not end the process from a worker).
constexpr uint32_t kExitCodeException = 1;

// State shared by the thread itself and its handle; lives as long as either.
struct ThreadShared {
    std::mutex mutex;
    std::condition_variable changed;    // a stop request or the thread's end
    bool stopRequested = false;         // guarded by mutex
    bool finished = false;              // guarded by mutex
    bool terminated = false;            // guarded by mutex: TerminateThread set terminateCode
    uint32_t terminateCode = 0;         // guarded by mutex
    std::atomic<bool> stopFlag{false};  // mirrors stopRequested for the lock-free check
    std::atomic<uint32_t> exitCode{kStillActive};
};

// The shared state of the calling thread when the layer started it; null for other threads.
thread_local ThreadShared* t_self = nullptr;

struct ThreadObject : Object {
    ThreadObject() : Object(Kind::kThread) {}
    ~ThreadObject() override {
        if (!thread.joinable())
            return;
        bool finished;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            finished = shared->finished;
        }
        // A thread that still runs keeps running without its handle; its state stays alive
        // through its own reference.
        if (finished && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else {
            thread.detach();
        }
    }

    std::shared_ptr<ThreadShared> shared = std::make_shared<ThreadShared>();
    std::thread thread;  // joined or detached by TerminateThread or the destructor
};

void RunThread(std::shared_ptr<ThreadShared> shared, void (*entry)()) {
    t_self = shared.get();
    bool threw = false;
    try {
        entry();
    } catch (...) {
        threw = true;
    }
    t_self = nullptr;
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
    shared->exitCode.store(shared->terminated ? shared->terminateCode
                                              : (threw ? kExitCodeException : 0u));
    shared->changed.notify_all();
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
    try {
        object->thread = std::thread(RunThread, object->shared, entry);
    } catch (const std::system_error&) {
        delete object;
        return nullptr;
    }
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
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (shared.finished)
        return true;  // already ended: its exit code stays
    shared.terminated = true;
    shared.terminateCode = exitCode;
    shared.stopRequested = true;
    shared.stopFlag.store(true);
    shared.changed.notify_all();
    if (object->thread.get_id() == std::this_thread::get_id())
        return true;  // ends on return
    if (!shared.changed.wait_for(lock, kTerminateBound, [&] { return shared.finished; })) {
        return false;
    }
    lock.unlock();
    if (object->thread.joinable())
        object->thread.join();
    return true;
}

bool ThreadStopRequested() {
    return t_self != nullptr && t_self->stopFlag.load();
}

void Sleep(uint32_t ms) {
    ThreadShared* self = t_self;
    if (self == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    std::unique_lock<std::mutex> lock(self->mutex);
    self->changed.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return self->stopRequested; });
}

namespace posix {
uint32_t WaitForThread(Object* handle, uint32_t timeoutMs) {
    ThreadObject* object = AsThread(handle);
    if (object == nullptr)
        return kWaitFailed;
    ThreadShared& shared = *object->shared;
    std::unique_lock<std::mutex> lock(shared.mutex);
    bool ended = shared.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return shared.finished; });
    return ended ? kWaitSignalled : kWaitTimeout;
}
}  // namespace posix

}  // namespace kernel
