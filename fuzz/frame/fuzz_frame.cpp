// Arbitrary bytes from a terminal, sent over a loopback socket into the connection handler.
//
// The terminal half-closes its side after the bytes, so a frame that declares more than it
// brings ends the read at once instead of waiting for the time-out, and the service's close
// finds the terminal's end at once. The booking program and the terminal library's peer are
// absent (their ports refuse), so every path stays quick. Inputs of even length come from a
// listed terminal, odd ones from an unlisted one.
//
// Checked for every input: exactly one reply comes back, byte 0 is the input's byte 0, its
// length byte matches its size and stays within the frame limit, and its type is one the
// service sends.
//
// The outcome depends on the input alone: every call of the terminal's side survives
// libFuzzer's timer signal, and the connection served is checked to be this input's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "connections/frame.h"
#include "connections/session.h"
#include "extern/mirlan/mirlan.h"
#include "fuzz/common/loopback.h"
#include "terminals/registry.h"

namespace {

VarnekConfig g_config{};
int g_listenSocket = -1;
int g_port = 0;

int ClosedPort() {
    // A port that was bound a moment ago and released: connecting to it is refused.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

void Setup() {
    char dir[] = "/tmp/fuzz-frame-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    std::string log = std::string(dir) + "/varnek.log";
    std::string downloads = std::string(dir) + "/download";
    mkdir(downloads.c_str(), 0700);
    FILE* f = std::fopen((downloads + "/FEHL").c_str(), "w");
    if (f != nullptr) {
        std::fputs("fehler\n", f);
        std::fclose(f);
    }
    setenv("VARNEK_DOWNLOAD_DIR", downloads.c_str(), 1);
    setenv("VARNEK_TERMINAL_PORT", std::to_string(ClosedPort()).c_str(), 1);
    // Errors only and a small bound, so that a long run keeps the log small.
    CLogInit(log.c_str(), 1, 256);

    g_config.TERMCHECK = 1;
    g_config.BDETOUT = 1;
    g_config.BCHGTOUT = 1;
    std::snprintf(g_config.BCHGIP, sizeof g_config.BCHGIP, "127.0.0.1");
    g_config.BCHGPORT = ClosedPort();
    std::snprintf(g_config.MSGINDAT, sizeof g_config.MSGINDAT, "/dev/null");
    std::snprintf(g_config.MSGOUTDAT, sizeof g_config.MSGOUTDAT, "/dev/null");
    std::snprintf(g_config.TERMDAT, sizeof g_config.TERMDAT, "/dev/null");
    if (CSocketServerInit(&g_listenSocket, 0, &g_port) != 0)
        abort();
}

using fuzzpeer::CloseWithReset;

std::string ReceiveAll(int fd) {
    return fuzzpeer::ReceiveUntilEnd(fd, std::string::npos, 5000);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return -1;
    // Each input comes from the next of 64,000 loopback addresses: the gateway's side closes
    // first and leaves its end in TIME_WAIT, which blocks that address and port pair for a
    // while, and a long run from one address would use up its ports.
    static unsigned serial = 0;
    const unsigned host = serial++ % 64000u;
    const unsigned b = host / 250u, c = host % 250u + 1u;
    char sourceIp[16];
    std::snprintf(sourceIp, sizeof sourceIp, "127.%u.%u.%u", b / 250u, b % 250u, c);
    char listedIp[16];
    std::snprintf(listedIp, sizeof listedIp, "127.%.3u.%.3u.%.3u", b / 250u, b % 250u, c);

    const bool listed = size % 2 == 0;
    std::memset(g_terminalTable.entries, 0, sizeof g_terminalTable.entries);
    g_terminalTable.count.store(0);
    if (listed) {
        std::memcpy(g_terminalTable.entries[0].ip, listedIp, 16);
        g_terminalTable.entries[0].downloadFlag = '0';
        g_terminalTable.count.store(1);
    }

    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, sourceIp, &source.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(g_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The source port is chosen at connect time (IP_BIND_ADDRESS_NO_PORT), so that it is one
    // whose address pair is free; a pair still in TIME_WAIT is met only by chance, and then
    // the next try takes another port.
    int terminal = -1;
    for (int attempt = 0; attempt < 5 && terminal < 0; ++attempt) {
        terminal = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(terminal, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (bind(terminal, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            !fuzzpeer::Connect(terminal, addr)) {
            close(terminal);
            terminal = -1;
        }
    }
    if (terminal < 0)
        abort();
    if (!fuzzpeer::SendAll(terminal, data, size))
        abort();
    shutdown(terminal, SHUT_WR);
    sockaddr_in terminalEnd{};
    socklen_t terminalEndLength = sizeof terminalEnd;
    getsockname(terminal, reinterpret_cast<sockaddr*>(&terminalEnd), &terminalEndLength);

    // The connection from this terminal's address and port. Anything else in the queue was
    // left by a try whose connect failed late; it has no sender, so it is let go unserved.
    int client = -1;
    char clientIp[16] = {};
    for (;;) {
        if (CSocketServerOpen(g_listenSocket, &client, clientIp, 5) != 0)
            abort();
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        getpeername(client, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (peer.sin_port == terminalEnd.sin_port &&
            peer.sin_addr.s_addr == terminalEnd.sin_addr.s_addr) {
            break;
        }
        close(client);
    }
    std::memset(&g_incomingRecord, 0, sizeof g_incomingRecord);
    std::memset(&g_replyRecord, 0, sizeof g_replyRecord);
    std::snprintf(g_incomingRecord.deviceType, sizeof g_incomingRecord.deviceType, "BDE-Terminal");
    NormalizeIPString(clientIp);
    std::memcpy(g_incomingRecord.ip, clientIp, 16);
    std::memcpy(g_incomingRecord.bookingHeader + 20, clientIp, 15);

    if (HandleSession(&g_config, client) != 1)
        abort();
    CSocketClose(client);
    std::string reply = ReceiveAll(terminal);
    CloseWithReset(terminal);

    if (reply.size() < 3)
        abort();
    unsigned char echo = size > 0 ? data[0] : 0;
    if (static_cast<unsigned char>(reply[0]) != echo)
        abort();
    unsigned char type = static_cast<unsigned char>(reply[1]);
    unsigned char length = static_cast<unsigned char>(reply[2]);
    if (reply.size() != 3u + length || length > kFrameMaxData)
        abort();
    if (type == kErrorReply) {
        if (length != 2)
            abort();
    } else if (type != kAckReply || length != 0) {
        abort();  // no booking program answers here, so a DataReply cannot come
    }
    return 0;
}
