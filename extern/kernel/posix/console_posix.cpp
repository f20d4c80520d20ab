// The console key wait of the parameter reader's listing: a key press without Enter and
// without echo, as the original console gave it.
//
// The first ConsoleKeyWaiting switches the terminal to single-key mode without echo and leaves
// it so until ConsoleReadKey has taken the key (or the process exits): were the normal mode
// back between two looks, a key pressed then would be echoed and held for a whole line.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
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

// True when standard input is a terminal, now in single-key mode without echo.
bool EnterSingleKeyMode() {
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

// True when a byte can be read from standard input within `timeoutMs`.
bool InputWaiting(int timeoutMs) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = posix::RetryEintr([&] { return poll(&p, 1, timeoutMs); });
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool ConsoleKeyWaiting() {
    if (!EnterSingleKeyMode())
        return true;  // no console: nobody could ever press a key
    return InputWaiting(0);
}

int ConsoleReadKey() {
    if (!EnterSingleKeyMode())
        return -1;
    // Short slices so that a thread asked to stop does not sit in the read.
    constexpr int kSliceMs = 100;
    int key = -1;
    for (;;) {
        if (InputWaiting(kSliceMs)) {
            unsigned char c = 0;
            ssize_t n = posix::RetryEintr([&] { return read(STDIN_FILENO, &c, 1); });
            if (n == 1)
                key = c;
            break;
        }
        if (ThreadStopRequested())
            break;
    }
    RestoreConsole();
    return key;
}

}  // namespace kernel
