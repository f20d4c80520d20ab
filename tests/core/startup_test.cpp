// Start-up and stop of the real gateway: its events, the single instance, the silent and the
// logged start failures, and the two ways to stop it.
#include <signal.h>

#include "tests/core/gateway.h"

namespace gateway {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

bool Signalled(const char* name) {
    kernel::Handle event = kernel::OpenNamedEvent(name);
    bool set = event != nullptr && kernel::WaitForObject(event, 0) == kernel::kWaitSignalled;
    kernel::CloseHandle(event);
    return set;
}

size_t ErrorEntries(const std::vector<ts::LogEntry>& log) {
    size_t n = 0;
    for (const auto& e : log)
        n += e.level == 1 ? 1 : 0;
    return n;
}

using StartupTest = GatewayTest;

TEST_F(StartupTest, StartSignalsItsEventsAndListens) {
    auto& gateway = Start();
    ASSERT_TRUE(WaitStarted());
    EXPECT_TRUE(Signalled("StopVarnekEvent"));
    EXPECT_TRUE(Signalled("NewExpFileEvent"));
    EXPECT_EQ(ErrorEntries(Log()), 0u);
    // Last: the probe's empty connection is itself a failed frame read for the log.
    EXPECT_TRUE(Listening(srvPort));
    EXPECT_TRUE(gateway.Running());
}

TEST_F(StartupTest, EmptyCommandLineReadsTheDefaultFile) {
    WriteParameterFile(commDir + "/MIRLAN.INI");
    Start("varnek", {});
    ASSERT_TRUE(WaitStarted());
    EXPECT_TRUE(Listening(srvPort));
}

TEST_F(StartupTest, SecondInstanceEndsAtOnceAndChangesNothing) {
    Start();
    ASSERT_TRUE(WaitStarted());
    // An announcement that the second start must not touch (no maintenance runs: TERMCHECK off).
    kernel::Handle announce = kernel::OpenNamedEvent("NewExpFileEvent");
    ASSERT_NE(announce, nullptr);
    kernel::ResetEvent(announce);

    auto second = settings;
    settings["LOGDATEI"] = "SECOND.LOG";
    settings["SRVPORT"] = std::to_string(ts::PickFreePort());
    WriteParameterFile(dir.File("second.ini"));
    settings = second;
    int code = -1;
    ts::ChildProcess other({ts::BinPath("varnek"), dir.File("second.ini")}, Environment(), workDir,
                           dir.path());
    ASSERT_TRUE(other.Wait(10s, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(other.Stdout() + other.Stderr(), "");
    EXPECT_FALSE(ts::FileExists(WorkFile("SECOND.LOG")));

    EXPECT_EQ(kernel::WaitForObject(announce, 0), kernel::kWaitTimeout);
    kernel::CloseHandle(announce);
    EXPECT_TRUE(Signalled("StartVarnekEvent"));
    EXPECT_TRUE(Signalled("StopVarnekEvent"));
    EXPECT_TRUE(child->Running());
}

// Failures before the log is open end the process with 0 and leave no trace at all.
struct SilentCase {
    const char* name;
    const char* key;  // setting changed (or null)
    const char* value;
    const char* argument;  // command line word; "<ini>" the parameter file, "<quoted>" it in quotes
};

class SilentFailureTest : public GatewayTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentFailureTest, EndsWithZeroWithoutTrace) {
    const SilentCase& c = GetParam();
    if (c.key != nullptr)
        settings[c.key] = c.value;
    WriteParameterFile();
    std::string argument = c.argument;
    if (argument == "<quoted>")
        argument = "\"" + parameterFile + "\"";
    if (argument == "<missing>")
        argument = dir.File("nothing.ini");
    auto& gateway = Start("varnek", {argument});
    EXPECT_EQ(WaitEnded(), 0);
    EXPECT_EQ(gateway.Stdout() + gateway.Stderr(), "");
    EXPECT_FALSE(ts::FileExists(LogPath()));
    EXPECT_FALSE(ts::FileExists(WorkFile("sub/VARNEK.LOG")));
    EXPECT_FALSE(Listening(srvPort));
    EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentFailureTest,
                         ::testing::Values(SilentCase{"MissingFile", nullptr, nullptr, "<missing>"},
                                           SilentCase{"QuotedPath", nullptr, nullptr, "<quoted>"},
                                           SilentCase{"UnknownKey", "SRVPORTX", "1", "<ini>"},
                                           SilentCase{"LogCannotOpen", "LOGDATEI", "sub/VARNEK.LOG",
                                                      "<ini>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures after the log is open: one level-1 entry under "VarnekInit()", no start.
TEST_F(StartupTest, PortInUseIsLoggedAndTheStartFails) {
    Listener busy(srvPort);
    ASSERT_TRUE(busy.ok());
    Start();
    EXPECT_EQ(WaitEnded(), 0);
    auto entries = ts::FindLog(Log(), "Fehler: Fkt. CSocketServerInit()!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "VarnekInit()");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_NE(entries[0].rc, 0);
    EXPECT_NE(entries[0].code, 0);
    EXPECT_FALSE(entries[0].text2.empty());
    EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
}

TEST_F(StartupTest, OverlongBookingAddressIsRefusedWithAnEntry) {
    settings["BCHGIP"] = "192.168.100.2000";  // 16 characters: fits the reader, not the field
    Start();
    EXPECT_EQ(WaitEnded(), 0);
    auto entries = ts::FindLog(Log(), "Fehler: BCHGIP zu lang: 192.168.100.2000");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "VarnekInit()");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_FALSE(Listening(srvPort));
    EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Stopping

struct StopCase {
    const char* name;
    bool throughSignal;
};

class StopTest : public GatewayTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, EndsWithZeroAndLeavesTheStopEventSignalled) {
    auto& gateway = Start();
    ASSERT_TRUE(WaitStarted());
    // Held across the end, so the event outlives the gateway and its last state can be read.
    kernel::Handle stop = kernel::OpenNamedEvent("StopVarnekEvent");
    ASSERT_NE(stop, nullptr);
    if (GetParam().throughSignal) {
        gateway.Signal(SIGTERM);
    } else {
        EXPECT_EQ(RunTool("varnekctl", {"stop"}), 0);
    }
    EXPECT_EQ(WaitEnded(), 0);
    EXPECT_EQ(kernel::WaitForObject(stop, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(stop);
    EXPECT_EQ(ErrorEntries(Log()), 0u);
    EXPECT_EQ(gateway.Stdout() + gateway.Stderr(), "");
    EXPECT_FALSE(Listening(srvPort));
}

#ifdef _WIN32
// A windowless Windows process has no signal that asks it to stop: the event is the only way.
const StopCase kStopWays[] = {{"Varnekctl", false}};
#else
const StopCase kStopWays[] = {{"Varnekctl", false}, {"Sigterm", true}};
#endif

INSTANTIATE_TEST_SUITE_P(Ways, StopTest, ::testing::ValuesIn(kStopWays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, StopEventResetBeforeTheStartStopsAtTheFirstTimeOut) {
    uint32_t error = 0;
    kernel::Handle stop = kernel::CreateNamedEvent("StopVarnekEvent", true, false, &error);
    ASSERT_NE(stop, nullptr);
    Start();
    EXPECT_EQ(WaitEnded(), 0);
    EXPECT_TRUE(ts::FileExists(LogPath()));
    EXPECT_EQ(kernel::WaitForObject(stop, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(stop);
}

}  // namespace
}  // namespace gateway
