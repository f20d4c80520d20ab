// LocalNow and the test offset of the clock.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace {

std::atomic<long long> g_offsetSeconds{0};

// The offset that a test hands to a child process: a decimal number of seconds (sign allowed,
// blanks and a line end around it ignored) in the file named by VARNEK_CLOCK_OFFSET_FILE.
// Read at every call, so a test can move a running child's clock; opened with every sharing
// right so that the test can rewrite or replace it meanwhile. A missing or unreadable file
// means no offset.
long long OffsetFromFile() {
    const char* path = std::getenv("VARNEK_CLOCK_OFFSET_FILE");
    if (path == nullptr || *path == '\0')
        return 0;
    HANDLE file =
        ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    char text[64] = {};
    DWORD n = 0;
    BOOL ok = ::ReadFile(file, text, sizeof text - 1, &n, nullptr);
    ::CloseHandle(file);
    if (!ok || n == 0)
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
    std::tm local{};
    localtime_s(&local, &now);  // the C runtime's thread-safe form
    return local;
}

void SetClockOffsetForTesting(long long seconds) {
    g_offsetSeconds.store(seconds);
}

}  // namespace kernel
