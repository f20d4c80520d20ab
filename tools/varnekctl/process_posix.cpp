// The process figures on Linux, from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/varnekctl/process.h"

namespace varnekctl {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// The boot time, seconds since 1970: the base of a process's start in clock ticks.
bool BootTime(double* seconds) {
    std::istringstream stat(ReadAll("/proc/stat"));
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) == 0) {
            *seconds = std::strtod(line.c_str() + 6, nullptr);
            return true;
        }
    }
    return false;
}

}  // namespace

const SeriesName kOpenSeries = {"process_open_fds", "Number of open file descriptors."};

bool ReadProcessFigures(uint64_t pid, ProcessFigures* out) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = ReadAll(base + "/stat");
    // The command name in parentheses may hold blanks and parentheses itself: the fields that
    // follow start after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is the state, the stat file's third field
    for (std::string field; rest >> field;)
        fields.push_back(field);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (fields.size() > 19 && ticks > 0) {
        out->cpuSeconds =
            (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
            ticks;
        out->cpuKnown = true;
        double boot = 0;
        if (BootTime(&boot)) {
            out->startTime = boot + std::strtod(fields[19].c_str(), nullptr) / ticks;
            out->startKnown = true;
        }
    }
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(ReadAll(base + "/statm").c_str(), "%llu %llu", &size, &resident) == 2) {
        out->residentBytes = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        out->residentKnown = true;
    }
    if (DIR* fds = opendir((base + "/fd").c_str())) {
        uint64_t n = 0;
        while (const dirent* entry = readdir(fds)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ++n;
        }
        closedir(fds);
        out->open = n;
        out->openKnown = true;
    }
    return true;
}

}  // namespace varnekctl
