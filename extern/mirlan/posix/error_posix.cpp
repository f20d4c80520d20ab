#include "extern/mirlan/posix/error_posix.h"

#include <cerrno>
#include <cstring>

namespace mirlan::detail {

const int kUnnamedSystemError = EIO;

const char* SystemErrorText(int err, char* buf, size_t size) {
    // The GNU strerror_r returns the text (maybe not in buf); thread-safe, unlike strerror.
    return strerror_r(err, buf, size);
}

int ErrnoCode() {
    return errno != 0 ? errno : EIO;
}

}  // namespace mirlan::detail
