// The console key wait of the parameter reader's listing: a key press without Enter and
// without echo, as the original console gave it. The terminal's settings are changed only for
// the length of one call and always restored.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
namespace {

// Switches standard input to single-key mode without echo for the life of the object.
class RawKeys {
  public:
    RawKeys() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawKeys() {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawKeys(const RawKeys&) = delete;
    RawKeys& operator=(const RawKeys&) = delete;

    bool active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

// True when a byte can be read from standard input within `timeoutMs`.
bool InputWaiting(int timeoutMs) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = posix::RetryEintr([&] { return poll(&p, 1, timeoutMs); });
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool ConsoleKeyWaiting() {
    RawKeys keys;
    if (!keys.active())
        return true;  // no console: nobody could ever press a key
    return InputWaiting(0);
}

int ConsoleReadKey() {
    RawKeys keys;
    if (!keys.active())
        return -1;
    // Short slices so that a thread asked to stop does not sit in the read.
    constexpr int kSliceMs = 100;
    while (!InputWaiting(kSliceMs)) {
        if (ThreadStopRequested())
            return -1;
    }
    unsigned char key = 0;
    ssize_t n = posix::RetryEintr([&] { return read(STDIN_FILENO, &key, 1); });
    return n == 1 ? key : -1;
}

}  // namespace kernel
