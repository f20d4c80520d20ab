// Arbitrary bytes as the booking program's answer, served by a booking program in this process
// over loopback to a listed terminal's booking, through HandleSession and ForwardWithReply.
//
// Inputs of even length answer a BookingWithAnswer, odd ones a Booking. Checked for every
// input: the terminal gets exactly one reply with its echo; a DataReply carries exactly the
// answer's characters after its 52-character header, which hold no zero byte, at most as many
// as a frame carries; a Booking is never answered with data; a BookingWithAnswer is
// acknowledged never.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config/settings.h"
#include "connections/forwarder.h"
#include "connections/frame.h"
#include "connections/session.h"
#include "extern/mirlan/mirlan.h"
#include "fuzz/common/loopback.h"
#include "terminals/registry.h"

namespace {

VarnekConfig g_config{};
int g_listenSocket = -1;  // the service's, for the terminal
int g_port = 0;
int g_bookingListen = -1;  // the booking program's, plain POSIX

int Listen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        abort();
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

using fuzzpeer::CloseWithReset;
using fuzzpeer::ReceiveUntilEnd;

// One booking connection: read the request, send the answer, end.
void ServeAnswer(const uint8_t* answer, size_t size) {
    pollfd p{g_bookingListen, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
        return;
    int fd = accept4(g_bookingListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::string request = ReceiveUntilEnd(fd, kBookingRecordSize, 5000);
    if (request.size() != static_cast<size_t>(kBookingRecordSize))
        abort();
    if (size > 0)
        send(fd, answer, size, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    ReceiveUntilEnd(fd, 1 << 20, 5000);
    CloseWithReset(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/fuzz-answer-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    std::string log = std::string(dir) + "/varnek.log";
    CLogInit(log.c_str(), 1, 256);
    g_config.TERMCHECK = 0;
    g_config.BDETOUT = 1;
    g_config.BCHGTOUT = 1;
    std::snprintf(g_config.BCHGIP, sizeof g_config.BCHGIP, "127.0.0.1");
    g_bookingListen = Listen(&g_config.BCHGPORT);
    std::snprintf(g_config.MSGINDAT, sizeof g_config.MSGINDAT, "/dev/null");
    std::snprintf(g_config.MSGOUTDAT, sizeof g_config.MSGOUTDAT, "/dev/null");
    std::snprintf(g_config.TERMDAT, sizeof g_config.TERMDAT, "/dev/null");
    if (CSocketServerInit(&g_listenSocket, 0, &g_port) != 0)
        abort();
    std::memcpy(g_terminalTable.entries[0].ip, "127.000.000.001", 16);
    g_terminalTable.entries[0].downloadFlag = '0';
    g_terminalTable.count.store(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return -1;
    const unsigned char type = size % 2 == 0 ? kBookingWithAnswer : kBooking;
    const unsigned char echo = static_cast<unsigned char>(size * 7);
    const char frame[] = {static_cast<char>(echo), static_cast<char>(type), 4, 'A', 'B', 'N', 'C'};

    int terminal = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(g_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both survive libFuzzer's timer signal, which interrupts calls without restarting them.
    if (!fuzzpeer::Connect(terminal, addr))
        abort();
    if (!fuzzpeer::SendAll(terminal, frame, sizeof frame))
        abort();
    // Nothing more to send: the service's close, which waits for the terminal's end, finds it.
    shutdown(terminal, SHUT_WR);

    std::thread bookingProgram(ServeAnswer, data, size);
    int client = -1;
    char clientIp[16] = {};
    if (CSocketServerOpen(g_listenSocket, &client, clientIp, 5) != 0)
        abort();
    std::memset(&g_incomingRecord, 0, sizeof g_incomingRecord);
    std::memset(&g_replyRecord, 0, sizeof g_replyRecord);
    std::snprintf(g_incomingRecord.deviceType, sizeof g_incomingRecord.deviceType, "BDE-Terminal");
    NormalizeIPString(clientIp);
    std::memcpy(g_incomingRecord.ip, clientIp, 16);
    std::memcpy(g_incomingRecord.bookingHeader + 20, clientIp, 15);
    if (HandleSession(&g_config, client) != 1)
        abort();
    CSocketClose(client);
    bookingProgram.join();
    std::string reply = ReceiveUntilEnd(terminal, 1 << 16, 5000);
    CloseWithReset(terminal);

    if (reply.size() < 3 || static_cast<unsigned char>(reply[0]) != echo)
        abort();
    unsigned char replyType = static_cast<unsigned char>(reply[1]);
    size_t length = static_cast<unsigned char>(reply[2]);
    if (reply.size() != 3 + length)
        abort();
    if (replyType == kErrorReply) {
        if (reply.substr(3) != "88")
            abort();
    } else if (replyType == kAckReply) {
        if (type != kBooking || length != 0)
            abort();
    } else if (replyType == kDataReply) {
        if (type != kBookingWithAnswer || length > static_cast<size_t>(kFrameMaxData))
            abort();
        if (size < kBookingHeaderSize + length)
            abort();
        if (std::memchr(data, 0, kBookingHeaderSize + length) != nullptr)
            abort();
        if (std::memcmp(reply.data() + 3, data + kBookingHeaderSize, length) != 0)
            abort();
    } else {
        abort();
    }
    return 0;
}
