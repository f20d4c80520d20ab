// The exchange with a terminal: a non-blocking socket, every wait at most one slice against the
// call's deadline, so that a stop request is noticed between two slices.
#include <algorithm>
#include <string>

#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/os.h"
#include "extern/duvrok/protocol.h"
#include "extern/duvrok/transfer.h"
#include "extern/kernel/kernel.h"

namespace duvrok_detail {
namespace {

// Owns one socket; closes it when it goes out of scope, also when a stop request ends the call
// early (a stop ends a thread cooperatively, never by unwinding it where it stands).
class Socket {
  public:
    Socket() : s_(duvrok_os::OpenSocket()) {}
    ~Socket() {
        if (s_ != duvrok_os::kNone)
            duvrok_os::CloseSocket(s_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    duvrok_os::Native get() const { return s_; }

  private:
    duvrok_os::Native s_;
};

// The next slice of a wait in ms; kDuvrokStopped when the calling thread was asked to stop,
// kDuvrokTimeout when the deadline has passed.
int NextSlice(Clock::time_point deadline, int* ms) {
    if (kernel::ThreadStopRequested())
        return kDuvrokStopped;
    auto now = Clock::now();
    if (now >= deadline)
        return kDuvrokTimeout;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    *ms = static_cast<int>(std::min(left, kSlice).count());
    return kDuvrokOk;
}

// Waits until `s` shows one of `want` or the deadline passes: kDuvrokOk (and *ready),
// kDuvrokTimeout, kDuvrokStopped, or kDuvrokBroken when the wait itself fails.
int WaitFor(duvrok_os::Native s, unsigned want, Clock::time_point deadline, unsigned* ready) {
    while (true) {
        int ms = 0;
        if (int r = NextSlice(deadline, &ms); r != kDuvrokOk)
            return r;
        long bits = duvrok_os::Wait(s, want, ms);
        if (bits == duvrok_os::kAgain)
            continue;
        if (bits < 0)
            return kDuvrokBroken;
        if (bits > 0) {
            *ready = static_cast<unsigned>(bits);
            return kDuvrokOk;
        }
    }
}

int Connect(const Socket& sock, uint32_t address, int port, Clock::time_point deadline) {
    if (sock.get() == duvrok_os::kNone)
        return kDuvrokUnreachable;
    long state = duvrok_os::StartConnect(sock.get(), address, port);
    while (state == 0) {
        int ms = 0;
        int r = NextSlice(deadline, &ms);
        if (r == kDuvrokStopped)
            return r;
        // A terminal that never completes the handshake is as good as switched off.
        if (r != kDuvrokOk)
            return kDuvrokUnreachable;
        state = duvrok_os::WaitConnected(sock.get(), ms);
    }
    return state == 1 ? kDuvrokOk : kDuvrokUnreachable;
}

// Reads the answer line and maps it. `complete` tells whether the whole request went out: an
// "OK" before that is not a valid answer.
int ReadAnswer(duvrok_os::Native s, Clock::time_point deadline, bool complete) {
    AnswerLine answer;
    char buffer[kMaxAnswerLength];
    while (true) {
        unsigned ready = 0;
        int r = WaitFor(s, duvrok_os::kReadable, deadline, &ready);
        if (r != kDuvrokOk)
            return r;
        long n = duvrok_os::Receive(s, buffer, sizeof buffer);
        if (n == duvrok_os::kAgain)
            continue;
        if (n <= 0)
            return kDuvrokBroken;
        switch (answer.Add(buffer, static_cast<size_t>(n))) {
            case AnswerLine::State::kMore:
                continue;
            case AnswerLine::State::kTooLong:
                return kDuvrokBroken;
            case AnswerLine::State::kDone:
                return AnswerResult(answer.line(), complete);
        }
    }
}

}  // namespace

int Exchange(uint32_t address, int port, std::chrono::milliseconds timeout,
             std::string_view request) {
    Socket sock;
    int r = Connect(sock, address, port, Clock::now() + timeout);
    if (r != kDuvrokOk)
        return r;

    auto deadline = Clock::now() + timeout;
    size_t sent = 0;
    while (sent < request.size()) {
        // Watching for input too lets a terminal that refuses early be heard, instead of
        // pushing the rest of a file into a connection nobody reads any more.
        unsigned ready = 0;
        r = WaitFor(sock.get(), duvrok_os::kWritable | duvrok_os::kReadable, deadline, &ready);
        if (r != kDuvrokOk)
            return r;
        if (ready & duvrok_os::kReadable)
            return ReadAnswer(sock.get(), deadline, false);
        if (ready & duvrok_os::kFailed)
            return kDuvrokBroken;
        long n = duvrok_os::Send(sock.get(), request.data() + sent, request.size() - sent);
        if (n == duvrok_os::kAgain)
            continue;
        if (n < 0)
            return kDuvrokBroken;
        sent += static_cast<size_t>(n);
    }
    return ReadAnswer(sock.get(), Clock::now() + timeout, true);
}

}  // namespace duvrok_detail
