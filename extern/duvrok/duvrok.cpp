// The terminal library's two calls and the environment they read, written once; below them
// the exchange over TCP and the reading of a download file (transfer.h). The
// wire protocol is in docs/duvrok.md.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/names.h"
#include "extern/duvrok/os.h"
#include "extern/duvrok/protocol.h"
#include "extern/duvrok/transfer.h"
#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"

namespace {

using duvrok_detail::CleanFileName;
using duvrok_detail::CleanWord;
using duvrok_detail::ParseTerminalIP;

// The terminals' service port, unless VARNEK_TERMINAL_PORT names another.
constexpr int kDefaultPort = 6665;
// Long enough for a terminal on a busy shop-floor network, short enough that a switched-off
// terminal does not hold up a maintenance pass over fifty terminals for long.
constexpr double kDefaultTimeoutSeconds = 5.0;
constexpr double kMaxTimeoutSeconds = 3600.0;

// The environment is read at every call, so that an operator's (or a test's) change takes
// effect at the next call without a restart.
bool ReadPort(int* port) {
    const char* text = std::getenv("VARNEK_TERMINAL_PORT");
    if (text == nullptr || *text == '\0') {
        *port = kDefaultPort;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > 65535)
        return false;
    *port = static_cast<int>(value);
    return true;
}

std::chrono::milliseconds ReadTimeout() {
    double seconds = kDefaultTimeoutSeconds;
    if (const char* text = std::getenv("VARNEK_TERMINAL_TIMEOUT"); text != nullptr && *text) {
        char* end = nullptr;
        double value = std::strtod(text, &end);
        // A value that is no number or out of range would leave a call unbounded or useless;
        // the default keeps every call bounded.
        if (*end == '\0' && std::isfinite(value) && value > 0 && value <= kMaxTimeoutSeconds) {
            seconds = value;
        }
    }
    long long ms = std::llround(seconds * 1000.0);
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

std::string DownloadDir() {
    const char* text = std::getenv("VARNEK_DOWNLOAD_DIR");
    return text != nullptr && *text ? text : duvrok_os::kDefaultDownloadDir;
}

}  // namespace

int DuvrokSetClock(const char* ip, const char* mode, const char* flag) {
    int armed = 0;
    if (VARNEK_FAULT_VALUE("duvrok.setclock", &armed))
        return armed;
    if (kernel::ThreadStopRequested())
        return kDuvrokStopped;

    uint32_t address = 0;
    int port = 0;
    if (!ParseTerminalIP(ip, &address) || !ReadPort(&port))
        return kDuvrokBadAddress;
    std::string modeWord, flagWord;
    if (!CleanWord(mode, &modeWord) || !CleanWord(flag, &flagWord))
        return kDuvrokBadArgument;

    std::string request;
    if (!duvrok_detail::ClockRequest(kernel::LocalNow(), modeWord, flagWord, &request)) {
        return kDuvrokBadArgument;
    }
    return duvrok_detail::Exchange(address, port, ReadTimeout(), request);
}

int DuvrokDownload(const char* ip, const char* srcName, const char* dstName, int flag) {
    int armed = 0;
    if (VARNEK_FAULT_VALUE("duvrok.download", &armed))
        return armed;
    if (kernel::ThreadStopRequested())
        return kDuvrokStopped;

    // The names are checked before anything else: a name from a terminal's frame must not
    // reach the file system unless it is one plain name inside the download folder.
    std::string source, target;
    if (!CleanFileName(srcName, &source) || !CleanFileName(dstName, &target)) {
        return kDuvrokBadName;
    }
    uint32_t address = 0;
    int port = 0;
    if (!ParseTerminalIP(ip, &address) || !ReadPort(&port))
        return kDuvrokBadAddress;

    std::string request;
    int r = duvrok_detail::ReadDownloadFile(DownloadDir(), source, &request);
    if (r != kDuvrokOk)
        return r;
    std::string body = std::move(request);
    try {
        request = duvrok_detail::FileRequest(target, body, flag);
    } catch (const std::bad_alloc&) {
        return kDuvrokReadError;
    }
    return duvrok_detail::Exchange(address, port, ReadTimeout(), request);
}
