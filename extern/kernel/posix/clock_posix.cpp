// LocalNow and the test offset of the clock.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
namespace {

std::atomic<long long> g_offsetSeconds{0};

// The offset that a test hands to a child process: a decimal number of seconds (sign allowed,
// blanks and a line feed around it ignored) in the file named by VARNEK_CLOCK_OFFSET_FILE.
// Read at every call, so a test can move a running child's clock. A missing or unreadable
// file means no offset.
long long OffsetFromFile() {
    const char* path = std::getenv("VARNEK_CLOCK_OFFSET_FILE");
    if (path == nullptr || *path == '\0')
        return 0;
    int fd = posix::RetryEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0)
        return 0;
    char text[64] = {};
    ssize_t n = posix::RetryEintr([&] { return read(fd, text, sizeof text - 1); });
    close(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || errno != 0)
        return 0;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')
        ++end;
    return *end == '\0' ? value : 0;
}

}  // namespace

std::tm LocalNow() {
    time_t now = time(nullptr) + static_cast<time_t>(g_offsetSeconds.load() + OffsetFromFile());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void SetClockOffsetForTesting(long long seconds) {
    g_offsetSeconds.store(seconds);
}

}  // namespace kernel
