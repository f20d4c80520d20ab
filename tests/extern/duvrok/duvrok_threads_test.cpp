// The terminal library on two threads at once, and a stop request ending a call that waits.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "extern/duvrok/duvrok.h"
#include "extern/kernel/kernel.h"
#include "tests/extern/duvrok/terminal_fixture.h"

namespace {

class DuvrokThreadsTest : public duvroktest::TerminalFixture {};

// Both threads of the service call the library: the maintenance pass and a download request.
TEST_F(DuvrokThreadsTest, TwoThreadsCallingAtOnceEachGetTheirOwnExchange) {
    // Generous under ThreadSanitizer; the terminals answer at once anyway.
    testsupport::SetEnv("VARNEK_TERMINAL_TIMEOUT", "10");
    const std::string fehl(5000, 'F'), grund(7000, 'G');
    PutFile("FEHL", fehl);
    PutFile("GRUND", grund);
    StartTerminal("127.0.0.1");
    StartTerminal("127.0.0.2");
    constexpr int kRounds = 15;
    auto work = [](const char* ip, const char* name, int* failures) {
        for (int i = 0; i < kRounds; ++i) {
            if (DuvrokDownload(ip, name, name, 1) != kDuvrokOk)
                ++*failures;
            if (DuvrokSetClock(ip, "*SYSVAL     ", "1") != kDuvrokOk)
                ++*failures;
        }
    };
    int failuresA = 0, failuresB = 0;
    std::thread a(work, "127.000.000.001", "FEHL    ", &failuresA);
    std::thread b(work, "127.000.000.002", "GRUND   ", &failuresB);
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        auto report = Report(ip);
        ASSERT_EQ(report.size(), 2u * kRounds) << ip;
        for (size_t i = 0; i < report.size(); i += 2) {
            EXPECT_EQ(report[i], std::string(ip) == "127.0.0.1" ? "file FEHL 5000 bytes flag=1"
                                                                : "file GRUND 7000 bytes flag=1");
            EXPECT_EQ(report[i + 1].substr(0, 6), "clock ");
        }
    }
    EXPECT_EQ(testsupport::ReadFile(StoreDir("127.0.0.1") + "/FEHL"), fehl);
    EXPECT_EQ(testsupport::ReadFile(StoreDir("127.0.0.2") + "/GRUND"), grund);
}

std::atomic<int> g_result{-1000};

void SetClockOnSilentTerminal() {
    g_result = DuvrokSetClock("127.0.0.1", "*SYSVAL     ", "1");
}

// The service ends a maintenance pass at its stop: a call that waits for a terminal must return
// at once, not after its time-out.
TEST_F(DuvrokThreadsTest, AStopRequestEndsAWaitingCallAtOnce) {
    testsupport::SetEnv("VARNEK_TERMINAL_TIMEOUT", "60");
    StartTerminal("127.0.0.1", {"--silent"});
    g_result = -1000;
    kernel::Handle thread = kernel::StartThread(SetClockOnSilentTerminal);
    ASSERT_NE(thread, nullptr);
    // The terminal has the request and will never answer: the call now waits.
    ASSERT_TRUE(testsupport::WaitUntil([this] { return !Report("127.0.0.1").empty(); }));

    // TerminateThread gives up (false) when the thread has not ended within its bound.
    EXPECT_TRUE(kernel::TerminateThread(thread, 7));
    uint32_t code = 0;
    EXPECT_TRUE(kernel::GetThreadExitCode(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(g_result.load(), kDuvrokStopped);
    kernel::CloseHandle(thread);
}

}  // namespace
