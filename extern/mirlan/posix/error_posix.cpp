#include "extern/mirlan/posix/error_posix.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "extern/mirlan/os.h"
#include "extern/mirlan/system_errors.h"

namespace mirlan::detail {

const int kUnnamedSystemError = EIO;

int ErrnoCode() {
    return errno != 0 ? errno : EIO;
}

// The table's words are the C library's own for these numbers (the test compares them).
const CodeText kKnownSystemErrors[] = {MIRLAN_SYSTEM_ERRORS(MIRLAN_POSIX_COLUMN)};
const size_t kKnownSystemErrorCount = std::size(kKnownSystemErrors);

const char* UnknownSystemErrorText(int err, char* buf, size_t size) {
    // The GNU strerror_r returns the text (maybe not in buf); thread-safe, unlike strerror.
    return strerror_r(err, buf, size);
}

}  // namespace mirlan::detail

namespace mirlan::os {

const Codes kCodes = {MIRLAN_NAMED_CODES(MIRLAN_POSIX_CODE)};

}  // namespace mirlan::os
