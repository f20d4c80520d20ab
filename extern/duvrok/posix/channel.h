// One request to a terminal over TCP: connect, send the request, read the one-line answer.
// Every wait is bounded by a deadline and broken into short slices, between which the calling
// thread's stop request is checked. Results are the kDuvrok* codes of extern/duvrok/duvrok.h.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string_view>

namespace duvrok_detail {

using Clock = std::chrono::steady_clock;

// Connects to address:port within `timeout`, sends `request` (all bytes within `timeout`) and
// reads the answer within `timeout` after its last byte went out. The descriptor is closed
// before the call returns, on every path.
//   kDuvrokOk          the terminal answered "OK"
//   kDuvrokRefused     the terminal answered "ERR ..." (also before the whole request was sent)
//   kDuvrokUnreachable no connection within `timeout`, or the connection was refused
//   kDuvrokTimeout     the request could not be sent, or no answer came, within `timeout`
//   kDuvrokBroken      the connection broke off, or the answer was not a valid answer line
//   kDuvrokStopped     the calling thread was asked to stop
int Exchange(const in_addr& address, int port, std::chrono::milliseconds timeout,
             std::string_view request);

}  // namespace duvrok_detail
