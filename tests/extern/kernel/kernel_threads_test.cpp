// Threads: start, exit code, the cooperative forced end, Sleep as a cancellation point.
// Labelled "threads": they also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"

namespace {

using namespace std::chrono_literals;

// What the thread entries below report back; the entries take no argument, as in the service.
std::atomic<int> g_steps{0};
std::atomic<bool> g_release{false};
std::atomic<bool> g_sawStop{false};
std::mutex g_shared;  // a lock that the thread takes around its work, as the log does

class ThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_steps = 0;
        g_release = false;
        g_sawStop = false;
    }
    void TearDown() override {
        g_release = true;  // lets a thread that a test left running end before the next test
        faults::DisarmAll();
    }

    // Runs `call` on another thread and fails the test when it has not returned in time: a
    // hang fails the test instead of stalling the suite.
    template <typename F>
    static auto Bounded(F call, std::chrono::seconds bound = 20s) {
        auto result = std::async(std::launch::async, call);
        EXPECT_EQ(result.wait_for(bound), std::future_status::ready) << "call did not return";
        return result.get();
    }

    static bool WaitFor(const std::atomic<bool>& flag) {
        for (int i = 0; i < 2000 && !flag; ++i)
            kernel::Sleep(5);
        return flag;
    }
};

void QuickEntry() {
    g_steps = 1;
}

// Set by the destructor of a thread-local object, which runs in the system's end of the
// thread, after the entry has returned.
std::atomic<bool> g_threadLeft{false};
struct NotesItsThreadsEnd {
    ~NotesItsThreadsEnd() { g_threadLeft = true; }
};
void ThreadLocalEntry() {
    thread_local NotesItsThreadsEnd note;
    (void)note;
}

void WaitForReleaseEntry() {
    while (!g_release)
        kernel::Sleep(2);
    g_steps = 1;
}

void WaitForReleaseThenLeaveEntry() {
    thread_local NotesItsThreadsEnd note;
    (void)note;
    WaitForReleaseEntry();
}

// Work under a lock, a long Sleep outside it, and more work: the service's maintenance shape.
void LongSleepEntry() {
    {
        std::lock_guard<std::mutex> lock(g_shared);
        g_steps = 1;
    }
    kernel::Sleep(60 * 60 * 1000);
    g_sawStop = kernel::ThreadStopRequested();
    if (kernel::ThreadStopRequested())
        return;
    std::lock_guard<std::mutex> lock(g_shared);
    g_steps = 2;
}

void BusyEntry() {
    // Never reaches a cancellation point until released.
    while (!g_release) {
    }
}

TEST_F(ThreadTest, ExitCodeIsStillActiveWhileRunningAndZeroAfterReturn) {
    kernel::Handle t = kernel::StartThread(WaitForReleaseEntry);
    ASSERT_NE(t, nullptr);
    uint32_t code = 0;
    ASSERT_TRUE(kernel::GetThreadExitCode(t, &code));
    EXPECT_EQ(code, kernel::kStillActive);
    EXPECT_EQ(kernel::WaitForObject(t, 0), kernel::kWaitTimeout);
    g_release = true;
    EXPECT_EQ(kernel::WaitForObject(t, 20000), kernel::kWaitSignalled);
    ASSERT_TRUE(kernel::GetThreadExitCode(t, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(g_steps, 1);
    EXPECT_TRUE(kernel::CloseHandle(t));
}

TEST_F(ThreadTest, TerminateEndsALongSleepAtOnceAndLeavesNoLockHeld) {
    kernel::Handle t = kernel::StartThread(LongSleepEntry);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 2000 && g_steps == 0; ++i)
        kernel::Sleep(5);
    ASSERT_EQ(g_steps, 1);
    EXPECT_TRUE(Bounded([t] { return kernel::TerminateThread(t, 7); }));
    uint32_t code = 0;
    ASSERT_TRUE(kernel::GetThreadExitCode(t, &code));
    EXPECT_EQ(code, 7u);  // the code given to TerminateThread
    EXPECT_TRUE(g_sawStop);
    EXPECT_EQ(g_steps, 1);  // the work after the Sleep did not run
    // Nothing the thread held blocks the caller afterwards.
    EXPECT_TRUE(g_shared.try_lock());
    g_shared.unlock();
    EXPECT_TRUE(kernel::CloseHandle(t));
}

TEST_F(ThreadTest, TerminatingAnEndedThreadKeepsItsExitCode) {
    kernel::Handle t = kernel::StartThread(QuickEntry);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kernel::WaitForObject(t, 20000), kernel::kWaitSignalled);
    EXPECT_TRUE(kernel::TerminateThread(t, 9));
    uint32_t code = 1;
    ASSERT_TRUE(kernel::GetThreadExitCode(t, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(kernel::CloseHandle(t));
}

TEST_F(ThreadTest, ClosingTheHandleOfARunningThreadLetsItRunOn) {
    g_threadLeft = false;
    kernel::Handle t = kernel::StartThread(WaitForReleaseThenLeaveEntry);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(kernel::CloseHandle(t));
    g_release = true;
    // Until the thread is through its own end, not only its work: the test's process must not
    // end it halfway through its exit.
    for (int i = 0; i < 4000 && !g_threadLeft; ++i)
        kernel::Sleep(5);
    EXPECT_EQ(g_steps, 1);
    EXPECT_TRUE(g_threadLeft);
}

// An ended thread whose handle is closed must be wholly gone, not still leaving the system's
// thread: a process that ends right after would otherwise end it mid-exit, which Wine has been
// seen to answer with a crash of the whole process after every test had passed.
TEST_F(ThreadTest, AnEndedThreadIsGoneOnceItsHandleIsClosed) {
    for (int round = 0; round < 50; ++round) {
        g_threadLeft = false;
        kernel::Handle t = kernel::StartThread(ThreadLocalEntry);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(kernel::WaitForObject(t, 20000), kernel::kWaitSignalled);
        EXPECT_TRUE(kernel::CloseHandle(t));
        ASSERT_TRUE(g_threadLeft) << "round " << round;
    }
}

TEST_F(ThreadTest, AThreadThatNeverChecksIsLeftRunningAfterTheBound) {
    kernel::Handle t = kernel::StartThread(BusyEntry);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(Bounded([t] { return kernel::TerminateThread(t, 5); }));
    uint32_t code = 0;
    ASSERT_TRUE(kernel::GetThreadExitCode(t, &code));
    EXPECT_EQ(code, kernel::kStillActive);
    g_release = true;
    EXPECT_EQ(kernel::WaitForObject(t, 20000), kernel::kWaitSignalled);
    ASSERT_TRUE(kernel::GetThreadExitCode(t, &code));
    EXPECT_EQ(code, 5u);  // it ended after all, with the code it was given
    EXPECT_TRUE(kernel::CloseHandle(t));
}

TEST_F(ThreadTest, MainThreadSleepsItsTimeAndIsNeverAskedToStop) {
    auto start = std::chrono::steady_clock::now();
    kernel::Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_FALSE(kernel::ThreadStopRequested());
}

TEST_F(ThreadTest, BadHandlesAreRefused) {
    uint32_t code = 0;
    EXPECT_EQ(kernel::StartThread(nullptr), nullptr);
    EXPECT_FALSE(kernel::GetThreadExitCode(nullptr, &code));
    EXPECT_FALSE(kernel::TerminateThread(nullptr, 0));
    EXPECT_FALSE(kernel::CloseHandle(nullptr));
    kernel::Handle t = kernel::StartThread(QuickEntry);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kernel::WaitForObject(t, 20000), kernel::kWaitSignalled);
    EXPECT_TRUE(kernel::CloseHandle(t));
    EXPECT_FALSE(kernel::CloseHandle(t));  // closed already
    EXPECT_FALSE(kernel::GetThreadExitCode(t, &code));
}

TEST_F(ThreadTest, StartFaultPointGivesNoThread) {
    faults::Arm("kernel.start_thread", 1);
    EXPECT_EQ(kernel::StartThread(QuickEntry), nullptr);
    kernel::Handle t = kernel::StartThread(QuickEntry);
    ASSERT_NE(t, nullptr);
    kernel::WaitForObject(t, 20000);
    kernel::CloseHandle(t);
}

}  // namespace
