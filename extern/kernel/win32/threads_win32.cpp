// The threads' primitives: a signal is an unnamed manual-reset event, so that the layer's
// waits on system objects can end on a stop request too; a thread is started with
// _beginthreadex rather than CreateThread, so that the C runtime sets up its per-thread state.
#include <process.h>

#include <cerrno>
#include <new>

#include "extern/kernel/os.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace os {

struct Signal {
    HANDLE event;
};

Signal* NewSignal() {
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return nullptr;
    auto* signal = new (std::nothrow) Signal{event};
    if (signal == nullptr)
        ::CloseHandle(event);
    return signal;
}

void FreeSignal(Signal* signal) {
    ::CloseHandle(signal->event);
    delete signal;
}

void RaiseSignal(Signal* signal) {
    ::SetEvent(signal->event);
}

bool WaitSignal(Signal* signal, uint32_t ms) {
    return ::WaitForSingleObject(signal->event, ms) == WAIT_OBJECT_0;
}

void Pause(uint32_t ms) {
    ::Sleep(ms);
}

namespace {

struct Start {
    void (*run)(void*);
    void* argument;
};

unsigned __stdcall RunStart(void* start) {
    Start what = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    what.run(what.argument);
    return 0;
}

struct Thread {
    HANDLE handle;
    DWORD id;
};

Thread* AsThread(NativeThread thread) {
    return reinterpret_cast<Thread*>(thread);
}

}  // namespace

int StartThread(void (*run)(void*), void* argument, NativeThread* thread) {
    auto* start = new (std::nothrow) Start{run, argument};
    auto* native = new (std::nothrow) Thread{nullptr, 0};
    if (start == nullptr || native == nullptr) {
        delete start;
        delete native;
        return ENOMEM;
    }
    unsigned id = 0;
    // Stack size 0 is the executable's default.
    uintptr_t handle = _beginthreadex(nullptr, 0, RunStart, start, 0, &id);
    if (handle == 0) {
        int error = errno != 0 ? errno : EAGAIN;
        delete start;
        delete native;
        return error;
    }
    native->handle = reinterpret_cast<HANDLE>(handle);
    native->id = id;
    *thread = reinterpret_cast<NativeThread>(native);
    return 0;
}

bool IsCurrentThread(NativeThread thread) {
    return AsThread(thread)->id == ::GetCurrentThreadId();
}

void JoinThread(NativeThread thread) {
    Thread* t = AsThread(thread);
    ::WaitForSingleObject(t->handle, INFINITE);
    ::CloseHandle(t->handle);
    delete t;
}

void ReleaseThread(NativeThread thread) {
    Thread* t = AsThread(thread);
    ::CloseHandle(t->handle);
    delete t;
}

}  // namespace os

namespace win32 {
HANDLE CurrentStopEvent() {
    os::Signal* stop = CurrentStopSignal();
    return stop != nullptr ? stop->event : nullptr;
}
}  // namespace win32

}  // namespace kernel
