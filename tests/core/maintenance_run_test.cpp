// Maintenance runs of the real gateway beside its accept loop: the run at start, the runs at a
// change of the hour, an announced export file, failing downloads, the flag rewritten in the
// terminal file, and a stop while a run is under way. The terminals are `bdeterm serve`
// processes on loopback addresses.
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/core/gateway.h"

namespace gateway {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

const std::string kT1 = "127.000.000.001";
const std::string kT2 = "127.000.000.002";

std::string ClockSet(const std::string& ip) {
    return "Hinweis: DuvrokSetClock! IP: " + ip + " Zeitsetzen erfolgreich!";
}
std::string Downloaded(const std::string& ip) {
    return "DuvrokDownload! Dateidownload erfolgreich! IP:" + ip;
}

// Positions at which two files of the same size differ.
std::vector<size_t> Differences(const std::string& a, const std::string& b) {
    std::vector<size_t> at;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i])
            at.push_back(i);
    }
    return at;
}

class MaintenanceRunTest : public GatewayTest {
  protected:
    void SetUp() override {
        GatewayTest::SetUp();
        settings["TERMCHECK"] = "TRUE";
        PinClockToMidHour();
    }
};

TEST_F(MaintenanceRunTest, RunsAtStartAtEveryChangeOfTheHourAndAfterAnAnnouncement) {
    // T1 still needs its files; T2 has them and only gets its clock set. A line of another
    // terminal sits between them so that the rewrite has to find T2's line.
    const std::string before = TerminalLine(kT1, '1', "xyz") +
                               TerminalLine("010.001.020.255", '1') + TerminalLine(kT2, '0');
    ts::WriteFile(TerminalDat(), before);
    StartTerminal("127.0.0.1");
    StartTerminal("127.0.0.2");
    Start();
    ASSERT_TRUE(WaitStarted());

    // The run at start: T1 both files, then the mark in the terminal file; T2 its clock.
    ASSERT_TRUE(WaitLog(Downloaded(kT1)));
    ASSERT_TRUE(WaitLog(ClockSet(kT2)));
    EXPECT_EQ(ts::ReadFile(storeDir + "/127.0.0.1/FEHL"), "E001 Material fehlt\n");
    EXPECT_EQ(ts::ReadFile(storeDir + "/127.0.0.1/GRUND"), "G01 Ruestzeit\n");
    const std::string after = ts::ReadFile(TerminalDat());
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(Differences(before, after), std::vector<size_t>{53});
    EXPECT_EQ(after[53], '0');

    // The hour moves on: one more run, now a clock setting for both.
    SetClockOffset(3600);
    ASSERT_TRUE(WaitLog(ClockSet(kT1)));
    ASSERT_TRUE(WaitLog(ClockSet(kT2), 2));
    // ...and back: a change in either direction counts.
    SetClockOffset(0);
    ASSERT_TRUE(WaitLog(ClockSet(kT1), 2));
    ASSERT_TRUE(WaitLog(ClockSet(kT2), 3));
    EXPECT_EQ(CountLog(Downloaded(kT1)), 1u);

    // An announced export file: the next run downloads both files to every terminal and takes
    // the announcement (the event is signalled again).
    ASSERT_EQ(RunTool("varnekctl", {"announce"}), 0);
    SetClockOffset(2 * 3600);
    ASSERT_TRUE(WaitLog(Downloaded(kT1), 2));
    ASSERT_TRUE(WaitLog(Downloaded(kT2)));
    EXPECT_EQ(kernel::ProbeNamedEvent("NewExpFileEvent"), kernel::ProbeResult::kSignalled);
    EXPECT_EQ(ts::ReadFile(storeDir + "/127.0.0.2/GRUND"), "G01 Ruestzeit\n");
    // T2's line already held '0' and T1's got it in the first run: the file is as it was then.
    EXPECT_EQ(ts::ReadFile(TerminalDat()), after);
    EXPECT_EQ(ts::FindLog(Log(), "Fehler: DuvrokSetClock! IP: " + kT1).size(), 0u);

    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

TEST_F(MaintenanceRunTest, NoRunAtStartWithAnEmptyRegistryButAtTheNextHour) {
    StartTerminal("127.0.0.1");
    Start();
    ASSERT_TRUE(WaitStarted());
    // A terminal logs on meanwhile; the first run, at the change of the hour, serves it.
    Reply r = SendFrame(srvPort, "127.0.0.1", 0x80, "AB");
    ASSERT_TRUE(r.complete);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(CountLog(Downloaded(kT1)), 0u);
    SetClockOffset(-3600);
    ASSERT_TRUE(WaitLog(Downloaded(kT1)));
    EXPECT_EQ(ts::ReadLines(TerminalDat())[0].substr(52, 2), "A0");
}

// Terminals every 0.3 s keep every accept call from timing out (SRVTOUT 2): the change of the
// hour is seen after a connection all the same, and the next run starts.
TEST_F(MaintenanceRunTest, ChangeOfTheHourStartsARunUnderSteadyTraffic) {
    settings["SRVTOUT"] = "2";
    ts::WriteFile(TerminalDat(), TerminalLine(kT1, '0'));
    StartTerminal("127.0.0.1");
    Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(WaitLog(ClockSet(kT1)));  // the run at start

    int sent = 0;
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (CountLog(ClockSet(kT1)) < 2 && std::chrono::steady_clock::now() < bound) {
        if (sent == 2)
            SetClockOffset(3600);
        SendFrame(srvPort, "127.0.0.4", 0x05, "", static_cast<unsigned char>(sent++));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(CountLog(ClockSet(kT1)), 2u) << "after " << sent << " connections";
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

// A download that fails: one error entry naming the file, the flag and the file unchanged.
struct FailCase {
    const char* name;
    const char* missingFile;  // removed from the download folder, or null
    const char* faults;       // VARNEK_FAULTS for varnek_faulty, or null
    int rc;
    const char* file;  // as the entry names it
};

class FailingDownloadTest : public MaintenanceRunTest,
                            public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailingDownloadTest, IsLoggedAndLeavesTheFlag) {
    const FailCase& c = GetParam();
    if (c.missingFile != nullptr)
        std::remove((downloadDir + "/" + c.missingFile).c_str());
    if (c.faults != nullptr)
        extraEnv.push_back(std::string("VARNEK_FAULTS=") + c.faults);
    const std::string before = TerminalLine(kT1, '1');
    ts::WriteFile(TerminalDat(), before);
    StartTerminal("127.0.0.1");
    Start(c.faults != nullptr ? "varnek_faulty" : "varnek");
    ASSERT_TRUE(WaitStarted());

    const std::string text = "Fehler: DuvrokDownload! IP:" + kT1 + " File:" + c.file;
    ASSERT_TRUE(WaitLog(text));
    auto entries = ts::FindLog(Log(), text);
    EXPECT_EQ(entries[0].rc, c.rc);
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(entries[0].function, "BdeSetClockThread()");
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
    EXPECT_EQ(CountLog(Downloaded(kT1)), 0u);
    EXPECT_EQ(ts::ReadFile(TerminalDat()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingDownloadTest,
    ::testing::Values(FailCase{"FirstFileMissing", "FEHL", nullptr, 10, "FEHL"},
                      FailCase{"SecondFileMissing", "GRUND", nullptr, 10, "GRUND   "},
                      FailCase{"FirstFileResult3", nullptr, "duvrok.download=3", 3, "FEHL"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counters follow the runs: started, ended, and what the last one did, counted afresh.
TEST_F(MaintenanceRunTest, CountersShowWhatTheLastRunDid) {
    // T1 still needs its files, T2's clock setting fails once (the fault's first hit).
    extraEnv.push_back("VARNEK_FAULTS=duvrok.setclock*1=5");
    ts::WriteFile(TerminalDat(), TerminalLine(kT1, '1') + TerminalLine(kT2, '0'));
    StartTerminal("127.0.0.1");
    StartTerminal("127.0.0.2");
    Start("varnek_faulty");
    ASSERT_TRUE(WaitStarted());

    // The maintenance object of `status --json` once `ended` runs have ended (bounded).
    auto maintenanceAfter = [&](int ended) {
        const std::regex object(R"re("maintenance": \{[^}]*\})re");
        std::string found;
        ts::WaitUntil(
            [&] {
                std::string out;
                RunTool("varnekctl", {"status", "--json"}, &out);
                std::smatch m;
                found = std::regex_search(out, m, object) ? m.str() : out;
                return found.find("\"ended\": " + std::to_string(ended) + ",") != std::string::npos;
            },
            20s);
        return found;
    };
    const std::regex time(
        R"re("last_start": "[0-9-]+T[0-9:]+Z", "last_end": "[0-9-]+T[0-9:]+Z")re");

    std::string first = maintenanceAfter(1);
    EXPECT_NE(first.find("\"runs\": 1, \"ended\": 1,"), std::string::npos) << first;
    EXPECT_NE(first.find("\"clocks\": 0, \"downloads\": 1, \"failures\": 1}"), std::string::npos)
        << first;
    EXPECT_TRUE(std::regex_search(first, time)) << first;

    // The next hour: both terminals only get their clocks set, and the fault is used up.
    SetClockOffset(3600);
    std::string second = maintenanceAfter(2);
    EXPECT_NE(second.find("\"runs\": 2, \"ended\": 2,"), std::string::npos) << second;
    EXPECT_NE(second.find("\"clocks\": 2, \"downloads\": 0, \"failures\": 0}"), std::string::npos)
        << second;

    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

// A terminal file an earlier installation wrote with CR LF, with a line LF after it as a gateway
// on Linux appends one: read whole, and each downloaded terminal's flag is rewritten in place,
// nothing moved.
TEST_F(MaintenanceRunTest, ACrLfTerminalFileIsReadWholeAndMarkedInPlace) {
    std::string first = TerminalLine(kT1, '1', "xyz");
    first.insert(first.size() - 1, "\r");
    const std::string before = first + TerminalLine(kT2, '1');
    ts::WriteFile(TerminalDat(), before);
    StartTerminal("127.0.0.1");
    StartTerminal("127.0.0.2");
    Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(WaitLog(Downloaded(kT1)));
    ASSERT_TRUE(WaitLog(Downloaded(kT2)));
    const std::string after = ts::ReadFile(TerminalDat());
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(Differences(before, after), (std::vector<size_t>{53, first.size() + 53}));
    EXPECT_EQ(after[53], '0');
    EXPECT_EQ(after[first.size() + 53], '0');
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

// A terminal file the system will not open for the mark (every open for update fails): the
// terminal has both files all the same, so the run logs the download's success and no error,
// the file stays byte for byte as it was, and the table keeps the flag '0', so the next run
// sets the terminal's clock rather than downloading again.
TEST_F(MaintenanceRunTest, AMarkWhoseFileCannotBeOpenedLosesNothing) {
    extraEnv.push_back("VARNEK_FAULTS=kernel.open_update");
    const std::string before = TerminalLine(kT1, '1', "xyz");
    ts::WriteFile(TerminalDat(), before);
    StartTerminal("127.0.0.1");
    Start("varnek_faulty");
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(WaitLog(Downloaded(kT1)));
    EXPECT_EQ(ts::ReadFile(storeDir + "/127.0.0.1/GRUND"), "G01 Ruestzeit\n");
    EXPECT_EQ(ts::ReadFile(TerminalDat()), before);
    SetClockOffset(3600);
    ASSERT_TRUE(WaitLog(ClockSet(kT1)));
    EXPECT_EQ(CountLog(Downloaded(kT1)), 1u);
    for (const auto& e : Log())
        EXPECT_NE(e.level, 1) << e.text1;
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
    EXPECT_EQ(ts::ReadFile(TerminalDat()), before);
}

TEST_F(MaintenanceRunTest, StopEndsARunUnderWayWithoutWaitingForIt) {
    // The terminal never answers and the library would wait a minute for it.
    extraEnv.push_back("VARNEK_TERMINAL_TIMEOUT=60");
    const std::string before = TerminalLine(kT1, '1');
    ts::WriteFile(TerminalDat(), before);
    StartTerminal("127.0.0.1", {"--silent"});
    Start();
    ASSERT_TRUE(WaitStarted());
    std::this_thread::sleep_for(1500ms);  // the run is waiting for the terminal now
    kernel::Handle stop = kernel::OpenNamedEvent("StopVarnekEvent");
    ASSERT_EQ(RunTool("varnekctl", {"stop"}), 0);
    // Far less than the library's minute: the stop did not wait for the run.
    EXPECT_EQ(WaitEnded(20s), 0);
    EXPECT_EQ(kernel::WaitForObject(stop, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(stop);
    // The stopped call is neither a success nor a terminal's failure.
    EXPECT_EQ(CountLog(Downloaded(kT1)), 0u);
    EXPECT_EQ(ts::FindLog(Log(), "Fehler: DuvrokDownload! IP:" + kT1 + " File:FEHL").size(), 0u);
    EXPECT_EQ(ts::ReadFile(TerminalDat()), before);
}

// A run that cannot be started is not logged; the next change of the hour tries again.
TEST_F(MaintenanceRunTest, FailedThreadStartIsRetriedAtTheNextHour) {
    extraEnv.push_back("VARNEK_FAULTS=kernel.start_thread*1,duvrok.setclock=0");
    ts::WriteFile(TerminalDat(), TerminalLine(kT1, '0'));
    Start("varnek_faulty");
    ASSERT_TRUE(WaitStarted());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(CountLog(ClockSet(kT1)), 0u);
    // Nothing but the notice of the start.
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text1.rfind("Hinweis: VARNEK gestartet!", 0), 0u) << log[0].text1;
    SetClockOffset(3600);
    ASSERT_TRUE(WaitLog(ClockSet(kT1)));
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

TEST_F(MaintenanceRunTest, TermcheckOffStartsNoRun) {
    settings["TERMCHECK"] = "FALSE";
    ts::WriteFile(TerminalDat(), TerminalLine(kT1, '1'));
    auto& terminal = StartTerminal("127.0.0.1");
    Start();
    ASSERT_TRUE(WaitStarted());
    SetClockOffset(3600);
    std::this_thread::sleep_for(2500ms);
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
    EXPECT_EQ(CountLog(Downloaded(kT1)), 0u);
    EXPECT_EQ(terminal.Stdout().find("file "), std::string::npos);
}

}  // namespace
}  // namespace gateway
