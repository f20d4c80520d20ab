// SplitTerminalFile on any file contents, held to LoadTerminalTable on the same bytes: the
// lines marked loaded are the table's entries in order, ip and flag alike, and every line is
// numbered in turn.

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
    // A folder in memory: the file is rewritten for every input.
    std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    name += "/fuzz_terminal_lines.XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        std::abort();
    close(fd);
    g_path = name;
    std::atexit(RemoveFiles);
    // Level 0: the table-full entry is not written.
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
        std::abort();

    const std::vector<TerminalFileLine> lines =
        SplitTerminalFile(std::string_view(reinterpret_cast<const char*>(data), size));
    int loaded = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const TerminalFileLine& line = lines[i];
        if (line.number != static_cast<int>(i) + 1 || line.text.empty() || line.text.size() > 256)
            __builtin_trap();
        if (!line.loaded)
            continue;
        if (loaded >= g_terminalTable.count.load())
            __builtin_trap();
        const TerminalEntry& entry = g_terminalTable.entries[loaded];
        if (std::memcmp(line.entry.ip, entry.ip, sizeof entry.ip) != 0 ||
            line.entry.downloadFlag != entry.downloadFlag)
            __builtin_trap();
        ++loaded;
    }
    if (loaded != g_terminalTable.count.load())
        __builtin_trap();
    return 0;
}
