// NormalizeIPString on any text in a buffer of at least 16 bytes: the result is always
// "%.3u.%.3u.%.3u.%.3u" (15 characters and a zero), and no byte behind the 16th changes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "terminals/registry.h"

namespace {

bool IsNormalised(const char* ip) {
    for (int i = 0; i < 15; ++i) {
        const bool dot = i % 4 == 3;
        if (dot ? ip[i] != '.' : (ip[i] < '0' || ip[i] > '9'))
            return false;
        // Each number is below 256.
        if (i % 4 == 0 &&
            (ip[i] > '2' ||
             (ip[i] == '2' && (ip[i + 1] > '5' || (ip[i + 1] == '5' && ip[i + 2] > '5')))))
            return false;
    }
    return ip[15] == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly as large as the text needs, and never below 16: a write or read past it is a heap
    // overflow that AddressSanitizer reports.
    const size_t bufferSize = std::max<size_t>(size + 1, 16);
    auto buffer = std::make_unique<char[]>(bufferSize);
    std::memset(buffer.get(), 0, bufferSize);
    std::memcpy(buffer.get(), data, size);
    auto before = std::make_unique<char[]>(bufferSize);
    std::memcpy(before.get(), buffer.get(), bufferSize);

    NormalizeIPString(buffer.get());

    if (!IsNormalised(buffer.get()))
        __builtin_trap();
    if (std::memcmp(buffer.get() + 16, before.get() + 16, bufferSize - 16) != 0)
        __builtin_trap();
    return 0;
}
