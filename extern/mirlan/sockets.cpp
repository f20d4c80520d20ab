// The parts of the socket calls that do not depend on the system: deadlines and waits, the
// shut-down flag, the write bound, the IP text, both frame reads, the bytes a read took beyond
// its frame, the write and the close, all on top of the system's few calls (os.h).
#include "extern/mirlan/sockets.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extern/mirlan/error.h"
#include "extern/mirlan/log_bursts.h"
#include "extern/mirlan/mirlan.h"
#include "extern/mirlan/os.h"

namespace mirlan::detail {
namespace {

std::atomic<bool> g_shutDown{false};
std::atomic<int> g_writeTimeout{kMirlanDefaultWriteTimeout};

// The bytes kept per socket. Rare: a peer of this protocol sends one frame and waits.
PerSocket<std::string> g_kept;

// What a frame read took beyond its frame, kept per socket: the next read on that socket
// starts with it, so frames that follow one another are all served, and a close that finds some
// takes the lingering path, since the peer sent more than its frame.
// KeepAhead puts `count` bytes before anything kept for `socket` already.
void KeepAhead(int socket, const char* bytes, int count) {
    g_kept.Update(socket, [&](std::string& kept, bool& has) {
        kept.insert(0, bytes, static_cast<size_t>(count));
        has = true;
        return 0;
    });
}

// The sockets whose last call was a frame read that found the peer's whole frame and nothing
// beyond it, in reads that had room for more. The peer of this protocol sends one frame and
// then waits or ends, and what we wrote before it, its frame has answered; so nothing of ours is
// in flight that a reset could throw away, and the close needs no look for unread bytes
// (EndLingering). Every other call on the socket ends the mark.
PerSocket<bool> g_answered;

void MarkAnswered(int socket) {
    g_answered.Update(socket, [](bool& answered, bool& has) {
        answered = true;
        has = true;
        return 0;
    });
}

// Moves up to `size` kept bytes into `buf` and returns their count; the rest stays kept.
int TakeAhead(int socket, char* buf, int size) {
    if (g_kept.Empty())
        return 0;
    return g_kept.Update(socket, [&](std::string& kept, bool& has) {
        size_t n = std::min(kept.size(), static_cast<size_t>(size));
        std::memcpy(buf, kept.data(), n);
        kept.erase(0, n);
        has = !kept.empty();
        return static_cast<int>(n);
    });
}

// Reads at least `least` and at most `most` bytes into `buf` before the deadline, continuing
// from *got bytes already there. *got counts what arrived, so that a failure can say how far
// the frame came. Returns 0, or the call's result with the thread's error set (kMirlanTimeout,
// kMirlanPeerClosed or the system's code). Where the system's reads cost more beyond the
// frame than they save (os::kReadsAhead false), exactly `least` is taken.
int ReadAtLeast(int socket, char* buf, int least, int most, Clock::time_point deadline, int* got) {
    const int want = os::kReadsAhead ? most : least;
    while (*got < least) {
        int n = 0;
        int rc = os::Recv(socket, buf + *got, want - *got, &n);
        if (rc == 0 && n > 0) {
            *got += n;
            continue;
        }
        if (rc == 0)
            return SetOwnError("read", kMirlanPeerClosed);
        if (rc != os::kAgain)
            return SetSystemError("read", rc);
        int err = 0;
        Wait w = WaitFor(socket, false, deadline, &err);
        if (w == Wait::kTimedOut)
            return SetTimeout("read");
        if (w == Wait::kFailed)
            return SetSystemError("read", err);
    }
    return 0;
}

// The detail text of a failed read: how much of the frame had arrived.
int ReadFailed(int rc, const char* call, int got, int expected) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "%d of %d bytes received", got, expected);
    if (rc == kMirlanTimeout)
        return SetTimeout(call, detail);
    if (rc == kMirlanPeerClosed)
        return SetOwnError(call, rc, detail);
    return rc;  // a system error already carries its text
}

// How much the first read of a frame may take at once: the largest frame the service reads (a
// booking answer, 52 + 257 bytes) with room to spare. A larger buffer gets the rest read exactly.
constexpr int kReadAhead = 512;

// Shared by both reads: the header, then the body whose length `declared` tells.
// `declaredOf` returns the data length from the header, or -1 when the field is not valid.
//
// The first read takes as much as has arrived, up to the buffer's size: a frame that came whole
// costs one read instead of two. It lands in a buffer of our own, so that the caller's buffer
// receives the frame and nothing else, exactly as when header and body were read apart. What
// the peer sent beyond the frame is kept for the socket's next read (KeepAhead), and makes its
// close wait for the peer's end instead of answering further bytes with a reset.
template <typename DeclaredOf>
int ReadFrame(int socket, char* buf, int size, int headerLen, int timeout, DeclaredOf declaredOf) {
    ClearError();
    if (LibraryShutDown("read"))
        return kMirlanNotInitialised;
    if (socket < 0 || buf == nullptr || headerLen < 1 || size < headerLen) {
        return SetOwnError("read", kMirlanBadArgument, "socket, buffer or header length");
    }
    g_answered.Drop(socket);
    if (int err = FaultErrno("mirlan.read", os::kCodes.connectionReset))
        return SetSystemError("read", err);
    Clock::time_point deadline = DeadlineIn(timeout);
    char ahead[kReadAhead];
    const bool readAhead = headerLen <= kReadAhead;
    char* first = readAhead ? ahead : buf;
    const int firstMost = readAhead ? std::min(size, kReadAhead) : headerLen;
    int got = TakeAhead(socket, first, firstMost);
    const bool fromKept = got > 0;
    int rc = got < headerLen ? ReadAtLeast(socket, first, headerLen, firstMost, deadline, &got) : 0;
    // The caller's buffer takes `count` bytes of the first read at most; the rest is kept.
    auto keep = [&](int count) {
        if (readAhead)
            std::memcpy(buf, ahead, static_cast<size_t>(std::min(got, count)));
        if (got > count)
            KeepAhead(socket, first + count, got - count);
    };
    if (rc != 0) {
        keep(got);
        return ReadFailed(rc, "read", got, headerLen);
    }
    int declared = declaredOf(first);
    if (declared < 0) {
        keep(headerLen);
        return SetOwnError("read", kMirlanBadLength);
    }
    // Checked before the body is stored: nothing ever lands beyond `size`, and the header stays
    // in buf for the caller's log.
    if (declared > size - headerLen) {
        keep(headerLen);
        char detail[80];
        std::snprintf(detail, sizeof detail, "%d data bytes declared, room for %d", declared,
                      size - headerLen);
        return SetOwnError("read", kMirlanFrameTooLarge, detail);
    }
    const int frameLen = headerLen + declared;
    keep(frameLen);
    if (got >= frameLen) {
        // Each read asked for up to firstMost bytes: when they found the frame and not one byte
        // more, the peer had sent nothing beyond it. (Kept bytes, or a read of exactly the
        // frame's rest below, cannot tell.)
        if (os::kReadsAhead && readAhead && !fromKept && got == frameLen && frameLen < firstMost)
            MarkAnswered(socket);
        return 0;
    }
    if (int rest = ReadAtLeast(socket, buf, frameLen, frameLen, deadline, &got)) {
        return ReadFailed(rest, "read", got, frameLen);
    }
    return 0;
}

}  // namespace

Clock::time_point DeadlineIn(int seconds) {
    if (seconds < kSmallestTimeout)
        seconds = kSmallestTimeout;
    return Clock::now() + std::chrono::seconds(seconds);
}

void SetShutDown(bool down) {
    g_shutDown.store(down);
}

bool LibraryShutDown(const char* call) {
    if (!g_shutDown.load())
        return false;
    SetOwnError(call, kMirlanNotInitialised);
    return true;
}

Wait WaitFor(int socket, bool writable, Clock::time_point deadline, int* err) {
    for (;;) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return Wait::kTimedOut;
        // Rounded up: a remainder below 1 ms must wait, not turn into a busy poll of 0 ms.
        long long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        bool ready = false;
        if (int e =
                os::Poll(socket, writable, ms > INT_MAX ? INT_MAX : static_cast<int>(ms), &ready)) {
            *err = e;
            return Wait::kFailed;
        }
        if (ready)
            return Wait::kReady;
    }
}

bool DropAhead(int socket) {
    return g_kept.Drop(socket);
}

bool TakeAnswered(int socket) {
    return g_answered.Drop(socket);
}

void ForgetSocket(int socket) {
    g_kept.Drop(socket);
    g_answered.Drop(socket);
}

int WriteTimeout() {
    return g_writeTimeout.load();
}

bool ParseDottedQuad(const char* text, uint32_t* hostOrder) {
    if (text == nullptr)
        return false;
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        unsigned number = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return false;
            number = number * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0 || number > 255)
            return false;
        value = (value << 8) | number;
    }
    if (*p != '\0')
        return false;
    *hostOrder = value;
    return true;
}

}  // namespace mirlan::detail

int CSocketReadOfLen(int socket, char* buf, int size, int headerLen, int timeout) {
    return mirlan::detail::ReadFrame(
        socket, buf, size, headerLen, timeout, [headerLen](const char* header) {
            return static_cast<int>(static_cast<unsigned char>(header[headerLen - 1]));
        });
}

int CSocketReadVarLen(int socket, char* buf, int size, int headerLen, int lenWidth, int timeout) {
    // Nine digits at most, so that the count always fits an int.
    if (lenWidth < 1 || lenWidth > 9 || lenWidth > headerLen) {
        mirlan::detail::ClearError();
        return mirlan::detail::SetOwnError("read", kMirlanBadArgument, "length width");
    }
    return mirlan::detail::ReadFrame(socket, buf, size, headerLen, timeout,
                                     [headerLen, lenWidth](const char* header) {
                                         int value = 0;
                                         for (int i = headerLen - lenWidth; i < headerLen; ++i) {
                                             if (header[i] < '0' || header[i] > '9')
                                                 return -1;
                                             value = value * 10 + (header[i] - '0');
                                         }
                                         return value;
                                     });
}

int CSocketSetWriteTimeout(int seconds) {
    using mirlan::detail::kSmallestTimeout;
    return mirlan::detail::g_writeTimeout.exchange(seconds < kSmallestTimeout ? kSmallestTimeout
                                                                              : seconds);
}

namespace {

using mirlan::detail::Clock;
using mirlan::detail::SetOwnError;
using mirlan::detail::SetSystemError;
using mirlan::detail::Wait;
using mirlan::detail::WaitFor;

// How long a close waits for the peer to end its side after ours. A terminal that has read its
// reply sees our end at once and closes within a round trip, milliseconds on a shop-floor
// network; one second leaves a slow radio terminal a hundred times that. The bound is short
// because connections are served one after another: a peer that never closes holds up every
// other terminal for this long, once.
constexpr auto kLingerBound = std::chrono::seconds(1);

// Ends a connection so that what we wrote arrives. A close while the peer's bytes are still
// unread makes the system answer them with a reset, and a reset throws away what our side has
// not yet delivered (the reply) and lets the peer's system throw away what it has received but
// not yet handed to the terminal.
//
// A close right after a frame read that took the peer's whole frame and nothing more (the
// booking program's answer) needs no look: what we wrote, that frame answered, so nothing of
// ours is in flight, and a peer that still sends gets the reset it asks for (TakeAnswered).
//
// Otherwise one read without waiting looks first. A terminal that sent just its frame has nothing
// unread and nothing in flight: the read finds nothing (or the peer's end) and the close goes
// at once, ending our side as a half-close would, with the reply ahead of the end. Only a peer
// that did send more (found by that read, or by a frame read that took bytes beyond its frame
// and kept them: DropAhead) gets the lingering path: our side is ended first, so the peer sees
// the reply and then the end, and what it sends is read and discarded until it ends its side,
// for at most kLingerBound, since more of its bytes may still be on their way. Waiting for every
// terminal's end would leave the one-at-a-time accept loop idle for a round trip per
// connection, which halved the rate with four terminals. A socket that is not connected (a
// listening one), is already reset, or was made blocking elsewhere returns at once.
void EndLingering(int socket) {
    if (mirlan::detail::TakeAnswered(socket))
        return;
    char discard[4096];
    int n = 0;
    if (!mirlan::detail::DropAhead(socket)) {
        if (mirlan::os::RecvNow(socket, discard, sizeof discard, &n) != 0 || n == 0)
            return;  // nothing unread, the peer's end, or a socket that cannot be read
    }
    if (mirlan::os::ShutdownSend(socket) != 0)
        return;
    Clock::time_point deadline = Clock::now() + kLingerBound;
    for (;;) {
        int rc = mirlan::os::RecvNow(socket, discard, sizeof discard, &n);
        if (rc == 0 && n == 0)
            return;  // the peer has ended its side: nothing can arrive any more
        if (rc == 0) {
            if (Clock::now() >= deadline)
                return;  // a peer that keeps sending gets its reset after the bound
            continue;
        }
        int err = 0;
        if (rc != mirlan::os::kAgain || WaitFor(socket, false, deadline, &err) != Wait::kReady)
            return;
    }
}

}  // namespace

int CSocketWrite(int socket, const char* buf, int len, int* out) {
    mirlan::detail::ClearError();
    if (out != nullptr)
        *out = 0;
    if (mirlan::detail::LibraryShutDown("write"))
        return kMirlanNotInitialised;
    if (socket < 0 || len < 0 || (buf == nullptr && len > 0)) {
        return SetOwnError("write", kMirlanBadArgument, "socket, buffer or length");
    }
    mirlan::detail::TakeAnswered(socket);  // what this writes is answered by no frame yet
    if (int err = mirlan::detail::FaultErrno("mirlan.write", mirlan::os::kCodes.connectionReset))
        return SetSystemError("write", err);

    Clock::time_point deadline = mirlan::detail::DeadlineIn(mirlan::detail::WriteTimeout());
    int sent = 0;
    while (sent < len) {
        int n = 0;
        int rc = mirlan::os::Send(socket, buf + sent, len - sent, &n);
        if (rc == 0) {
            sent += n;
            if (out != nullptr)
                *out = sent;
            continue;
        }
        if (rc != mirlan::os::kAgain)
            return SetSystemError("write", rc);
        int err = 0;
        Wait w = WaitFor(socket, true, deadline, &err);
        if (w == Wait::kTimedOut) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "%d of %d bytes sent", sent, len);
            return mirlan::detail::SetTimeout("write", detail);
        }
        if (w == Wait::kFailed)
            return SetSystemError("write", err);
    }
    return 0;
}

int CSocketClose(int socket) {
    mirlan::detail::ClearError();
    if (socket < 0)
        return SetOwnError("close", kMirlanBadArgument, "no socket");
    EndLingering(socket);
    mirlan::log::EndPeer(socket);
    if (int err = mirlan::detail::FaultErrno("mirlan.close", mirlan::os::kCodes.closeFailed)) {
        mirlan::os::Close(socket);  // as the system does: the socket is gone all the same
        return SetSystemError("close", err);
    }
    if (int err = mirlan::os::Close(socket))
        return SetSystemError("close", err);
    return 0;
}

int CSocketCleanup() {
    mirlan::detail::ClearError();
    if (int err = mirlan::detail::FaultErrno("mirlan.cleanup", mirlan::os::kCodes.networkDown))
        return SetSystemError("cleanup", err);
    // A flag: the system's socket layer itself stays started, so that one thread's clean-up
    // never pulls sockets from under another.
    mirlan::detail::SetShutDown(true);
    return 0;
}

namespace {

// A dotted quad from an address in host order; `text` has room for 16 bytes.
void FormatIP(uint32_t address, char* text) {
    std::snprintf(text, 16, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
}

// A listening socket on every address at `port` (0: one the system picks), made in the order
// the system needs, each step one primitive. 0 with *socket and *boundPort, or the code with
// *step naming the call that failed; the socket is closed then.
int Listen(int port, int* socket, int* boundPort, mirlan::os::Step* step) {
    step->call = "socket";
    int fd = -1;
    if (int err = mirlan::os::OpenListener(&fd))
        return err;
    // Each step named after its system call, as the error text shows it.
    using Run = int (*)(int fd, int port, int* boundPort, const char** detail);
    static constexpr struct {
        const char* call;
        Run run;
    } kSteps[] = {
        {"setsockopt",
         [](int fd, int, int*, const char** detail) { return mirlan::os::ClaimPort(fd, detail); }},
        {"bind",
         [](int fd, int port, int*, const char**) { return mirlan::os::BindAnyAddress(fd, port); }},
        {"listen", [](int fd, int, int*, const char**) { return mirlan::os::StartListening(fd); }},
        {"getsockname",
         [](int fd, int, int* bound, const char**) { return mirlan::os::BoundPort(fd, bound); }},
        {"setsockopt",
         [](int fd, int, int*, const char**) { return mirlan::os::BoundListener(fd); }},
    };
    for (const auto& s : kSteps) {
        step->call = s.call;
        if (int err = s.run(fd, port, boundPort, &step->detail)) {
            mirlan::os::Close(fd);
            return err;
        }
    }
    *socket = fd;
    return 0;
}

}  // namespace

int CSocketServerInit(int* listenSocket, int port, int* portField) {
    mirlan::detail::ClearError();
    if (listenSocket == nullptr || port < 0 || port > 65535) {
        return SetOwnError("listen", kMirlanBadArgument, "socket pointer or port");
    }
    *listenSocket = -1;
    // The call (re)starts the library: after a CSocketCleanup the other calls work again.
    mirlan::detail::SetShutDown(false);
    if (int err = mirlan::detail::FaultErrno("mirlan.server_init", mirlan::os::kCodes.addressInUse))
        return SetSystemError("bind", err);
    if (int err = mirlan::os::Start())
        return SetSystemError("socket", err);

    int fd = -1;
    int bound = 0;
    mirlan::os::Step step;
    if (int err = Listen(port, &fd, &bound, &step)) {
        if (step.detail != nullptr)
            return SetSystemError(step.call, err, step.detail);
        if (std::strcmp(step.call, "bind") != 0)
            return SetSystemError(step.call, err);
        char detail[48];
        std::snprintf(detail, sizeof detail, "port %d", port);
        if (err == mirlan::os::kCodes.portHeld) {
            // A port that another socket holds for itself (a first gateway's exclusive listener)
            // or that the system keeps reserved would read as missing rights. For the operator
            // it is a port in use; the text keeps the system's number.
            std::snprintf(detail, sizeof detail, "port %d held or reserved: %d", port, err);
            err = mirlan::os::kCodes.addressInUse;
        }
        return SetSystemError("bind", err, detail);
    }
    *listenSocket = fd;
    if (portField != nullptr)
        *portField = bound;
    return 0;
}

int CSocketServerOpen(int listenSocket, int* clientSocket, char* clientIP, int timeout) {
    mirlan::detail::ClearError();
    if (clientSocket != nullptr)
        *clientSocket = -1;
    if (clientIP != nullptr)
        clientIP[0] = '\0';
    // A thread that waits for a connection serves none: its entries are no peer's until one
    // is accepted (also when the last one was closed by other means than CSocketClose).
    mirlan::log::BeginPeer(-1, "");
    if (mirlan::detail::LibraryShutDown("accept"))
        return kMirlanNotInitialised;
    if (listenSocket < 0 || clientSocket == nullptr || clientIP == nullptr) {
        return SetOwnError("accept", kMirlanBadArgument, "socket or result pointers");
    }
    if (int err = mirlan::detail::FaultErrno("mirlan.accept", mirlan::os::kCodes.tooManySockets))
        return SetSystemError("accept", err);
    if (int err = mirlan::os::Start())
        return SetSystemError("accept", err);

    using mirlan::detail::kSmallestTimeout;
    const auto wait = std::chrono::seconds(timeout < kSmallestTimeout ? kSmallestTimeout : timeout);
    Clock::time_point deadline = Clock::now() + wait;
    // Where the bound is set on the socket, it fails only where the accept would fail too (no
    // socket, a closed one), with the same error number: it is reported as the accept's.
    if (int err = mirlan::os::BoundAccept(listenSocket, wait))
        return SetSystemError("accept", err);
    for (;;) {
        int fd = -1;
        bool ipv4 = false;
        uint32_t peer = 0;
        int rc = mirlan::os::Accept(listenSocket, &fd, &ipv4, &peer);
        // Not an IPv4 peer: a listening socket the caller made elsewhere.
        if (rc == 0 && !ipv4) {
            mirlan::os::Close(fd);
            return SetOwnError("accept", kMirlanBadArgument, "peer is not IPv4");
        }
        if (rc == 0) {
            FormatIP(peer, clientIP);
            mirlan::detail::ForgetSocket(fd);  // the number's earlier socket was closed elsewhere
            // This thread's log entries are the peer's until the socket is closed: what one
            // peer can write to the log is bounded by its address.
            mirlan::log::BeginPeer(fd, clientIP);
            *clientSocket = fd;
            return 0;
        }
        if (rc != mirlan::os::kAgain)
            return SetSystemError("accept", rc);
        // Mostly the deadline has passed and this returns at once. Before it, the system's wait
        // was cut short (a signal, a connection gone again, the timer a tick early), or the
        // accept does not wait at all: wait for the rest of the time.
        int err = 0;
        Wait w = WaitFor(listenSocket, false, deadline, &err);
        if (w == Wait::kTimedOut)
            return mirlan::detail::SetTimeout("accept");
        if (w == Wait::kFailed)
            return SetSystemError("accept", err);
        // A connection waits. Should it be gone before the accept takes it, the accept's own
        // wait must still end at the deadline: cut it to the time left.
        if (int e = mirlan::os::BoundAccept(listenSocket, deadline - Clock::now()))
            return SetSystemError("accept", e);
    }
}

int CSocketClientOpen(int* socket, const char* ip, int port, int timeout) {
    mirlan::detail::ClearError();
    if (socket != nullptr)
        *socket = -1;
    if (mirlan::detail::LibraryShutDown("connect"))
        return kMirlanNotInitialised;
    uint32_t address = 0;
    if (socket == nullptr || !mirlan::detail::ParseDottedQuad(ip, &address)) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "IP text \"%.20s\"", ip != nullptr ? ip : "(null)");
        return SetOwnError("connect", kMirlanBadArgument, detail);
    }
    if (port < 1 || port > 65535) {
        return SetOwnError("connect", kMirlanBadArgument, "port not in 1..65535");
    }
    if (int err =
            mirlan::detail::FaultErrno("mirlan.connect", mirlan::os::kCodes.networkUnreachable))
        return SetSystemError("connect", err);
    if (int err = mirlan::os::Start())
        return SetSystemError("connect", err);

    Clock::time_point deadline = mirlan::detail::DeadlineIn(timeout);
    int fd = -1;
    mirlan::os::Step step;
    int rc = mirlan::os::Connect(address, port, &fd, &step);
    if (rc != 0 && rc != mirlan::os::kAgain)
        return SetSystemError(step.call, rc);
    mirlan::detail::ForgetSocket(fd);  // the number's earlier socket was closed elsewhere
    while (rc == mirlan::os::kAgain) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            rc = mirlan::detail::SetTimeout("connect");
            mirlan::os::Close(fd);
            return rc;
        }
        // Rounded up: a remainder below 1 ms must wait, not turn into a busy wait of 0 ms.
        long long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        bool done = false;
        if (int err =
                mirlan::os::ConnectDone(fd, ms > INT_MAX ? INT_MAX : static_cast<int>(ms), &done)) {
            rc = SetSystemError("connect", err);
            mirlan::os::Close(fd);
            return rc;
        }
        if (done)
            rc = 0;
    }
    *socket = fd;
    return 0;
}

int CGetLocalIPString(char* buf, int size) {
    mirlan::detail::ClearError();
    if (mirlan::detail::LibraryShutDown("getifaddrs"))
        return kMirlanNotInitialised;
    if (buf == nullptr || size < 1) {
        return SetOwnError("getifaddrs", kMirlanBadArgument, "buffer");
    }
    buf[0] = '\0';
    if (int err = mirlan::detail::FaultErrno("mirlan.local_ip", mirlan::os::kCodes.noMemory))
        return SetSystemError("getifaddrs", err);
    if (int err = mirlan::os::Start())
        return SetSystemError("getifaddrs", err);
    // A host without an address of its own is reachable only on itself, so its loopback
    // address is the honest answer.
    uint32_t address = 0x7F000001u;
    std::vector<mirlan::os::Interface> interfaces;
    if (int err = mirlan::os::ListInterfaces(&interfaces))
        return SetSystemError("getifaddrs", err);
    // The first address by which another host may reach this one.
    for (const mirlan::os::Interface& i : interfaces) {
        if (i.ipv4 && i.up && !i.loopback) {
            address = i.address;
            break;
        }
    }
    char text[16];
    FormatIP(address, text);
    if (std::strlen(text) >= static_cast<size_t>(size)) {
        return SetOwnError("getifaddrs", kMirlanBadArgument, "buffer too small for the IP text");
    }
    std::memcpy(buf, text, std::strlen(text) + 1);
    return 0;
}

int CIsIPString(const char* ip) {
    uint32_t address = 0;
    return ip != nullptr && mirlan::detail::ParseDottedQuad(ip, &address) ? 1 : 0;
}
