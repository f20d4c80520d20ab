// Arbitrary bytes from a peer, sent over a loopback socket into CSocketReadOfLen (3-byte header,
// binary count) or CSocketReadVarLen (52-byte header, four decimal digits).
//
// Input: byte 0 picks the read (even: OfLen, odd: VarLen), bytes 1-2 the buffer size (1..600),
// the rest is what the peer sends before it half-closes, so that a short frame ends the read at
// once instead of at the time-out. The buffer is a heap block of exactly that size, so a store
// past it is caught by AddressSanitizer.
//
// Checked for every input against an independent reading of the same bytes: the result (0,
// kMirlanPeerClosed, kMirlanFrameTooLarge, kMirlanBadLength, kMirlanBadArgument) and, for a
// read that succeeded, that buf holds exactly header and data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "extern/mirlan/mirlan.h"

namespace {

int g_listenSocket = -1;
int g_port = 0;

void Fail(const char* what, int rc, int expected) {
    std::fprintf(stderr, "fuzz_mirlan_read: %s: result %d, expected %d\n", what, rc, expected);
    std::abort();
}

// What the read must answer for `payload` with this header and buffer size.
int ExpectedResult(bool varLen, const uint8_t* payload, size_t len, int size, int* frameLen) {
    int headerLen = varLen ? 52 : 3;
    *frameLen = 0;
    if (size < headerLen)
        return kMirlanBadArgument;
    if (len < static_cast<size_t>(headerLen))
        return kMirlanPeerClosed;
    int declared = 0;
    if (varLen) {
        for (int i = headerLen - 4; i < headerLen; ++i) {
            if (payload[i] < '0' || payload[i] > '9')
                return kMirlanBadLength;
            declared = declared * 10 + (payload[i] - '0');
        }
    } else {
        declared = payload[headerLen - 1];
    }
    if (headerLen + declared > size)
        return kMirlanFrameTooLarge;
    if (len < static_cast<size_t>(headerLen + declared))
        return kMirlanPeerClosed;
    *frameLen = headerLen + declared;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    if (g_listenSocket < 0 && CSocketServerInit(&g_listenSocket, 0, &g_port) != 0)
        std::abort();
    bool varLen = (data[0] & 1) != 0;
    int bufSize = 1 + (data[1] | (data[2] << 8)) % 600;
    const uint8_t* payload = data + 3;
    // Loopback buffers take this much without a reader, so the peer never blocks.
    size_t len = size - 3 > 8192 ? 8192 : size - 3;

    int peer = -1;
    if (CSocketClientOpen(&peer, "127.0.0.1", g_port, 1) != 0)
        std::abort();
    int server = -1;
    char ip[16];
    if (CSocketServerOpen(g_listenSocket, &server, ip, 1) != 0)
        std::abort();
    int sent = 0;
    if (len > 0 && CSocketWrite(peer, reinterpret_cast<const char*>(payload), static_cast<int>(len),
                                &sent) != 0) {
        std::abort();
    }
    ::shutdown(peer, SHUT_WR);

    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(bufSize)]);
    int rc = varLen ? CSocketReadVarLen(server, buf.get(), bufSize, 52, 4, 1)
                    : CSocketReadOfLen(server, buf.get(), bufSize, 3, 1);
    int frameLen = 0;
    int expected = ExpectedResult(varLen, payload, len, bufSize, &frameLen);
    if (rc != expected)
        Fail("result", rc, expected);
    if (rc == 0 && std::memcmp(buf.get(), payload, static_cast<size_t>(frameLen)) != 0) {
        Fail("stored frame", rc, expected);
    }
    int code = 0;
    char text[80];
    int e = CSocketGetError(&code, text, sizeof text);
    if (e != rc)
        Fail("CSocketGetError", e, rc);  // every failure here is a real one

    // The peer ends with a reset, so that no connection of the millions of runs lingers in
    // TIME_WAIT and uses up the loopback's ports.
    linger hard{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
    CSocketClose(server);
    return 0;
}
