// The parts of the socket calls that do not depend on the system: deadlines, the shut-down
// flag, the write bound, the IP text, both frame reads on top of the backend's ReadAtLeast,
// and the bytes a read took beyond its frame.
#include "extern/mirlan/sockets.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "extern/mirlan/error.h"
#include "extern/mirlan/mirlan.h"

namespace mirlan::detail {
namespace {

std::atomic<bool> g_shutDown{false};
std::atomic<int> g_writeTimeout{kMirlanDefaultWriteTimeout};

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
    if (int err = FaultErrno("mirlan.read", kConnectionResetCode))
        return SetSystemError("read", err);
    Clock::time_point deadline = DeadlineIn(timeout);
    char ahead[kReadAhead];
    const bool readAhead = headerLen <= kReadAhead;
    char* first = readAhead ? ahead : buf;
    const int firstMost = readAhead ? std::min(size, kReadAhead) : headerLen;
    int got = TakeAhead(socket, first, firstMost);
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
    if (got >= frameLen)
        return 0;
    if (int rest = ReadAtLeast(socket, buf, frameLen, frameLen, deadline, &got)) {
        return ReadFailed(rest, "read", got, frameLen);
    }
    return 0;
}

// The bytes kept per socket. Rare: a peer of this protocol sends one frame and waits.
PerSocket<std::string> g_kept;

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

void KeepAhead(int socket, const char* bytes, int count) {
    g_kept.Update(socket, [&](std::string& kept, bool& has) {
        kept.insert(0, bytes, static_cast<size_t>(count));
        has = true;
        return 0;
    });
}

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

bool DropAhead(int socket) {
    return g_kept.Drop(socket);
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
