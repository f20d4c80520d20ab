// The terminal library's POSIX backend: the two calls, the environment they read, and the
// reading of a download file. The wire protocol is in docs/duvrok.md.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/posix/channel.h"
#include "extern/duvrok/posix/names.h"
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
constexpr const char* kDefaultDownloadDir = "/var/lib/varnek/download";
// The files for the terminals are error and reason texts of a few kilobytes; a file this large
// is not one of them, and is not held in memory.
constexpr long long kMaxFileSize = 16 * 1024 * 1024;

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
    return text != nullptr && *text ? text : kDefaultDownloadDir;
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads the whole file `name` (already checked to be one plain name) from the download folder.
// Only a regular file that sits in the folder itself counts: a symbolic link, a folder, a FIFO
// or a device under that name is "not in the folder".
int ReadDownloadFile(const std::string& name, std::string* content) {
    std::string dir = DownloadDir();
    FileDescriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR ? kDuvrokNotFound : kDuvrokReadError;
    }
    // O_NOFOLLOW: a link in the folder may point anywhere on the host. O_NONBLOCK: a FIFO put
    // there must not hang the call in open() waiting for a writer.
    FileDescriptor file(openat(folder.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        switch (errno) {
            case ENOENT:
            case ELOOP:
            case ENXIO:
            case ENOTDIR:
                return kDuvrokNotFound;
            default:
                return kDuvrokReadError;
        }
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0)
        return kDuvrokReadError;
    if (!S_ISREG(info.st_mode))
        return kDuvrokNotFound;
    if (info.st_size > kMaxFileSize)
        return kDuvrokReadError;
    try {
        content->clear();
        content->reserve(static_cast<size_t>(info.st_size));
        char buffer[16384];
        while (true) {
            ssize_t n = read(file.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return kDuvrokReadError;
            }
            if (n == 0)
                break;
            // The file may grow while it is read; the bound holds all the same.
            if (static_cast<long long>(content->size()) + n > kMaxFileSize) {
                return kDuvrokReadError;
            }
            content->append(buffer, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return kDuvrokReadError;
    }
    return kDuvrokOk;
}

}  // namespace

int DuvrokSetClock(const char* ip, const char* mode, const char* flag) {
    int armed = 0;
    if (VARNEK_FAULT_VALUE("duvrok.setclock", &armed))
        return armed;
    if (kernel::ThreadStopRequested())
        return kDuvrokStopped;

    in_addr address{};
    int port = 0;
    if (!ParseTerminalIP(ip, &address) || !ReadPort(&port))
        return kDuvrokBadAddress;
    std::string modeWord, flagWord;
    if (!CleanWord(mode, &modeWord) || !CleanWord(flag, &flagWord))
        return kDuvrokBadArgument;

    std::tm now = kernel::LocalNow();
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now) == 0) {
        return kDuvrokBadArgument;
    }
    std::string request = "CLOCK ";
    request += stamp;
    request += ' ';
    request += modeWord;
    request += ' ';
    request += flagWord;
    request += '\n';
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
    in_addr address{};
    int port = 0;
    if (!ParseTerminalIP(ip, &address) || !ReadPort(&port))
        return kDuvrokBadAddress;

    std::string request;
    int r = ReadDownloadFile(source, &request);
    if (r != kDuvrokOk)
        return r;
    std::string body = std::move(request);
    try {
        request = "FILE " + target + ' ' + std::to_string(body.size()) + ' ' +
                  std::to_string(flag) + '\n';
        request += body;
    } catch (const std::bad_alloc&) {
        return kDuvrokReadError;
    }
    return duvrok_detail::Exchange(address, port, ReadTimeout(), request);
}
