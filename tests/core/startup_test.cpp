// Start-up and stop of the real gateway: its events, the single instance, the silent and the
// logged start failures, and the two ways to stop it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <memory>

#include "core/varnek.h"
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

// Failures before the log is open leave no trace at all but the exit status of their cause.
struct SilentCase {
    const char* name;
    const char* key;  // setting changed (or null)
    const char* value;
    const char* argument;  // command line word; "<ini>" the parameter file, "<quoted>" it in quotes
    int status;
};

class SilentFailureTest : public GatewayTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentFailureTest, EndsWithItsStatusWithoutTrace) {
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
    EXPECT_EQ(WaitEnded(), c.status);
    EXPECT_EQ(gateway.Stdout() + gateway.Stderr(), "");
    EXPECT_FALSE(ts::FileExists(LogPath()));
    EXPECT_FALSE(ts::FileExists(WorkFile("sub/VARNEK.LOG")));
    EXPECT_FALSE(Listening(srvPort));
    EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentFailureTest,
    ::testing::Values(SilentCase{"MissingFile", nullptr, nullptr, "<missing>", kExitParameterFile},
                      SilentCase{"QuotedPath", nullptr, nullptr, "<quoted>", kExitParameterFile},
                      SilentCase{"UnknownKey", "SRVPORTX", "1", "<ini>", kExitParameterFile},
                      SilentCase{"LogCannotOpen", "LOGDATEI", "sub/VARNEK.LOG", "<ini>", kExitLog}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A runtime folder that others may write (squatted, or made careless) is refused: the one
// failure of the silent start that is named, on standard error, since nothing else would tell
// the administrator why the gateway is not there.
TEST_F(StartupTest, AnUnsafeRuntimeFolderIsNamedOnStandardErrorAndNothingStarts) {
    ASSERT_EQ(::chmod(runtimeDir.c_str(), 0777), 0);
    auto& gateway = Start();
    EXPECT_EQ(WaitEnded(), kExitNamedObjects);
    ::chmod(runtimeDir.c_str(), 0700);
    EXPECT_EQ(gateway.Stdout(), "");
    std::string err = gateway.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("varnek: no usable folder for the named objects (" + runtimeDir +
                            ": writable by group or others)",
                        0),
              0u)
        << err;
    EXPECT_FALSE(Listening(srvPort));
    EXPECT_FALSE(ts::FileExists(runtimeDir + "/VARNEK_MTX"));
    EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
}
#endif  // _WIN32: the runtime folder is a POSIX matter

// Failures after the log is open: one level-1 entry under "VarnekInit()", no listener, no
// start, and the exit status of the cause.
struct LoggedCase {
    const char* name;
    const char* key;    // setting changed (or null)
    const char* value;  // null: the key is left out of the file
    const char* text1;
    int status;
};

class LoggedFailureTest : public GatewayTest, public ::testing::WithParamInterface<LoggedCase> {};

TEST_P(LoggedFailureTest, EndsWithOneEntryAndItsStatus) {
    const LoggedCase& c = GetParam();
    if (c.key != nullptr && c.value != nullptr)
        settings[c.key] = c.value;
    if (c.key != nullptr && c.value == nullptr)
        settings.erase(c.key);
    std::unique_ptr<Listener> busy;
    if (std::string(c.name) == "PortInUse") {
        busy = std::make_unique<Listener>(srvPort);
        ASSERT_TRUE(busy->ok());
    }
    if (std::string(c.name) == "TerminalFileUnreadable")
        ts::MakeDirs(TerminalDat());  // a folder: it opens, but every read fails
    Start();
    EXPECT_EQ(WaitEnded(), c.status);
    auto entries = ts::FindLog(Log(), c.text1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "VarnekInit()");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_EQ(ErrorEntries(Log()), 1u);
    if (busy == nullptr) {
        EXPECT_FALSE(Listening(srvPort));
    }
    EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggedFailureTest,
    ::testing::Values(
        LoggedCase{"PortInUse", nullptr, nullptr, "Fehler: Fkt. CSocketServerInit()!", kExitListen},
        // 16 characters: fits the reader, not the field.
        LoggedCase{"OverlongBookingAddress", "BCHGIP", "192.168.100.2000",
                   "Fehler: BCHGIP zu lang: 192.168.100.2000", kExitSettingRefused},
        // Without a port the system would choose one that no terminal knows.
        LoggedCase{"PortMissing", "SRVPORT", nullptr,
                   "Fehler: SRVPORT fehlt oder ungueltig (1 bis 30000)!", kExitSettingRefused},
        LoggedCase{"PortOutOfRange", "SRVPORT", "40000",
                   "Fehler: SRVPORT fehlt oder ungueltig (1 bis 30000)!", kExitSettingRefused},
        LoggedCase{"PortZero", "SRVPORT", "0",
                   "Fehler: SRVPORT fehlt oder ungueltig (1 bis 30000)!", kExitSettingRefused}
#ifndef _WIN32
        // A folder as the terminal file: on Windows it opens as no file at all (an empty
        // registry), so only here does every read fail.
        ,
        LoggedCase{"TerminalFileUnreadable", nullptr, nullptr,
                   "Fehler: Terminalkonfiguration einlesen (fgets)!", kExitTerminalFile}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, PortInUseEntryCarriesTheSocketError) {
    Listener busy(srvPort);
    ASSERT_TRUE(busy.ok());
    Start();
    EXPECT_EQ(WaitEnded(), kExitListen);
    auto entries = ts::FindLog(Log(), "Fehler: Fkt. CSocketServerInit()!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].rc, 0);
    EXPECT_NE(entries[0].code, 0);
    EXPECT_FALSE(entries[0].text2.empty());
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
    EXPECT_EQ(WaitEnded(), kExitStopped);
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
    EXPECT_EQ(WaitEnded(), kExitStopped);
    EXPECT_TRUE(ts::FileExists(LogPath()));
    EXPECT_EQ(kernel::WaitForObject(stop, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(stop);
}

// A "StopVarnekEvent" that another program made before the start is taken in its own reset
// mode and state. Set, it keeps the gateway running through any number of looks, auto-reset as
// manual-reset (a look that took an auto-reset event's signal would find a stop at the next);
// reset, it stops the gateway at the first look. A reset asks for the stop in either mode.
class PremadeStopEventTest : public GatewayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PremadeStopEventTest, MadeSetItRunsUntilAskedToStop) {
    uint32_t error = 0;
    kernel::Handle stop = kernel::CreateNamedEvent("StopVarnekEvent", GetParam(), true, &error);
    ASSERT_NE(stop, nullptr);
    Start();
    ASSERT_TRUE(WaitStarted());
    // Every connection is followed by a look at the event: three served frames, three looks.
    for (unsigned char i = 0; i < 3; ++i)
        EXPECT_TRUE(SendFrame(srvPort, "127.0.0.1", 0x05, "", i).complete) << "frame " << int(i);
    EXPECT_EQ(kernel::PeekEvent(stop), kernel::kWaitSignalled);
    RequestStop();
    EXPECT_EQ(WaitEnded(), kExitStopped);
    EXPECT_EQ(CountLog("Hinweis: VARNEK beendet! Grund: Stopp angefordert Exitstatus: 0"), 1u);
    EXPECT_EQ(kernel::PeekEvent(stop), kernel::kWaitSignalled);
    kernel::CloseHandle(stop);
}

TEST_P(PremadeStopEventTest, MadeResetItStopsAtTheFirstLook) {
    uint32_t error = 0;
    kernel::Handle stop = kernel::CreateNamedEvent("StopVarnekEvent", GetParam(), false, &error);
    ASSERT_NE(stop, nullptr);
    Start();
    EXPECT_EQ(WaitEnded(), kExitStopped);
    EXPECT_EQ(CountLog("Hinweis: VARNEK beendet! Grund: Stopp angefordert Exitstatus: 0"), 1u);
    EXPECT_EQ(kernel::PeekEvent(stop), kernel::kWaitSignalled);
    kernel::CloseHandle(stop);
}

INSTANTIATE_TEST_SUITE_P(ResetModes, PremadeStopEventTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Manual" : "Auto"; });

}  // namespace
}  // namespace gateway
