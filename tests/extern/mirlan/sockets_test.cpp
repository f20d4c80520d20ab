// The connection calls of the socket library on loopback: listen, accept, connect, write,
// close, cleanup, the local IP, the error reporting and its texts.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extern/mirlan/error.h"
#include "extern/mirlan/mirlan.h"
#include "tests/extern/mirlan/loopback.h"
#include "tests/support/support.h"

namespace {

using namespace mirlantest;

// Close-on-exec on POSIX, not inheritable on Windows: a child never holds the socket.
bool CloseOnExec(int fd) {
    return rawsocket::NotInherited(fd);
}

using rawsocket::PeerAddress;

// A raw listener on loopback (not made by the library); returns its port.
int RawListener(int* fd, int backlog) {
    return rawsocket::Listen(fd, backlog);
}

// ----------------------------------------------------------------------------------------------
// Listening and accepting

TEST(ServerInit, StoresListeningSocketAndBoundPort) {
    // Port 0: the system picks one and the caller learns it through portField.
    int listenSocket = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, port, &port), 0);
    EXPECT_GE(listenSocket, 0);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(CloseOnExec(listenSocket));
    EXPECT_EQ(CSocketClose(listenSocket), 0);

    // A fixed port, passed by value and through the same field, as the service does.
    int fixed = testsupport::PickFreePort();
    int field = fixed;
    ASSERT_EQ(CSocketServerInit(&listenSocket, field, &field), 0);
    EXPECT_EQ(field, fixed);
    EXPECT_EQ(CSocketClose(listenSocket), 0);
}

TEST(ServerInit, ReopensThePortAtOnceAfterARestart) {
    Pair first;
    ASSERT_NO_FATAL_FAILURE(MakePair(&first));
    int port = first.port;
    // The server side closes first, so the port has a connection in TIME_WAIT, as after a
    // service that served a terminal and was restarted.
    ASSERT_TRUE(SendRaw(first.client, "x"));
    EXPECT_EQ(CSocketClose(first.server), 0);
    first.server = -1;
    EXPECT_EQ(CSocketClose(first.listen), 0);
    first.listen = -1;

    int again = -1, field = port;
    EXPECT_EQ(CSocketServerInit(&again, port, &field), 0) << LastSocketError().text;
    EXPECT_EQ(field, port);
    if (again >= 0)
        CSocketClose(again);
}

TEST(ServerInit, SecondListenerOnTheSamePortIsARealError) {
    int first = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&first, 0, &port), 0);
    int second = 77, field = port;
    int rc = CSocketServerInit(&second, port, &field);
    EXPECT_EQ(rc, kAddressInUse.code);
    EXPECT_EQ(second, -1);
    LastError e = LastSocketError();
    EXPECT_EQ(e.result, kAddressInUse.code);
    EXPECT_EQ(e.code, kAddressInUse.code);
    EXPECT_EQ(e.text.rfind(Text("bind", kAddressInUse), 0), 0u) << e.text;
    CSocketClose(first);
}

// Another program on this host must not take the terminals' connections away from the
// listener: not by the address-sharing option, and not by a bind on a more specific address,
// which the system would prefer for connections to that address.
TEST(ServerInit, NoOtherSocketCanTakeTheListenersPort) {
    int listener = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listener, 0, &port), 0);
#ifdef _WIN32
    // Windows lets these binds through unless the listener is exclusive; under Wine the host's
    // sockets refuse them either way, so the option itself is looked at too.
    BOOL exclusive = FALSE;
    int length = sizeof exclusive;
    ASSERT_EQ(::getsockopt(rawsocket::S(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                           reinterpret_cast<char*>(&exclusive), &length),
              0);
    EXPECT_TRUE(exclusive) << "the listener is not exclusive";
#endif
    struct Case {
        const char* name;
        uint32_t address;
        bool shareAddress;
    } cases[] = {
        {"any address, sharing", INADDR_ANY, true},
        {"loopback, sharing", INADDR_LOOPBACK, true},
        {"loopback", INADDR_LOOPBACK, false},
    };
    for (const Case& c : cases) {
        int other = rawsocket::NewTcp();
        ASSERT_GE(other, 0);
        int on = 1;
        if (c.shareAddress) {
            ASSERT_EQ(::setsockopt(rawsocket::S(other), SOL_SOCKET, SO_REUSEADDR,
                                   reinterpret_cast<const char*>(&on), sizeof on),
                      0);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(c.address);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_NE(::bind(rawsocket::S(other), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << c.name;
        rawsocket::Close(other);
    }
    CSocketClose(listener);
}

TEST(ServerInit, RefusesBadArguments) {
    int fd = -1, field = 0;
    for (int port : {-1, 65536}) {
        EXPECT_EQ(CSocketServerInit(&fd, port, &field), kMirlanBadArgument) << port;
        EXPECT_EQ(LastSocketError().code, kMirlanBadArgument);
    }
    EXPECT_EQ(CSocketServerInit(nullptr, 0, &field), kMirlanBadArgument);
}

TEST(ServerOpen, AcceptsAClientWithItsIPText) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    EXPECT_EQ(pair.peerIP, "127.0.0.1");
    EXPECT_GE(pair.server, 0);
    EXPECT_TRUE(CloseOnExec(pair.server));
    EXPECT_TRUE(CloseOnExec(pair.client));
    EXPECT_EQ(LastSocketError().result, 0);
}

// 1 s, and the two values the service may pass for a missing or odd setting: both wait the
// smallest time-out, 1 s, never 0 (the accept loop would spin) and never forever.
class ServerOpenTimeout : public ::testing::TestWithParam<int> {};

TEST_P(ServerOpenTimeout, IsNoErrorAndEndsInTime) {
    int listenSocket = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, 0, &port), 0);
    int client = 99;
    char ip[16] = "x";
    auto start = Clock::now();
    int rc = CSocketServerOpen(listenSocket, &client, ip, GetParam());
    double took = SecondsSince(start);
    EXPECT_EQ(rc, kMirlanTimeout);
    EXPECT_EQ(client, -1);
    EXPECT_STREQ(ip, "");
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1 + kTimeoutSlack);
    LastError e = LastSocketError();
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.text, "accept: timed out");
    CSocketClose(listenSocket);
}

INSTANTIATE_TEST_SUITE_P(Seconds, ServerOpenTimeout, ::testing::Values(1, 0, -5));

// The kernel's accept wait under a receive time-out, with POSIX signals and threads.
#ifndef _WIN32
// One CSocketServerOpen on a thread of its own, as the service's main thread makes it, with
// its result and that thread's last error. `meanwhile` runs on the test's thread until the call
// has ended. A call that has not ended 10 s after its time-out hangs: the listening socket is
// then shut down, which wakes a blocked accept, and the test fails instead of hanging.
struct AcceptResult {
    int rc = -1;
    int client = -1;
    std::string ip;
    double took = 0;
    LastError error;
};

AcceptResult AcceptOnThread(int listenSocket, int timeout,
                            const std::function<void(pthread_t)>& meanwhile = {}) {
    AcceptResult r;
    std::atomic<bool> done{false};
    std::thread accepting([&] {
        char ip[16] = "x";
        auto start = Clock::now();
        r.rc = CSocketServerOpen(listenSocket, &r.client, ip, timeout);
        r.took = SecondsSince(start);
        r.ip = ip;
        r.error = LastSocketError();
        done = true;
    });
    auto start = Clock::now();
    while (!done && SecondsSince(start) < (timeout < 1 ? 1 : timeout) + 10) {
        if (meanwhile)
            meanwhile(accepting.native_handle());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) {
        ADD_FAILURE() << "the accept did not end";
        ::shutdown(listenSocket, SHUT_RDWR);
    }
    accepting.join();
    return r;
}

void ExpectTimedOut(const AcceptResult& r, double seconds) {
    EXPECT_EQ(r.rc, kMirlanTimeout);
    EXPECT_EQ(r.client, -1);
    EXPECT_EQ(r.ip, "");
    EXPECT_GE(r.took, seconds - 0.1);
    EXPECT_LT(r.took, seconds + kTimeoutSlack);
    EXPECT_EQ(r.error.code, 0) << r.error.text;
    EXPECT_EQ(r.error.text, "accept: timed out");
}

TEST(ServerOpen, EachCallWaitsItsOwnTimeOut) {
    // The wait is the kernel's, under a time-out set on the listening socket: a call must
    // never inherit the time-out of the call before it, longer or shorter.
    int listenSocket = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, 0, &port), 0);
    for (int seconds : {2, 1}) {
        SCOPED_TRACE(seconds);
        ExpectTimedOut(AcceptOnThread(listenSocket, seconds), seconds);
    }
    CSocketClose(listenSocket);
}

void IgnoreSignal(int) {}

TEST(ServerOpen, SignalsNeitherEndTheWaitEarlyNorStretchIt) {
    // The service's stop signal arrives during the accept wait (its handler restarts calls,
    // which Linux never does for a socket with a receive time-out): the call still ends at its
    // time-out, as a time-out, so that the accept loop looks at the stop request then.
    struct sigaction action {
    }, old{};
    action.sa_handler = IgnoreSignal;
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    int listenSocket = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, 0, &port), 0);
    int signals = 0;
    AcceptResult r = AcceptOnThread(listenSocket, 2, [&](pthread_t thread) {
        ::pthread_kill(thread, SIGUSR1);
        ++signals;
    });
    ExpectTimedOut(r, 2);
    EXPECT_GT(signals, 1);
    // A connection after the signals is taken as ever.
    int client = -1;
    ASSERT_EQ(CSocketClientOpen(&client, "127.0.0.1", port, 1), 0);
    r = AcceptOnThread(listenSocket, 1);
    EXPECT_EQ(r.rc, 0) << r.error.text;
    EXPECT_EQ(r.ip, "127.0.0.1");
    for (int fd : {r.client, client, listenSocket}) {
        if (fd >= 0)
            CSocketClose(fd);
    }
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(ServerOpen, TakesAConnectionThatComesDuringTheWait) {
    int listenSocket = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, 0, &port), 0);
    int client = -1;
    auto start = Clock::now();
    AcceptResult r = AcceptOnThread(listenSocket, 30, [&](pthread_t) {
        if (client < 0 && SecondsSince(start) > 0.2) {
            EXPECT_EQ(CSocketClientOpen(&client, "127.0.0.1", port, 5), 0);
        }
    });
    EXPECT_EQ(r.rc, 0) << r.error.text;
    EXPECT_EQ(r.ip, "127.0.0.1");
    EXPECT_LT(r.took, 30);  // the connection ended the wait, not the time-out
    for (int fd : {r.client, client, listenSocket}) {
        if (fd >= 0)
            CSocketClose(fd);
    }
}

TEST(ServerOpen, ListeningSocketsMadeElsewhereAreBoundedToo) {
    // Blocking or not, without a receive time-out of their own: the call gives them its
    // time-out, and takes a connection that waits.
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        int fd = -1;
        int port = RawListener(&fd, 4);
        ASSERT_GT(port, 0);
        if (nonBlocking) {
            ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        }
        ExpectTimedOut(AcceptOnThread(fd, 1), 1);
        int client = -1;
        ASSERT_EQ(CSocketClientOpen(&client, "127.0.0.1", port, 1), 0);
        AcceptResult r = AcceptOnThread(fd, 1);
        EXPECT_EQ(r.rc, 0) << r.error.text;
        for (int s : {r.client, client}) {
            if (s >= 0)
                CSocketClose(s);
        }
        ::close(fd);
    }
}

TEST(ServerOpen, AClosedListenersTimeOutIsNotInheritedByItsNumber) {
    // The accept's time-out is set once per listening socket and value. After the library's
    // close the number is free; a blocking listener made elsewhere that gets it has no time-out
    // of its own, and must be given one, or its accept would wait without end.
    int listenSocket = -1;
    int port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, 0, &port), 0);
    ExpectTimedOut(AcceptOnThread(listenSocket, 1), 1);
    ASSERT_EQ(CSocketClose(listenSocket), 0);
    int fd = -1;
    ASSERT_GT(RawListener(&fd, 4), 0);
    if (fd != listenSocket) {
        ::close(fd);
        GTEST_SKIP() << "the system gave the new listener another number";
    }
    ExpectTimedOut(AcceptOnThread(fd, 1), 1);
    ::close(fd);
}
#endif  // _WIN32

TEST(ServerOpen, OnASocketThatDoesNotListenIsARealError) {
    int client = -1;
    char ip[16];
    int notListening = rawsocket::NewTcp();
    ASSERT_GE(notListening, 0);
    EXPECT_EQ(CSocketServerOpen(notListening, &client, ip, 1), kNotListening.code);
    EXPECT_EQ(LastSocketError().result, kNotListening.code);
    rawsocket::Close(notListening);
    EXPECT_EQ(CSocketServerOpen(-1, &client, ip, 1), kMirlanBadArgument);
    EXPECT_EQ(CSocketServerOpen(3, nullptr, ip, 1), kMirlanBadArgument);
    EXPECT_EQ(CSocketServerOpen(3, &client, nullptr, 1), kMirlanBadArgument);
}

// ----------------------------------------------------------------------------------------------
// Connecting

TEST(ClientOpen, WorksWithoutServerInit) {
    // A raw listener: this process never calls CSocketServerInit here (ctest runs each test in
    // a process of its own), as the forwarder and the tools rely on.
    int fd = -1;
    int port = RawListener(&fd, 4);
    ASSERT_GT(port, 0);
    int client = -1;
    EXPECT_EQ(CSocketClientOpen(&client, "127.0.0.1", port, 1), 0) << LastSocketError().text;
    int sent = 0;
    EXPECT_EQ(CSocketWrite(client, "ab", 2, &sent), 0);
    EXPECT_EQ(sent, 2);
    CSocketClose(client);
    rawsocket::Close(fd);
}

TEST(ClientOpen, ClosedPortIsARealError) {
    int port = testsupport::PickFreePort();
    int socket = 5;
    int rc = CSocketClientOpen(&socket, "127.0.0.1", port, 1);
    EXPECT_EQ(rc, kRefused.code);
    EXPECT_EQ(socket, -1);
    LastError e = LastSocketError();
    EXPECT_EQ(e.result, kRefused.code);
    EXPECT_EQ(e.text, Text("connect", kRefused));
}

TEST(ClientOpen, TimesOutAgainstAListenerThatTakesNoMoreConnections) {
    // A listener with a full accept queue drops further SYNs, so the connect hangs like one to
    // a silent host: the time-out must end it, and it counts as no error.
    int fd = -1;
    int port = RawListener(&fd, 0);
    ASSERT_GT(port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i)
        fillers.push_back(rawsocket::ConnectNoWait(port));
    SleepMs(100);

    int socket = -1;
    auto start = Clock::now();
    int rc = CSocketClientOpen(&socket, "127.0.0.1", port, 1);
    double took = SecondsSince(start);
    for (int c : fillers)
        rawsocket::Close(c);
    rawsocket::Close(fd);
    if (rc == 0) {
        CSocketClose(socket);
        GTEST_SKIP() << "this host's TCP accepted past a full queue";
    }
    EXPECT_EQ(rc, kMirlanTimeout);
    EXPECT_EQ(socket, -1);
    EXPECT_LT(took, 1 + kTimeoutSlack);
    EXPECT_EQ(LastSocketError().result, 0);
    EXPECT_EQ(LastSocketError().text, "connect: timed out");
}

struct IPCase {
    const char* text;
    const char* address;  // where the connection went
};

class ClientOpenIP : public ::testing::TestWithParam<IPCase> {};

// Leading zeros are decimal: octal reading would send "010" to 8 and refuse "08".
TEST_P(ClientOpenIP, LeadingZerosAreDecimal) {
    int listenSocket = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, 0, &port), 0);
    int client = -1;
    ASSERT_EQ(CSocketClientOpen(&client, GetParam().text, port, 1), 0) << LastSocketError().text;
    EXPECT_EQ(PeerAddress(client), GetParam().address);
    CSocketClose(client);
    CSocketClose(listenSocket);
}

INSTANTIATE_TEST_SUITE_P(Texts, ClientOpenIP,
                         ::testing::Values(IPCase{"127.0.0.1", "127.0.0.1"},
                                           IPCase{"127.000.000.001", "127.0.0.1"},
                                           IPCase{"127.0.0.010", "127.0.0.10"},
                                           IPCase{"127.000.001.008", "127.0.1.8"},
                                           IPCase{"127.0.0.255", "127.0.0.255"}));

class ClientOpenBadIP : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientOpenBadIP, IsRefusedBeforeAnyConnect) {
    int socket = 5;
    EXPECT_EQ(CSocketClientOpen(&socket, GetParam(), 80, 1), kMirlanBadArgument);
    EXPECT_EQ(socket, -1);
    LastError e = LastSocketError();
    EXPECT_EQ(e.code, kMirlanBadArgument);
    EXPECT_EQ(e.text.rfind("connect: bad argument", 0), 0u) << e.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, ClientOpenBadIP,
                         ::testing::Values("", "127.0.0", "127.0.0.1.5", "256.0.0.1", "127.0.0.1 ",
                                           " 127.0.0.1", "0127.0.0.1", "1..2.3", "1.2.3.",
                                           "0x7f.0.0.1", "localhost", "127.0.0.-1", "127.0.0.1\n",
                                           "99999999999.0.0.1"));

TEST(ClientOpen, RefusesBadPortsAndNullArguments) {
    int socket = -1;
    EXPECT_EQ(CSocketClientOpen(&socket, "127.0.0.1", 0, 1), kMirlanBadArgument);
    EXPECT_EQ(CSocketClientOpen(&socket, "127.0.0.1", 65536, 1), kMirlanBadArgument);
    EXPECT_EQ(CSocketClientOpen(&socket, nullptr, 80, 1), kMirlanBadArgument);
    EXPECT_EQ(CSocketClientOpen(nullptr, "127.0.0.1", 80, 1), kMirlanBadArgument);
}

// ----------------------------------------------------------------------------------------------
// Writing

TEST(Write, SendsEveryByteWhileThePeerReads) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    // More than the socket buffers hold, so the call has to wait for the reader.
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        int fd = pair.server;
        while (received.size() < data.size()) {
            if (rawsocket::Poll(fd, rawsocket::kIn, 5000) <= 0)
                break;
            int n = rawsocket::Recv(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    int sent = -1;
    EXPECT_EQ(CSocketWrite(pair.client, data.data(), static_cast<int>(data.size()), &sent), 0);
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    reader.join();
    EXPECT_TRUE(received == data);
}

TEST(Write, ToAPeerThatClosedFailsWithoutSIGPIPE) {
#ifndef _WIN32
    // The default action of SIGPIPE ends the process: if the library let one through, this test
    // binary would die here. (Windows has no such signal; the error is all there is.)
    struct sigaction old {
    }, dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
#endif

    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    pair.CloseServer();
    int rc = 0;
    // The first write may still be taken; the peer's reset makes a following one fail.
    for (int i = 0; i < 50 && rc == 0; ++i) {
        int sent = 0;
        rc = CSocketWrite(pair.client, "0123456789", 10, &sent);
        if (rc == 0)
            SleepMs(20);
    }
    EXPECT_TRUE(rc == kPeerGone.code || rc == kReset.code) << rc;
    LastError e = LastSocketError();
    EXPECT_EQ(e.code, rc);
    EXPECT_EQ(e.text.rfind("write: ", 0), 0u) << e.text;
#ifndef _WIN32
    ::sigaction(SIGPIPE, &old, nullptr);
#endif
}

TEST(Write, IsBoundedWhenThePeerReadsNothing) {
    int previous = CSocketSetWriteTimeout(1);
    EXPECT_EQ(previous, kMirlanDefaultWriteTimeout);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    std::string data(64 << 20, 'x');  // far more than the loopback buffers take
    int sent = -1;
    auto start = Clock::now();
    int rc = CSocketWrite(pair.client, data.data(), static_cast<int>(data.size()), &sent);
    double took = SecondsSince(start);
    CSocketSetWriteTimeout(previous);
    EXPECT_EQ(rc, kMirlanTimeout);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_LT(took, 1 + kTimeoutSlack);
    EXPECT_EQ(LastSocketError().result, 0);
}

TEST(Write, EmptyWriteSucceedsAndBadArgumentsAreRefused) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    int sent = -1;
    EXPECT_EQ(CSocketWrite(pair.client, nullptr, 0, &sent), 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(CSocketWrite(pair.client, "x", -1, &sent), kMirlanBadArgument);
    EXPECT_EQ(CSocketWrite(pair.client, nullptr, 3, &sent), kMirlanBadArgument);
    EXPECT_EQ(CSocketWrite(-1, "x", 1, &sent), kMirlanBadArgument);
    // *out is optional: the service does not read it.
    EXPECT_EQ(CSocketWrite(pair.client, "x", 1, nullptr), 0);
}

// ----------------------------------------------------------------------------------------------
// Closing, cleanup, local IP

TEST(Close, ClosesOnceAndReportsASecondCloseAsARealError) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    int fd = pair.client;
    pair.client = -1;
    EXPECT_EQ(CSocketClose(fd), 0);
    EXPECT_FALSE(rawsocket::IsOpenSocket(fd));
    // Nothing else in this thread opened a descriptor in between, so fd is still free.
    EXPECT_EQ(CSocketClose(fd), kNoSocket.code);
    EXPECT_EQ(LastSocketError().text, Text("close", kNoSocket));
    EXPECT_EQ(CSocketClose(-1), kMirlanBadArgument);
}

TEST(Close, AfterARefusedFrameStillDeliversTheReply) {
    // The peer sent more than was read (a refused frame's body); closing must not reset the
    // connection under the reply that was just written.
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    ASSERT_TRUE(SendRaw(pair.client, std::string("\x01\x81\xFF", 3) + std::string(255, 'd')));
    SleepMs(50);
    char frame[16];
    EXPECT_EQ(CSocketReadOfLen(pair.server, frame, sizeof frame, 3, 1), kMirlanFrameTooLarge);
    EXPECT_EQ(CSocketWrite(pair.server, "\x01\x85\x00", 3, nullptr), 0);
    EXPECT_EQ(CSocketClose(pair.server), 0);
    pair.server = -1;
    char reply[8];
    int got = 0;
    for (int i = 0; i < 100 && got < 3; ++i) {
        int n = rawsocket::Recv(pair.client, reply + got, sizeof reply - got);
        if (n > 0)
            got += n;
        if (n == 0)
            break;
        if (n < 0 && !rawsocket::WouldBlock())
            break;
        if (n < 0)
            SleepMs(10);
    }
    EXPECT_EQ(got, 3);
}

TEST(Close, EndsItsSideFirstSoThePeersUnreadBytesCauseNoReset) {
    // More unread bytes than a close could take without waiting: a close() that leaves any
    // of them unread answers with a reset, which throws away what is not yet delivered (the
    // reply) and ends the peer's connection with an error instead of its end.
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    ASSERT_TRUE(SendRaw(pair.client, std::string(256 * 1024, 'd')));
    rawsocket::ShutdownWrite(pair.client);
    const std::string reply(
        "\x01\x84\x02"
        "88",
        5);
    EXPECT_EQ(CSocketWrite(pair.server, reply.data(), static_cast<int>(reply.size()), nullptr), 0);

    EXPECT_EQ(CSocketClose(pair.server), 0);
    pair.server = -1;

    std::string received;
    int end = -1;  // 0: the peer's clean end; 1: a failed read (a reset)
    for (int i = 0; i < 500 && end < 0; ++i) {
        char buf[64];
        int n = rawsocket::Recv(pair.client, buf, sizeof buf);
        if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            end = 0;
        } else if (rawsocket::WouldBlock()) {
            rawsocket::Poll(pair.client, rawsocket::kIn, 20);
        } else {
            end = 1;
        }
    }
    EXPECT_EQ(received, reply);
    EXPECT_EQ(end, 0) << "the peer's read failed: the close reset the connection";
}

#ifndef _WIN32
TEST(Close, BytesReadWithTheFrameHoldTheCloseUntilThePeersEnd) {
    // The frame and more come in one segment and the read takes them all, so nothing is left
    // unread when the close looks; yet the peer sent more than its frame, and sends on after
    // its reply. A close at once would answer those bytes with a reset, which the peer's
    // socket keeps as its error.
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    ASSERT_TRUE(SendRaw(pair.client, std::string("\x01\x80\x02"
                                                 "ABmore",
                                                 9)));
    char frame[257];
    ASSERT_EQ(CSocketReadOfLen(pair.server, frame, sizeof frame, 3, 1), 0);
    EXPECT_EQ(std::string(frame, 5), std::string("\x01\x80\x02"
                                                 "AB",
                                                 5));

    std::string received;
    int end = -1;  // 0: the peer's clean end; 1: a failed read
    bool sentMore = false;
    std::thread peer([&] {
        auto readSome = [&] {
            char buf[64];
            int n = rawsocket::Recv(pair.client, buf, sizeof buf);
            if (n > 0)
                received.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                end = 0;
            else if (rawsocket::WouldBlock())
                rawsocket::Poll(pair.client, rawsocket::kIn, 20);
            else
                end = 1;
        };
        for (int i = 0; i < 250 && received.size() < 3 && end < 0; ++i)
            readSome();
        sentMore = SendRaw(pair.client, std::string(64, 'm'));
        rawsocket::ShutdownWrite(pair.client);
        for (int i = 0; i < 250 && end < 0; ++i)
            readSome();
    });
    EXPECT_EQ(CSocketWrite(pair.server, "\x01\x85\x00", 3, nullptr), 0);
    EXPECT_EQ(CSocketClose(pair.server), 0);
    pair.server = -1;
    peer.join();
    EXPECT_EQ(received, std::string("\x01\x85\x00", 3));
    EXPECT_TRUE(sentMore);
    EXPECT_EQ(end, 0);
    int error = 0;
    socklen_t len = sizeof error;
    ASSERT_EQ(::getsockopt(pair.client, SOL_SOCKET, SO_ERROR, &error, &len), 0);
    EXPECT_EQ(error, 0) << "the close reset the connection: " << std::strerror(error);
}
#endif  // _WIN32

TEST(Close, ReturnsAfterItsBoundWhenThePeerNeverEnds) {
    // A peer that sent more than was read, and then neither closes nor stops, holds the close
    // for about a second; then the descriptor goes all the same.
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    ASSERT_TRUE(SendRaw(pair.client, std::string(64, 'd')));
    auto start = Clock::now();
    EXPECT_EQ(CSocketClose(pair.server), 0);
    EXPECT_FALSE(rawsocket::IsOpenSocket(pair.server));
    pair.server = -1;
    EXPECT_LT(SecondsSince(start), 1.0 + kTimeoutSlack * 10);
}

TEST(Close, DoesNotWaitForAPeerThatSentJustItsFrame) {
    // The peer's frame was read whole and the peer stays connected, waiting for nothing more:
    // there is nothing unread and nothing in flight, so the close does not wait for its end. A
    // close that did would take its whole bound, a second.
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    ASSERT_TRUE(SendRaw(pair.client, std::string("\x01\x82\x02"
                                                 "AB",
                                                 5)));
    char frame[16];
    ASSERT_EQ(CSocketReadOfLen(pair.server, frame, sizeof frame, 3, 1), 0);
    EXPECT_EQ(CSocketWrite(pair.server, "\x01\x85\x00", 3, nullptr), 0);
    auto start = Clock::now();
    EXPECT_EQ(CSocketClose(pair.server), 0);
    pair.server = -1;
    EXPECT_LT(SecondsSince(start), 1.0) << "the close waited for the idle peer's end";
    EXPECT_EQ(ReceiveUntilEnd(pair.client), std::string("\x01\x85\x00", 3));
}

TEST(Close, AfterAWholeAnswerThePeerHasTheRequestAndACleanEnd) {
    // The booking exchange from the client's side: a request, the peer's one answer, the close.
    // An answer that came alone is closed on without a look for more; one with bytes behind it
    // takes the lingering path. Either way the peer has the whole request and then our end, no
    // reset, and the close does not wait for the peer.
    const std::string request(309, 'q');
    const std::string answer = std::string(48, '0') + "0003abc";
    for (const std::string& behind : {std::string(), std::string("more")}) {
        SCOPED_TRACE(behind.empty() ? "the answer alone" : "bytes behind the answer");
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
        ASSERT_EQ(
            CSocketWrite(pair.client, request.data(), static_cast<int>(request.size()), nullptr),
            0);
        char got[512];
        size_t have = 0;
        for (int i = 0; i < 250 && have < request.size(); ++i) {
            int n = rawsocket::Recv(pair.server, got + have, sizeof got - have);
            if (n > 0)
                have += static_cast<size_t>(n);
            else if (n < 0 && rawsocket::WouldBlock())
                rawsocket::Poll(pair.server, rawsocket::kIn, 20);
            else
                break;
        }
        ASSERT_EQ(std::string(got, have), request);
        // One send: the answer and what follows it arrive together.
        ASSERT_TRUE(SendRaw(pair.server, answer + behind));
        if (!behind.empty())
            rawsocket::ShutdownWrite(pair.server);  // the lingering close waits for this end
        char buf[309] = {};
        ASSERT_EQ(CSocketReadVarLen(pair.client, buf, 308, 52, 4, 1), 0);
        EXPECT_EQ(std::string(buf), answer);
        auto start = Clock::now();
        EXPECT_EQ(CSocketClose(pair.client), 0);
        pair.client = -1;
        EXPECT_LT(SecondsSince(start), 1.0);

        int end = -1;  // 0: our clean end; 1: a failed read (a reset)
        for (int i = 0; i < 500 && end < 0; ++i) {
            char rest[64];
            int n = rawsocket::Recv(pair.server, rest, sizeof rest);
            if (n == 0)
                end = 0;
            else if (n > 0)
                ADD_FAILURE() << "bytes after the request";
            else if (rawsocket::WouldBlock())
                rawsocket::Poll(pair.server, rawsocket::kIn, 20);
            else
                end = 1;
        }
        EXPECT_EQ(end, 0) << "the peer's read failed: the close reset the connection";
    }
}

TEST(Cleanup, StopsTheCallsUntilTheNextServerInit) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(&pair));
    EXPECT_EQ(CSocketCleanup(), 0);
    int fd = -1;
    char buf[64];
    EXPECT_EQ(CSocketClientOpen(&fd, "127.0.0.1", pair.port, 1), kMirlanNotInitialised);
    EXPECT_EQ(LastSocketError().code, kMirlanNotInitialised);
    EXPECT_EQ(CSocketServerOpen(pair.listen, &fd, buf, 1), kMirlanNotInitialised);
    EXPECT_EQ(CSocketWrite(pair.client, "x", 1, nullptr), kMirlanNotInitialised);
    EXPECT_EQ(CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1), kMirlanNotInitialised);
    EXPECT_EQ(CSocketReadVarLen(pair.server, buf, sizeof buf, 52, 4, 1), kMirlanNotInitialised);
    EXPECT_EQ(CGetLocalIPString(buf, 16), kMirlanNotInitialised);
    EXPECT_EQ(CSocketCleanup(), 0);  // twice is harmless
    // Closing still works, so that nothing leaks after a shut-down.
    EXPECT_EQ(CSocketClose(pair.client), 0);
    pair.client = -1;

    int again = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&again, 0, &port), 0);
    EXPECT_EQ(CSocketClientOpen(&fd, "127.0.0.1", port, 1), 0);
    CSocketClose(fd);
    CSocketClose(again);
}

bool IsDottedQuad(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

TEST(LocalIP, GivesThisHostsIPv4Text) {
    char buf[16];
    ASSERT_EQ(CGetLocalIPString(buf, sizeof buf), 0) << LastSocketError().text;
    EXPECT_TRUE(IsDottedQuad(buf)) << buf;
}

TEST(LocalIP, RefusesABufferTooSmallForTheText) {
    char full[16];
    ASSERT_EQ(CGetLocalIPString(full, sizeof full), 0);
    int need = static_cast<int>(std::strlen(full)) + 1;
    char small[16];
    std::memset(small, 'G', sizeof small);
    EXPECT_EQ(CGetLocalIPString(small, need - 1), kMirlanBadArgument);
    EXPECT_EQ(LastSocketError().code, kMirlanBadArgument);
    for (int i = need - 1; i < 16; ++i)
        EXPECT_EQ(small[i], 'G') << i;
    EXPECT_EQ(CGetLocalIPString(small, need), 0);
    EXPECT_STREQ(small, full);
    EXPECT_EQ(CGetLocalIPString(nullptr, 16), kMirlanBadArgument);
    EXPECT_EQ(CGetLocalIPString(small, 0), kMirlanBadArgument);
}

// ----------------------------------------------------------------------------------------------
// Error reporting

TEST(Errors, EveryOwnCodeHasItsOwnTextAndNoneMeetsAnErrnoValue) {
    std::set<std::string> texts;
    for (int code = kMirlanErrorBase + 1; code <= kMirlanLogLeftOut; ++code) {
        const char* text = mirlan::detail::OwnCodeText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_GT(std::strlen(text), 5u) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), static_cast<size_t>(kMirlanLogLeftOut - kMirlanErrorBase));
    EXPECT_EQ(mirlan::detail::OwnCodeText(kMirlanErrorBase), nullptr);
    EXPECT_EQ(mirlan::detail::OwnCodeText(kMirlanLogLeftOut + 1), nullptr);
#ifndef _WIN32
    // The system knows none of the own numbers as an errno value, so they never meet.
    for (int code = kMirlanErrorBase; code <= kMirlanLogLeftOut; ++code) {
        EXPECT_EQ(strerrordesc_np(code), nullptr) << code;
    }
#endif
}

// The library's words for the system's failures are one table for both systems: every number
// of this system's column reads as its row says. On POSIX they are the C library's own words,
// so a text there reads as it always did. A number the table does not hold still gets a text.
TEST(Errors, KnownSystemErrorsReadAsTheirRowSays) {
    using mirlan::detail::kKnownSystemErrorCount;
    using mirlan::detail::kKnownSystemErrors;
    ASSERT_GT(kKnownSystemErrorCount, 40u);
    char buf[128];
    for (size_t i = 0; i < kKnownSystemErrorCount; ++i) {
        const mirlan::detail::CodeText& row = kKnownSystemErrors[i];
        if (row.code == 0)
            continue;  // a failure this system has no number for
        EXPECT_STREQ(mirlan::detail::SystemErrorText(row.code, buf, sizeof buf), row.text)
            << row.code;
#ifndef _WIN32
        EXPECT_STREQ(strerrordesc_np(row.code), row.text) << row.code;
#endif
    }
    const char* unknown = mirlan::detail::SystemErrorText(7777, buf, sizeof buf);
    ASSERT_NE(unknown, nullptr);
    EXPECT_GT(std::strlen(unknown), 0u);
}

TEST(Errors, TextIsCutToTheCallersBufferAndASuccessClearsIt) {
    int socket = -1;
    ASSERT_EQ(CSocketClientOpen(&socket, "no.such.ip", 80, 1), kMirlanBadArgument);
    char text[8];
    std::memset(text, 'Z', sizeof text);
    int code = 0;
    EXPECT_EQ(CSocketGetError(&code, text, 6), kMirlanBadArgument);
    EXPECT_EQ(code, kMirlanBadArgument);
    EXPECT_STREQ(text, "conne");
    EXPECT_EQ(text[6], 'Z');
    EXPECT_EQ(CSocketGetError(nullptr, nullptr, 0), kMirlanBadArgument);

    char ip[16];
    ASSERT_EQ(CGetLocalIPString(ip, sizeof ip), 0);
    LastError e = LastSocketError();
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.text, "");
}

}  // namespace
