// The bits of a wait on one socket and their poll() flags, for every seam that waits with
// poll() or WSAPoll(): the terminal library's (os.h) and the test peers' toolkit, which speaks
// the same protocol from the other side. Header only; nothing of the system is included, the
// caller passes the system's flag values.
#pragma once

namespace duvrok_os {

// What a wait on a socket asks for and reports, as bits.
inline constexpr unsigned kReadable = 1;
inline constexpr unsigned kWritable = 2;
inline constexpr unsigned kFailed = 4;  // an error or hang-up on the connection

// The poll() events for `want`, and the bits of a poll() answer, given the system's values of
// its flags (POLLIN or POLLRDNORM and so on).
inline short PollEvents(unsigned want, short in, short out) {
    return static_cast<short>(((want & kReadable) ? in : 0) | ((want & kWritable) ? out : 0));
}
inline long ReadyBits(short revents, short in, short out, short failed) {
    return ((revents & in) ? kReadable : 0) | ((revents & out) ? kWritable : 0) |
           ((revents & failed) ? kFailed : 0);
}

}  // namespace duvrok_os
