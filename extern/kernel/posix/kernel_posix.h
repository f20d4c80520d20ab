// Internals shared by the POSIX backend's files. Not for use outside extern/kernel/posix.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {

namespace posix {

// An object file must be a plain file of this user, root included: nobody else can plant an
// object (or a view) that the service would take for its own. False with errno EPERM when it
// is not; its size in *size when asked for.
bool TrustedFile(int fd, size_t* size = nullptr);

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
