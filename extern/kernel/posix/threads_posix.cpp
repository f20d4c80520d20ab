// The threads' primitives: a signal is a flag under a mutex with a condition variable, a
// thread is a std::thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "extern/kernel/os.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
namespace os {

struct Signal {
    std::mutex mutex;
    std::condition_variable raised;
    bool up = false;  // guarded by mutex
};

Signal* NewSignal() {
    return new (std::nothrow) Signal();
}

void FreeSignal(Signal* signal) {
    delete signal;
}

void RaiseSignal(Signal* signal) {
    std::lock_guard<std::mutex> lock(signal->mutex);
    signal->up = true;
    signal->raised.notify_all();
}

bool WaitSignal(Signal* signal, uint32_t ms) {
    std::unique_lock<std::mutex> lock(signal->mutex);
    return signal->raised.wait_for(lock, std::chrono::milliseconds(ms), [&] { return signal->up; });
}

void Pause(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {
std::thread* AsThread(NativeThread thread) {
    return reinterpret_cast<std::thread*>(thread);
}
}  // namespace

int StartThread(void (*run)(void*), void* argument, NativeThread* thread) {
    try {
        *thread = reinterpret_cast<NativeThread>(new std::thread(run, argument));
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

bool IsCurrentThread(NativeThread thread) {
    return AsThread(thread)->get_id() == std::this_thread::get_id();
}

void JoinThread(NativeThread thread) {
    std::thread* t = AsThread(thread);
    t->join();
    delete t;
}

void ReleaseThread(NativeThread thread) {
    std::thread* t = AsThread(thread);
    t->detach();
    delete t;
}

}  // namespace os
}  // namespace kernel
