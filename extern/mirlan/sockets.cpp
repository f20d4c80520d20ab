// The parts of the socket calls that do not depend on the system: deadlines, the shut-down
// flag, the write bound, the IP text and both frame reads on top of the backend's ReadExact.
#include "extern/mirlan/sockets.h"

#include <atomic>
#include <cstdio>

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

// Shared by both reads: the header, then the body whose length `declared` tells.
// `declaredOf` returns the data length from the header, or -1 when the field is not valid.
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
    int got = 0;
    if (int rc = ReadExact(socket, buf, headerLen, deadline, &got)) {
        return ReadFailed(rc, "read", got, headerLen);
    }
    int declared = declaredOf(buf);
    if (declared < 0)
        return SetOwnError("read", kMirlanBadLength);
    // Checked before the body is read: nothing ever lands beyond `size`, and the header stays
    // in buf for the caller's log.
    if (declared > size - headerLen) {
        char detail[80];
        std::snprintf(detail, sizeof detail, "%d data bytes declared, room for %d", declared,
                      size - headerLen);
        return SetOwnError("read", kMirlanFrameTooLarge, detail);
    }
    got = 0;
    if (int rc = ReadExact(socket, buf + headerLen, declared, deadline, &got)) {
        return ReadFailed(rc, "read", headerLen + got, headerLen + declared);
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
