// Two threads in the library at once, as the accept loop and the maintenance thread are: each
// sees only its own last error, sockets of the two do not meet, and the log stays whole.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extern/mirlan/mirlan.h"
#include "tests/extern/mirlan/loopback.h"
#include "tests/support/support.h"

namespace {

using namespace mirlantest;

TEST(Threads, EachThreadSeesOnlyItsOwnLastError) {
    int closedPort = testsupport::PickFreePort();
    int listenSocket = -1, port = 0;
    ASSERT_EQ(CSocketServerInit(&listenSocket, 0, &port), 0);
    // All three make their call, meet, and only then ask for their error: a shared error
    // state would show each the last one of any thread.
    testsupport::Rendezvous meet(3);
    LastError refused, badArgument, timedOut;
    int rcRefused = 0, rcBad = 0, rcTimeout = 0;
    std::thread a([&] {
        int fd = -1;
        rcRefused = CSocketClientOpen(&fd, "127.0.0.1", closedPort, 1);
        meet.ArriveAndWait();
        refused = LastSocketError();
    });
    std::thread b([&] {
        char buf[8];
        rcBad = CSocketReadOfLen(-1, buf, sizeof buf, 3, 1);
        meet.ArriveAndWait();
        badArgument = LastSocketError();
    });
    std::thread c([&] {
        int fd = -1;
        char ip[16];
        rcTimeout = CSocketServerOpen(listenSocket, &fd, ip, 1);
        meet.ArriveAndWait();
        timedOut = LastSocketError();
    });
    a.join();
    b.join();
    c.join();
    CSocketClose(listenSocket);

    EXPECT_EQ(rcRefused, kRefused.code);
    EXPECT_EQ(refused.code, kRefused.code);
    EXPECT_EQ(refused.text, Text("connect", kRefused));
    EXPECT_EQ(rcBad, kMirlanBadArgument);
    EXPECT_EQ(badArgument.code, kMirlanBadArgument);
    EXPECT_EQ(rcTimeout, kMirlanTimeout);
    EXPECT_EQ(timedOut.result, 0);
    EXPECT_EQ(timedOut.text, "accept: timed out");
}

TEST(Threads, TwoThreadsServeTheirOwnConnectionsAtOnce) {
    auto serve = [](char tag, std::string* failure) {
        Pair pair;
        MakePair(&pair);
        for (int round = 0; round < 50; ++round) {
            std::string frame = {tag, '\x81', '\x02', tag, static_cast<char>('0' + round % 10)};
            int sent = 0;
            if (CSocketWrite(pair.client, frame.data(), 5, &sent) != 0) {
                *failure = "write " + LastSocketError().text;
                return;
            }
            char buf[257];
            if (CSocketReadOfLen(pair.server, buf, sizeof buf, 3, 1) != 0) {
                *failure = "read " + LastSocketError().text;
                return;
            }
            if (std::string(buf, 5) != frame) {
                *failure = "frame of the other thread";
                return;
            }
        }
    };
    std::string failA, failB;
    std::thread a(serve, 'A', &failA);
    std::thread b(serve, 'B', &failB);
    a.join();
    b.join();
    EXPECT_EQ(failA, "");
    EXPECT_EQ(failB, "");
}

// ----------------------------------------------------------------------------------------------
// The log under two writers

class LogThreads : public ::testing::Test {
  protected:
    void TearDown() override { CLogClose(); }

    // Two threads write `perThread` entries each, numbered "<thread> <n>".
    void WriteFromTwoThreads(int perThread) {
        testsupport::Rendezvous start(2);  // both begin together, so their entries interleave
        auto writer = [perThread, &start](int id) {
            start.ArriveAndWait();
            for (int n = 0; n < perThread; ++n) {
                std::string text = std::to_string(id) + " " + std::to_string(n);
                CLogWrite("varnek", "BdeSetClockThread()", 1, n, id, text.c_str(),
                          "padding to make the entry some hundred bytes long.............");
            }
        };
        std::thread a(writer, 1);
        std::thread b(writer, 2);
        a.join();
        b.join();
    }

    testsupport::TempDir dir_;
    std::string path_ = dir_.File("varnek.log");
};

TEST_F(LogThreads, EveryEntryIsOneWholeLine) {
    ASSERT_NE(CLogInit(path_.c_str(), 1000, 0), 0);
    constexpr int kPerThread = 500;
    WriteFromTwoThreads(kPerThread);
    auto lines = testsupport::ReadLines(path_);
    auto log = testsupport::ReadLog(path_);
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    ASSERT_EQ(log.size(), lines.size());  // every line parses: nothing torn or mixed
    std::map<int, int> next;              // per writer, entries in the order it wrote them
    std::set<long> threads;
    for (const auto& e : log) {
        EXPECT_EQ(e.text1, std::to_string(e.code) + " " + std::to_string(e.rc));
        EXPECT_EQ(e.rc, next[e.code]++);
        threads.insert(e.thread);
    }
    EXPECT_EQ(threads.size(), 2u);
}

TEST_F(LogThreads, RotationLosesNoEntryOfTheLastTwoGenerations) {
    constexpr int kBound = 2048;
    ASSERT_NE(CLogInit(path_.c_str(), 1000, kBound / 1024), 0);
    constexpr int kPerThread = 300;  // some 60 KB in all: dozens of rotations while both write
    WriteFromTwoThreads(kPerThread);

    // The newest two generations are enough here. What the two files hold must be, for each writer
    // found there, an unbroken run of its entries that ends with its last: a torn, lost or
    // doubled line inside the kept window breaks the run.
    std::string old = path_ + ".1";
    ASSERT_TRUE(testsupport::FileExists(old));
    std::vector<testsupport::LogEntry> kept = testsupport::ReadLog(old);
    auto current = testsupport::ReadLog(path_);
    EXPECT_EQ(testsupport::ReadLines(old).size(), kept.size());
    EXPECT_EQ(testsupport::ReadLines(path_).size(), current.size());
    EXPECT_LE(testsupport::ReadFile(old).size(), static_cast<size_t>(kBound));
    EXPECT_LE(testsupport::ReadFile(path_).size(), static_cast<size_t>(kBound));
    kept.insert(kept.end(), current.begin(), current.end());

    std::map<int, std::vector<int>> runs;
    for (const auto& e : kept) {
        EXPECT_EQ(e.text1, std::to_string(e.code) + " " + std::to_string(e.rc));
        runs[e.code].push_back(e.rc);
    }
    for (auto& [writer, run] : runs) {
        SCOPED_TRACE("writer " + std::to_string(writer));
        ASSERT_FALSE(run.empty());
        EXPECT_EQ(run.back(), kPerThread - 1);
        for (size_t i = 1; i < run.size(); ++i)
            EXPECT_EQ(run[i], run[i - 1] + 1);
    }
    // The kept window is not trivially small: the old file was full when it was rotated.
    EXPECT_GT(kept.size(), 20u);
}

}  // namespace
