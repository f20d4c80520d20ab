#include "extern/faults/faults.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace faults {
namespace {

struct Armed {
    int times;  // -1: forever
    int value;
};

std::mutex g_mutex;
std::map<std::string, Armed> g_armed;
bool g_envRead = false;

// "a*2,b=3,c" -> entries; malformed pieces are ignored rather than failing the test binary.
void ReadEnvironmentLocked() {
    g_envRead = true;
    const char* armedList = std::getenv("VARNEK_FAULTS");
    if (armedList == nullptr)
        return;
    std::string all(armedList);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string piece = all.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        // "name", then "*N" and "=V" in either order.
        Armed armed{-1, 0};
        size_t nameEnd = piece.find_first_of("*=");
        for (size_t at = nameEnd; at != std::string::npos;) {
            size_t next = piece.find_first_of("*=", at + 1);
            int number = std::atoi(piece.substr(at + 1, next - at - 1).c_str());
            (piece[at] == '*' ? armed.times : armed.value) = number;
            at = next;
        }
        if (nameEnd != std::string::npos)
            piece.erase(nameEnd);
        if (!piece.empty() && armed.times != 0)
            g_armed[piece] = armed;
    }
}

}  // namespace

bool Hit(const char* point, int* value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_envRead)
        ReadEnvironmentLocked();
    auto it = g_armed.find(point);
    if (it == g_armed.end())
        return false;
    if (value != nullptr)
        *value = it->second.value;
    if (it->second.times > 0 && --it->second.times == 0)
        g_armed.erase(it);
    return true;
}

void Arm(const char* point, int times, int value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_envRead)
        ReadEnvironmentLocked();
    if (times == 0) {
        g_armed.erase(point);
        return;
    }
    g_armed[point] = Armed{times, value};
}

void DisarmAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_envRead = true;
    g_armed.clear();
}

}  // namespace faults
