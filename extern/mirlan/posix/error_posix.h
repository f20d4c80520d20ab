// The POSIX backend's side of the error state (extern/mirlan/error.h): errno as a code.
#pragma once

#include "extern/mirlan/error.h"

namespace mirlan::detail {

// A value that is never 0 for a failed system call: errno, or EIO when errno says nothing.
int ErrnoCode();

}  // namespace mirlan::detail
