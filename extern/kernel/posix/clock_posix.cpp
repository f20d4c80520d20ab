// The clock's primitives.
#include <fcntl.h>
#include <unistd.h>

#include "extern/kernel/os.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
namespace os {

long ReadFileStart(const char* path, char* buffer, size_t size) {
    int fd = posix::RetryEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0)
        return -1;
    ssize_t n = posix::RetryEintr([&] { return read(fd, buffer, size); });
    close(fd);
    return static_cast<long>(n);
}

std::tm LocalTime(std::time_t at) {
    std::tm local{};
    localtime_r(&at, &local);
    return local;
}

}  // namespace os
}  // namespace kernel
