// What the socket calls share across backends: the deadline of a call and its waits, the
// library's shut-down flag, the write bound, the IP text, the bytes a read took beyond its
// frame and the mark of a frame read whole. Private to the library.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace mirlan::detail {

using Clock = std::chrono::steady_clock;

// The service passes 0 when a time-out setting is missing. A zero wait would make the accept
// loop spin and an unbounded one would hang it, so 0 and negative values all wait the smallest
// time-out the unit allows, one second.
inline constexpr int kSmallestTimeout = 1;

// A value for each of the few sockets that have one (bytes kept beyond a frame, a listening
// socket's time-out): a list under a lock, which every call passes without the lock while the
// table is empty. Thread-safe.
template <typename T>
class PerSocket {
  public:
    // Calls f(T& value, bool& has) under the lock, with the socket's value and has = true when it
    // has one (else a fresh T and false); what f leaves there is the socket's value afterwards.
    // Returns what f returns.
    template <typename F>
    auto Update(int socket, F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [socket](const Entry& e) { return e.socket == socket; });
        bool has = it != entries_.end();
        T value{};
        if (has) {
            value = std::move(it->value);
            entries_.erase(it);
        }
        auto result = f(value, has);
        if (has)
            entries_.push_back({socket, std::move(value)});
        count_.store(entries_.size());
        return result;
    }
    // Forgets the socket's value; true when it had one.
    bool Drop(int socket) {
        if (Empty())
            return false;
        return Update(socket, [](T&, bool& has) {
            bool had = has;
            has = false;
            return had;
        });
    }
    bool Empty() const { return count_.load() == 0; }

  private:
    struct Entry {
        int socket;
        T value;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<size_t> count_{0};
};

// The deadline of a call with a time-out of `seconds`.
Clock::time_point DeadlineIn(int seconds);

// Set by CSocketCleanup, cleared by CSocketServerInit. Client calls made before any
// CSocketServerInit work: only an explicit shut-down stops the library.
void SetShutDown(bool down);
// True, with kMirlanNotInitialised as the thread's error, after a CSocketCleanup.
bool LibraryShutDown(const char* call);

// The bound of CSocketWrite in seconds.
int WriteTimeout();

// A dotted quad of four decimal numbers 0..255, one to three digits each, into *hostOrder.
// Leading zeros are decimal ("010.001.020.255" is 10.1.20.255): the normalised IPs of the
// terminal registry carry them, and inet_aton would read them as octal. Nothing else (names,
// hex, blanks) is taken.
bool ParseDottedQuad(const char* text, uint32_t* hostOrder);

// The system's IPv4 socket address (sockaddr_in) of `family` (AF_INET) for an address in host
// order and a port, both stored in network byte order. Filled here, byte by byte, so that
// every backend fills it alike.
template <typename SocketAddress>
SocketAddress IPv4SocketAddress(int family, uint32_t hostOrder, int port) {
    SocketAddress addr{};
    addr.sin_family = static_cast<decltype(addr.sin_family)>(family);
    const unsigned char address[4] = {
        static_cast<unsigned char>(hostOrder >> 24), static_cast<unsigned char>(hostOrder >> 16),
        static_cast<unsigned char>(hostOrder >> 8), static_cast<unsigned char>(hostOrder)};
    static_assert(sizeof addr.sin_addr == sizeof address);
    std::memcpy(&addr.sin_addr, address, sizeof address);
    const unsigned char number[2] = {static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port)};
    static_assert(sizeof addr.sin_port == sizeof number);
    std::memcpy(&addr.sin_port, number, sizeof number);
    return addr;
}

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until `socket` is readable (or writable) or the deadline passes. The time left is worked
// out again on every pass, so interrupted and early returns never stretch the call. kFailed
// leaves the system's code in *err.
Wait WaitFor(int socket, bool writable, Clock::time_point deadline, int* err);

// Forgets what is kept for `socket`; true when there was something. Called when a socket is
// closed and when the library hands out a socket, so a reused number never inherits bytes.
bool DropAhead(int socket);

// Ends the mark of a frame read that took the peer's whole frame and nothing beyond it; true
// when the socket had it, so that its close needs no look for unread bytes.
bool TakeAnswered(int socket);

// Forgets everything noted for `socket` (kept bytes, the mark above): the library hands out its
// number anew, so a number reused never inherits them.
void ForgetSocket(int socket);

}  // namespace mirlan::detail
