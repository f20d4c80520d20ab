#include "tests/connections/session_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "connections/session.h"
#include "extern/faults/faults.h"
#include "extern/mirlan/mirlan.h"
#include "terminals/registry.h"

namespace conntest {

std::string Frame(unsigned char echo, unsigned char type, const std::string& data) {
    std::string frame;
    frame.push_back(static_cast<char>(echo));
    frame.push_back(static_cast<char>(type));
    frame.push_back(static_cast<char>(static_cast<unsigned char>(data.size())));
    return frame + data;
}

int ConnectFrom(const char* sourceIp, int port) {
    return testsupport::net::Connect(sourceIp, "127.0.0.1", port);
}

bool SendAll(int fd, const std::string& bytes) {
    return testsupport::net::SendAll(fd, bytes);
}

std::string ReceiveAll(int fd, int timeoutMs) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        received.append(buf, static_cast<size_t>(n));
    }
    return received;
}

std::string WithoutStamp(const std::string& line) {
    if (line.size() < 42)
        return {};
    for (size_t i = 30; i < 42; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return {};
    }
    return line.substr(0, 30) + line.substr(42);
}

std::string JournalLine(const std::string& normIp, unsigned char echo, unsigned char type,
                        unsigned char length, const std::string& dataText) {
    char head[64];
    std::snprintf(head, sizeof head, "%-15s%-15s%.3u%#x%.3u", normIp.c_str(), "BDE-Terminal",
                  static_cast<unsigned>(echo), static_cast<unsigned>(type),
                  static_cast<unsigned>(length));
    return head + dataText;
}

std::vector<testsupport::LogEntry> SessionEntries(const std::string& logPath) {
    std::vector<testsupport::LogEntry> entries;
    for (auto& entry : testsupport::ReadLog(logPath)) {
        if (entry.function == "HandleSession()" || entry.function == "ForwardWithReply()") {
            entries.push_back(entry);
        }
    }
    return entries;
}

void SessionFixture::SetUp() {
    faults::DisarmAll();
    logPath_ = dir_.File("varnek.log");
    inPath_ = dir_.File("msgin.dat");
    outPath_ = dir_.File("msgout.dat");
    termPath_ = dir_.File("term.dat");
    ASSERT_NE(CLogInit(logPath_.c_str(), 1000, 100000), 0);

    std::memset(g_terminalTable.entries, 0, sizeof g_terminalTable.entries);
    g_terminalTable.count.store(0);

    config_.TERMCHECK = 1;
    config_.BDETOUT = 1;
    config_.BCHGTOUT = 1;
    std::snprintf(config_.BCHGIP, sizeof config_.BCHGIP, "127.0.0.1");
    config_.BCHGPORT = testsupport::PickFreePort();  // nothing listens until a test says so
    std::snprintf(config_.MSGINDAT, sizeof config_.MSGINDAT, "%s", inPath_.c_str());
    std::snprintf(config_.MSGOUTDAT, sizeof config_.MSGOUTDAT, "%s", outPath_.c_str());
    std::snprintf(config_.TERMDAT, sizeof config_.TERMDAT, "%s", termPath_.c_str());
    ASSERT_LT(termPath_.size(), sizeof config_.TERMDAT);

    int wanted = testsupport::PickFreePort();
    ASSERT_EQ(CSocketServerInit(&listenSocket_, wanted, &port_), 0);
}

void SessionFixture::TearDown() {
    if (listenSocket_ >= 0)
        CSocketClose(listenSocket_);
    faults::DisarmAll();
    CLogClose();
}

void SessionFixture::List(const char* normIp) {
    int index = g_terminalTable.count.load();
    std::snprintf(g_terminalTable.entries[index].ip, sizeof g_terminalTable.entries[index].ip, "%s",
                  normIp);
    g_terminalTable.entries[index].downloadFlag = '0';
    g_terminalTable.count.store(index + 1);
}

std::string SessionFixture::Exchange(const char* sourceIp, const std::string& bytes,
                                     bool closeAfterSend) {
    int terminal = ConnectFrom(sourceIp, port_);
    EXPECT_GE(terminal, 0) << "connect from " << sourceIp;
    if (terminal < 0)
        return {};
    EXPECT_TRUE(SendAll(terminal, bytes));
    if (closeAfterSend)
        shutdown(terminal, SHUT_WR);

    int client = -1;
    char clientIp[16] = {};
    EXPECT_EQ(CSocketServerOpen(listenSocket_, &client, clientIp, 5), 0);
    std::string reply;
    if (client >= 0) {
        // What the accept loop does before every connection.
        std::memset(&g_incomingRecord, 0, sizeof g_incomingRecord);
        std::memset(&g_replyRecord, 0, sizeof g_replyRecord);
        std::snprintf(g_incomingRecord.deviceType, sizeof g_incomingRecord.deviceType,
                      "BDE-Terminal");
        NormalizeIPString(clientIp);
        std::memcpy(g_incomingRecord.ip, clientIp, 16);
        std::memcpy(g_incomingRecord.bookingHeader + 20, clientIp, 15);

        EXPECT_EQ(HandleSession(&config_, client), 1);
        // The close waits for the terminal's end, and both ends are this thread's: the
        // terminal, which has nothing more to send, ends its side first.
        shutdown(terminal, SHUT_WR);
        CSocketClose(client);
        reply = ReceiveAll(terminal);
    }
    close(terminal);
    return reply;
}

}  // namespace conntest
