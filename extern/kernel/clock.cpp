// LocalNow and the test offset of the clock.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {
namespace {

std::atomic<long long> g_offsetSeconds{0};

// The offset that a test hands to a child process: a decimal number of seconds (sign allowed,
// blanks and a line end around it ignored) in the file named by VARNEK_CLOCK_OFFSET_FILE.
// Read at every call, so a test can move a running child's clock. A missing or unreadable
// file means no offset.
long long OffsetFromFile() {
    const char* path = std::getenv("VARNEK_CLOCK_OFFSET_FILE");
    if (path == nullptr || *path == '\0')
        return 0;
    char text[64] = {};
    if (os::ReadFileStart(path, text, sizeof text - 1) <= 0)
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
    std::time_t now =
        std::time(nullptr) + static_cast<std::time_t>(g_offsetSeconds.load() + OffsetFromFile());
    return os::LocalTime(now);
}

void SetClockOffsetForTesting(long long seconds) {
    g_offsetSeconds.store(seconds);
}

}  // namespace kernel
