// The clock's primitives.
#include "extern/kernel/os.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace os {

// Opened with every sharing right, so that the writer can rewrite or replace the file meanwhile.
long ReadFileStart(const char* path, char* buffer, size_t size) {
    HANDLE file =
        ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    DWORD n = 0;
    BOOL ok = ::ReadFile(file, buffer, static_cast<DWORD>(size), &n, nullptr);
    ::CloseHandle(file);
    return ok ? static_cast<long>(n) : -1;
}

std::tm LocalTime(std::time_t at) {
    std::tm local{};
    localtime_s(&local, &at);  // the C runtime's thread-safe form
    return local;
}

}  // namespace os
}  // namespace kernel
