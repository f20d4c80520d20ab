// Internals shared by the POSIX backend's files: the handle base type, the table of live
// handles, and the runtime folder of the named objects. Not for use outside extern/kernel/posix.
#pragma once

#include <cerrno>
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

namespace posix {

// The table of live handles: a closed or never issued pointer is refused rather than used.
// Register after construction; Unregister returns false when the handle was not live.
void RegisterHandle(Object* object);
bool UnregisterHandle(Object* object);
bool IsLiveHandle(Object* object, Object::Kind kind);

// WaitForObject on a thread handle: signalled once the thread has ended.
uint32_t WaitForThread(Object* handle, uint32_t timeoutMs);

// Retries a system call that failed with EINTR.
template <typename F>
auto RetryEintr(F call) {
    for (;;) {
        auto r = call();
        if (!(r == -1 && errno == EINTR))
            return r;
    }
}

}  // namespace posix
}  // namespace kernel
