// LoadTerminalTable on any file contents: it loads without a crash or an overrun, never more
// than the table holds, and every entry's ip ends within its 16 characters with zeros behind.
// SplitTerminalFile (what varnekctl shows) is held to it on the same bytes: the lines it marks
// loaded are the table's entries in order, ip and flag alike, and every line is numbered in turn.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "extern/mirlan/mirlan.h"
#include "terminals/registry.h"
#include "terminals/terminal_file.h"

namespace {

std::string g_path;

void RemoveFiles() {
    std::remove(g_path.c_str());
    std::remove((g_path + ".log").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The file is rewritten for every input; a folder in memory keeps that from waiting on a
    // disk (truncating a file on disk costs milliseconds).
    std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    name += "/fuzz_terminal_file.XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        std::abort();
    close(fd);
    g_path = name;
    std::atexit(RemoveFiles);
    // Level 0: the table-full entry is not written, so the log stays empty.
    CLogInit((g_path + ".log").c_str(), 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(g_path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    ResetTerminalTableForTesting();
    if (LoadTerminalTable(g_path.c_str()) != 1)
        __builtin_trap();

    const int count = g_terminalTable.count.load();
    if (count < 0 || count > kTerminalCapacity)
        __builtin_trap();
    for (int i = 0; i < count; ++i) {
        const char* ip = g_terminalTable.entries[i].ip;
        const size_t length = strnlen(ip, sizeof g_terminalTable.entries[i].ip);
        if (length > 15)
            __builtin_trap();
        for (size_t k = length; k < 16; ++k) {
            if (ip[k] != '\0')
                __builtin_trap();
        }
        if (LoadDownloadFlag(g_terminalTable.entries[i]) == '\0')
            __builtin_trap();
    }
    for (int i = count; i < kTerminalCapacity; ++i) {
        if (g_terminalTable.entries[i].ip[0] != '\0')
            __builtin_trap();
    }

    const std::vector<TerminalFileLine> lines =
        SplitTerminalFile(std::string_view(reinterpret_cast<const char*>(data), size));
    int loaded = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const TerminalFileLine& line = lines[i];
        if (line.number != static_cast<int>(i) + 1 || line.text.empty() || line.text.size() > 256)
            __builtin_trap();
        if (!line.loaded)
            continue;
        if (loaded >= count)
            __builtin_trap();
        const TerminalEntry& entry = g_terminalTable.entries[loaded];
        if (std::memcmp(line.entry.ip, entry.ip, sizeof entry.ip) != 0 ||
            line.entry.downloadFlag != entry.downloadFlag)
            __builtin_trap();
        ++loaded;
    }
    if (loaded != count)
        __builtin_trap();
    return 0;
}
