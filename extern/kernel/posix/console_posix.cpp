// The console primitives on a terminal: single-key mode without echo through termios, restored
// when the key is taken or the process exits; and the line on standard error of a service whose
// log is not open.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "extern/kernel/os.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel::os {
namespace {

std::mutex g_consoleMutex;
bool g_raw = false;  // guarded by g_consoleMutex: g_saved holds the settings to restore
termios g_saved{};

void RestoreConsole() {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    if (!g_raw)
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = false;
}

}  // namespace

bool OpenConsoleKeys() {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    if (g_raw)
        return true;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0)
        return false;
    termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return false;
    g_raw = true;
    static const bool restoreAtExit = (std::atexit(RestoreConsole), true);
    (void)restoreAtExit;
    return true;
}

bool WaitConsoleKey(uint32_t ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = posix::RetryEintr([&] { return poll(&p, 1, static_cast<int>(ms)); });
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int TakeConsoleKey() {
    unsigned char c = 0;
    ssize_t n = posix::RetryEintr([&] { return read(STDIN_FILENO, &c, 1); });
    return n == 1 ? c : -1;
}

void CloseConsoleKeys() {
    RestoreConsole();
}

}  // namespace kernel::os

namespace kernel {

void ReportBeforeLog(const std::string& text) {
    const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace kernel
