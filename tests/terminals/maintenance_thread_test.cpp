// One run of the maintenance thread in-process, on a kernel thread, against the registry and a
// terminal file in a temporary folder. The terminal library's results come from its fault
// points (the faulty build answers with the armed value without reaching a terminal); an
// unarmed call meets a port where nothing listens and fails with "unreachable".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "extern/duvrok/duvrok.h"
#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"
#include "terminals/maintenance.h"
#include "terminals/registry.h"
#include "tests/support/support.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

const std::string kT1 = "127.000.000.001";
const std::string kT2 = "127.000.000.002";
const std::string kT3 = "127.000.000.003";

std::string Line(const std::string& ip, char flag) {
    return ip + "BDE-Terminal   261212120000000" + "0x80" + "002" + "A" + flag + "\n";
}

class MaintenanceThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        faults::DisarmAll();
        setenv("VARNEK_RUNTIME_DIR", dir.File("runtime").c_str(), 1);
        setenv("VARNEK_DRIVES", dir.File("drives").c_str(), 1);
        setenv("VARNEK_TERMINAL_PORT", std::to_string(ts::PickFreePort()).c_str(), 1);
        setenv("VARNEK_TERMINAL_TIMEOUT", "1", 1);
        ts::MakeDirs(dir.File("drives/D/COMM"));
        ts::MakeDirs(dir.File("download"));
        ts::WriteFile(dir.File("download/FEHL"), "E001\n");
        ts::WriteFile(dir.File("download/GRUND"), "G01\n");
        setenv("VARNEK_DOWNLOAD_DIR", dir.File("download").c_str(), 1);
        ASSERT_NE(CLogInit(logPath.c_str(), 1000, 2000), 0);
        uint32_t error = 0;
        g_newExpFileEvent = kernel::CreateNamedEvent("NewExpFileEvent", true, true, &error);
        ASSERT_NE(g_newExpFileEvent, nullptr);
        std::memset(g_terminalTable.entries, 0, sizeof g_terminalTable.entries);
        g_terminalTable.count.store(0);
    }
    void TearDown() override {
        kernel::CloseHandle(g_newExpFileEvent);
        g_newExpFileEvent = nullptr;
        faults::DisarmAll();
    }

    void Add(const std::string& ip, char flag) {
        int n = g_terminalTable.count.load();
        std::memcpy(g_terminalTable.entries[n].ip, ip.c_str(), ip.size() + 1);
        g_terminalTable.entries[n].downloadFlag = flag;
        g_terminalTable.count.store(n + 1, std::memory_order_release);
    }
    char Flag(int index) { return LoadDownloadFlag(g_terminalTable.entries[index]); }

    // Runs one pass on a thread of its own and waits (bounded) for its end; its exit code.
    uint32_t Run() {
        kernel::Handle thread = kernel::StartThread(BdeSetClockThread);
        EXPECT_NE(thread, nullptr);
        uint32_t code = kernel::kStillActive;
        ts::WaitUntil(
            [&] {
                return kernel::GetThreadExitCode(thread, &code) && code != kernel::kStillActive;
            },
            20s);
        kernel::CloseHandle(thread);
        return code;
    }

    // The log counts an entry that repeats an earlier one; a new init of the same file writes
    // the pending counts, so a repeated entry shows as its first line and a count.
    std::vector<ts::LogEntry> Log() {
        CLogInit(logPath.c_str(), 1000, 2000);
        return ts::ReadLog(logPath);
    }
    std::string TerminalDat() { return dir.File("drives/D/COMM/TERMINAL.DAT"); }

    ts::TempDir dir;
    std::string logPath = dir.File("VARNEK.LOG");
};

TEST_F(MaintenanceThreadTest, EmptyTableTakesTheAnnouncementAndCallsNothing) {
    kernel::ResetEvent(g_newExpFileEvent);
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(kernel::WaitForObject(g_newExpFileEvent, 0), kernel::kWaitSignalled);
    EXPECT_TRUE(Log().empty());
}

TEST_F(MaintenanceThreadTest, ClockResultsBelowOneAreSuccess) {
    Add(kT1, '0');
    for (int result : {0, -5}) {
        faults::Arm("duvrok.setclock", 1, result);
        Run();
    }
    // The two runs log the same entry: the second is the first one's count.
    auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& e : log) {
        EXPECT_EQ(e.text1, "Hinweis: DuvrokSetClock! IP: " + kT1 + " Zeitsetzen erfolgreich!");
        EXPECT_EQ(e.level, 100);
        EXPECT_EQ(e.rc, 0);
        EXPECT_EQ(e.function, "BdeSetClockThread()");
        EXPECT_EQ(e.module, "varnek");
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(log[0].text2, "");
    EXPECT_EQ(log[1].text2, "repeated 1 times");
}

TEST_F(MaintenanceThreadTest, FailedClockSettingIsLoggedWithItsResult) {
    faults::Arm("duvrok.setclock", 1, 4);
    Add(kT1, '0');
    Run();
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text1, "Fehler: DuvrokSetClock! IP: " + kT1);
    EXPECT_EQ(log[0].level, 1);
    EXPECT_EQ(log[0].rc, 4);
    EXPECT_EQ(Flag(0), '0');
}

TEST_F(MaintenanceThreadTest, FailedFirstFileSkipsTheSecond) {
    faults::Arm("duvrok.download", 1, 3);
    Add(kT1, '1');
    Run();
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);  // an attempt at GRUND would fail too and show
    EXPECT_EQ(log[0].text1, "Fehler: DuvrokDownload! IP:" + kT1 + " File:FEHL");
    EXPECT_EQ(log[0].rc, 3);
    EXPECT_EQ(Flag(0), '1');
}

TEST_F(MaintenanceThreadTest, UnreachableTerminalFailsTheFirstFile) {
    ts::WriteFile(TerminalDat(), Line(kT1, '1'));
    Add(kT1, '1');
    Run();
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rc, kDuvrokUnreachable);
    EXPECT_EQ(ts::ReadFile(TerminalDat()), Line(kT1, '1'));
}

TEST_F(MaintenanceThreadTest, BothFilesSetTheFlagInMemoryAndInTheFile) {
    const std::string before = Line(kT2, '1') + Line(kT1, '1') + Line(kT1, '1');
    ts::WriteFile(TerminalDat(), before);
    faults::Arm("duvrok.download", 4, -1);
    Add(kT1, '1');
    Add(kT1, '1');  // listed twice: both served, each marks the first line of the IP
    Run();
    EXPECT_EQ(Flag(0), '0');
    EXPECT_EQ(Flag(1), '0');
    std::string expected = before;
    expected[Line(kT2, '1').size() + 53] = '0';
    EXPECT_EQ(ts::ReadFile(TerminalDat()), expected);
    auto ok = ts::FindLog(Log(), "DuvrokDownload! Dateidownload erfolgreich! IP:" + kT1);
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].level, 100);
    EXPECT_EQ(Log().size(), 2u);
}

TEST_F(MaintenanceThreadTest, MissingTerminalFileStillLogsTheSuccess) {
    faults::Arm("duvrok.download", 2, 0);
    Add(kT1, '1');
    Run();
    EXPECT_EQ(Flag(0), '0');
    EXPECT_FALSE(ts::FileExists(TerminalDat()));
    EXPECT_EQ(ts::FindLog(Log(), "DuvrokDownload! Dateidownload erfolgreich! IP:" + kT1).size(),
              1u);
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(MaintenanceThreadTest, AnnouncementDownloadsToEveryTerminalInsteadOfTheClock) {
    const std::string before = Line(kT1, '0') + Line(kT2, '0') + Line(kT3, '0');
    ts::WriteFile(TerminalDat(), before);
    for (const auto& ip : {kT1, kT2, kT3})
        Add(ip, '0');
    faults::Arm("duvrok.download", 6, 0);
    kernel::ResetEvent(g_newExpFileEvent);
    Run();
    EXPECT_EQ(kernel::WaitForObject(g_newExpFileEvent, 0), kernel::kWaitSignalled);
    auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].text1.rfind("DuvrokDownload! Dateidownload erfolgreich! IP:", 0), 0u);
        EXPECT_EQ(Flag(static_cast<int>(i)), '0');
    }
    EXPECT_EQ(ts::ReadFile(TerminalDat()), before);  // '0' over '0'
    // The announcement is taken: the next run only sets clocks.
    faults::Arm("duvrok.setclock", 3, 0);
    Run();
    EXPECT_EQ(ts::FindLog(Log(), "Hinweis: DuvrokSetClock! IP: " + kT2 + " Zeitsetzen erfolgreich!")
                  .size(),
              1u);
}

// Terminals that log on while a run goes on are served in it when the run has not yet passed
// the end; the run reads the count afresh before each entry. Run under ThreadSanitizer.
TEST_F(MaintenanceThreadTest, EntriesAppendedDuringARunAreServedSafely) {
    faults::Arm("duvrok.setclock", -1, 0);
    Add(kT1, '0');
    kernel::Handle thread = kernel::StartThread(BdeSetClockThread);
    ASSERT_NE(thread, nullptr);
    for (int i = 1; i < kTerminalCapacity; ++i)
        Add(kT2, '0');
    uint32_t code = kernel::kStillActive;
    ASSERT_TRUE(ts::WaitUntil(
        [&] { return kernel::GetThreadExitCode(thread, &code) && code != kernel::kStillActive; },
        20s));
    kernel::CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    auto log = Log();
    EXPECT_GE(log.size(), 1u);
    EXPECT_LE(log.size(), static_cast<size_t>(kTerminalCapacity));
    for (const auto& e : log)
        EXPECT_EQ(e.level, 100);
}

// A stop request ends the run where it is: after the call under way, nothing more is called
// or logged, and the terminal file is left alone.
TEST_F(MaintenanceThreadTest, TerminateEndsTheRunPromptly) {
    // A terminal that accepts and never answers keeps the first download waiting.
    int port = ts::PickFreePort();
    setenv("VARNEK_TERMINAL_PORT", std::to_string(port).c_str(), 1);
    setenv("VARNEK_TERMINAL_TIMEOUT", "60", 1);
    ts::ChildProcess silent(
        {ts::BinPath("bdeterm"), "serve", "--listen", "127.0.0.1:" + std::to_string(port),
         "--store", dir.path(), "--silent"},
        {}, "", dir.path());
    ASSERT_TRUE(ts::WaitUntil(
        [&] { return silent.Stdout().find("listening on") != std::string::npos; }, 10s));
    ts::WriteFile(TerminalDat(), Line(kT1, '1'));
    Add(kT1, '1');
    Add(kT2, '1');
    kernel::Handle thread = kernel::StartThread(BdeSetClockThread);
    std::this_thread::sleep_for(500ms);
    uint32_t code = 0;
    ASSERT_TRUE(kernel::GetThreadExitCode(thread, &code));
    ASSERT_EQ(code, kernel::kStillActive);
    EXPECT_TRUE(kernel::TerminateThread(thread, 1));
    ASSERT_TRUE(kernel::GetThreadExitCode(thread, &code));
    EXPECT_EQ(code, 1u);
    kernel::CloseHandle(thread);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Flag(0), '1');
    EXPECT_EQ(ts::ReadFile(TerminalDat()), Line(kT1, '1'));
}

}  // namespace
