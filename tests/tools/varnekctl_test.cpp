// varnekctl as a real binary against objects that a helper process holds the way the gateway
// does: the mutex owned, three events. On Windows also a gateway of the global namespace, as one
// started at boot under the system account is seen from a desktop session.
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "extern/kernel/kernel.h"
#include "tests/extern/kernel/kernel_test_util.h"

namespace {

using kernel::ProbeResult;

#ifdef _WIN32
constexpr int kKill = 9;  // the test support ends a child at once for any signal
#else
constexpr int kKill = SIGKILL;
#endif

class VarnekctlTest : public kerneltest::RuntimeDirTest {
  protected:
    // Runs varnekctl with `args` in this test's runtime folder; returns its exit code. Its
    // output comes with the line ends of the platform; here they are line feeds.
    int Ctl(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), testsupport::BinPath("varnekctl"));
        int code = testsupport::RunToEnd(std::move(args), {RuntimeEnv()}, out);
        if (out != nullptr)
            std::erase(*out, '\r');
        return code;
    }

    // The objects of a started gateway, held by a helper process; `prefix` is the namespace.
    std::unique_ptr<testsupport::ChildProcess> Gateway(std::vector<std::string> then = {"hold"},
                                                       const std::string& prefix = "") {
        std::vector<std::string> steps = {"mutex:" + prefix + "VARNEK_MTX:1",
                                          "event:" + prefix + "NewExpFileEvent:1",
                                          "event:" + prefix + "StopVarnekEvent:1",
                                          "event:" + prefix + "StartVarnekEvent:1", "ready"};
        steps.insert(steps.end(), then.begin(), then.end());
        auto child = Helper(steps);
        EXPECT_TRUE(SaysLine(*child, "ready")) << child->Stdout();
        return child;
    }
};

TEST_F(VarnekctlTest, StatusWhenNothingRunsSaysSoAndLeavesNothingBehind) {
    std::string out;
    EXPECT_EQ(Ctl({"status"}, &out), 3);
    EXPECT_NE(out.find("instance:         not running"), std::string::npos) << out;
    EXPECT_NE(out.find("started:          no"), std::string::npos) << out;
    EXPECT_EQ(Ctl({"stop"}), 1);
    EXPECT_EQ(Ctl({"announce"}), 1);
    // A start after these looks finds no object: every create is new, in its own state.
    uint32_t lastError = 99;
    kernel::Handle m = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError, 0u);
    for (const char* name : {"NewExpFileEvent", "StopVarnekEvent", "StartVarnekEvent"}) {
        kernel::Handle e = kernel::CreateNamedEvent(name, true, false, &lastError);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(lastError, 0u) << name;
        EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitTimeout) << name;
        kernel::CloseHandle(e);
    }
    kernel::CloseHandle(m);
}

TEST_F(VarnekctlTest, StatusOfARunningInstance) {
    auto gateway = Gateway();
    std::string out;
    EXPECT_EQ(Ctl({"status"}, &out), 0);
    EXPECT_NE(out.find("instance:         running"), std::string::npos) << out;
    EXPECT_NE(out.find("started:          yes"), std::string::npos) << out;
    EXPECT_NE(out.find("StopVarnekEvent:  signalled\n"), std::string::npos) << out;
#ifdef _WIN32
    EXPECT_NE(out.find("namespace:        this session"), std::string::npos) << out;
#else
    EXPECT_NE(out.find("runtime folder:   " + dir_.path()), std::string::npos) << out;
#endif
    // The look took nothing: the instance's objects are still its own alone.
    gateway->Signal(kKill);
    ASSERT_TRUE(gateway->Wait(std::chrono::seconds(10)));
    EXPECT_EQ(kernel::ProbeNamedMutex("VARNEK_MTX"), ProbeResult::kAbsent);
    EXPECT_EQ(Ctl({"status"}), 3);
}

// A VARNEK_MTX whose owner is an account the gateway does not trust (on Windows another account
// can make it under the global name first) is no running gateway: every form of status says who
// holds it and that the gateway does not run, with an exit status of its own. Linux keeps other
// accounts' objects out by the runtime folder, so the fault build's owner check stands in.
TEST_F(VarnekctlTest, StatusReportsAForeignHolderOfTheMutexAsSuchInEveryForm) {
    auto gateway = Gateway();
    struct Case {
        std::vector<std::string> args;
        std::string out;  // standard output, whole
    };
    const std::string holder = "owned by uid 65534 (an account the gateway does not trust)";
    const std::vector<Case> cases = {
        {{"status"}, "instance:         not running (VARNEK_MTX held by a foreign owner)\n"},
        {{"status", "--json"}, "{\"running\": false, \"foreign_holder\": \"" + holder + "\"}\n"},
        {{"status", "--prometheus"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {testsupport::BinPath("varnekctl_faulty")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::ChildProcess ctl(argv, {RuntimeEnv(), "VARNEK_FAULTS=kernel.owner"}, "",
                                      out_.path());
        int code = -1;
        ASSERT_TRUE(ctl.Wait(std::chrono::seconds(30), &code));
        EXPECT_EQ(code, 5);
        std::string out = ctl.Stdout();
        std::erase(out, '\r');
        if (c.args.back() == "--prometheus") {
            EXPECT_NE(out.find("\nvarnek_up 0\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("varnek_up 1"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_NE(ctl.Stderr().find("VARNEK_MTX is " + holder +
                                    ": the gateway does not run and cannot start while it is held"),
                  std::string::npos)
            << ctl.Stderr();
    }
    // The same objects, trusted, are a running gateway.
    EXPECT_EQ(Ctl({"status"}), 0);
}

TEST_F(VarnekctlTest, StopResetsTheStopEventAndStatusShowsTheRequest) {
    auto gateway = Gateway({"until-reset:StopVarnekEvent", "hold"});
    std::string out;
    EXPECT_EQ(Ctl({"stop"}, &out), 0);
    EXPECT_EQ(out, "stop requested\n");
    EXPECT_TRUE(SaysLine(*gateway, "reset-seen"));
    EXPECT_EQ(kernel::ProbeNamedEvent("NewExpFileEvent"), ProbeResult::kSignalled);
    EXPECT_EQ(Ctl({"status"}, &out), 0);
    EXPECT_NE(out.find("StopVarnekEvent:  not signalled (stop requested)"), std::string::npos)
        << out;
}

TEST_F(VarnekctlTest, AnnounceResetsTheNewExportFileEvent) {
    auto gateway = Gateway({"until-reset:NewExpFileEvent", "hold"});
    std::string out;
    EXPECT_EQ(Ctl({"announce"}, &out), 0);
    EXPECT_EQ(out, "new export file announced\n");
    EXPECT_TRUE(SaysLine(*gateway, "reset-seen"));
    EXPECT_EQ(kernel::ProbeNamedEvent("StopVarnekEvent"), ProbeResult::kSignalled);
}

TEST_F(VarnekctlTest, StopWaitTellsWhetherTheInstanceEnded) {
    // This instance ends by itself once it sees the request.
    auto ending = Gateway({"until-reset:StopVarnekEvent"});
    std::string out;
    EXPECT_EQ(Ctl({"stop", "--wait", "20"}, &out), 0);
    EXPECT_EQ(out, "stop requested\ninstance ended\n");
    ending->Wait(std::chrono::seconds(10));

    // This one never ends.
    auto stuck = Gateway();
    EXPECT_EQ(Ctl({"stop", "--wait=1"}, &out), 4);
    EXPECT_EQ(out, "stop requested\n");
    EXPECT_EQ(kernel::ProbeNamedMutex("VARNEK_MTX"), ProbeResult::kNotSignalled);
}

TEST_F(VarnekctlTest, StopWaitAsksAGatewayThatIsStillStartingOnceItCanBeAsked) {
    // The mutex is taken, the stop event comes 1.5 s later: a removal that asks at that moment
    // must not fail on its timing, nor leave a gateway running that was meant to end.
    auto starting = Helper({"mutex:VARNEK_MTX:1", "ready", "pause:1500", "event:StopVarnekEvent:1",
                            "until-reset:StopVarnekEvent"});
    ASSERT_TRUE(SaysLine(*starting, "ready")) << starting->Stdout();
    std::string out;
    EXPECT_EQ(Ctl({"stop", "--wait", "20"}, &out), 0) << out;
    EXPECT_EQ(out, "stop requested\ninstance ended\n");
    starting->Wait(std::chrono::seconds(10));

    // Without --wait the request is refused at once and says why.
    auto again = Helper({"mutex:VARNEK_MTX:1", "ready", "hold"});
    ASSERT_TRUE(SaysLine(*again, "ready")) << again->Stdout();
    EXPECT_EQ(Ctl({"stop"}, &out), 1);
}

#ifdef _WIN32
// A gateway started at boot under the system account has its objects in session 0, seen from a
// desktop session as Global\<name>: varnekctl finds them there, before any of this session.
TEST_F(VarnekctlTest, TheGlobalNamespaceIsLookedAtFirst) {
    auto gateway = Gateway({"until-reset:Global\\StopVarnekEvent", "hold"}, "Global\\");
    std::string out;
    EXPECT_EQ(Ctl({"status"}, &out), 0);
    EXPECT_NE(out.find("namespace:        global (Global\\)"), std::string::npos) << out;
    EXPECT_NE(out.find("instance:         running"), std::string::npos) << out;
    EXPECT_NE(out.find("started:          yes"), std::string::npos) << out;
    EXPECT_EQ(Ctl({"stop"}, &out), 0);
    EXPECT_TRUE(SaysLine(*gateway, "reset-seen"));
    // Nothing was made under the session's own names.
    EXPECT_EQ(kernel::ProbeNamedEvent("StopVarnekEvent"), ProbeResult::kAbsent);
    EXPECT_EQ(kernel::ProbeNamedMutex("VARNEK_MTX"), ProbeResult::kAbsent);
}
#else
TEST_F(VarnekctlTest, RuntimeDirOptionOverridesTheEnvironment) {
    auto gateway = Gateway();
    testsupport::TempDir elsewhere;
    std::vector<std::string> args = {testsupport::BinPath("varnekctl"), "--runtime-dir",
                                     dir_.path(), "status"};
    EXPECT_EQ(testsupport::RunToEnd(args, {"VARNEK_RUNTIME_DIR=" + elsewhere.path()}), 0);
    args[2] = elsewhere.path();
    EXPECT_EQ(testsupport::RunToEnd(args, {"VARNEK_RUNTIME_DIR=" + dir_.path()}), 3);
}

// A gateway that runs as another user (root looking at the service user's gateway): its
// objects are not this user's, so status and stop can tell nothing and say whose they are
// instead of "not running". Needs root to run the objects' holder as another user.
TEST_F(VarnekctlTest, ObjectsOfAnotherUserAreUnknownNotAbsent) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a helper as another user";
    chmod(dir_.path().c_str(), 0755);
    chmod(out_.path().c_str(), 0777);
    std::string folder = dir_.File("objects");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    auto gateway =
        Helper({"become:65534", "mutex:VARNEK_MTX:1", "event:StopVarnekEvent:1", "ready", "hold"},
               {"VARNEK_RUNTIME_DIR=" + folder});
    ASSERT_TRUE(SaysLine(*gateway, "ready")) << gateway->Stdout() << gateway->Stderr();

    struct Case {
        std::vector<std::string> args;
        std::string out;   // the start of standard output
        std::string hint;  // the runuser form in the message
    };
    const std::vector<Case> cases = {
        {{"status"}, "instance:         unknown\n", "runuser -u nobody -- varnekctl status"},
        {{"status", "--json"},
         "{\"running\": null, \"problem\": ",
         "runuser -u nobody -- varnekctl status --json"},
        {{"status", "--prometheus"}, "", "runuser -u nobody -- varnekctl status --prometheus"},
        {{"stop"}, "", "runuser -u nobody -- varnekctl stop"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {testsupport::BinPath("varnekctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::ChildProcess ctl(argv, {"VARNEK_RUNTIME_DIR=" + folder}, "", out_.path());
        int code = -1;
        ASSERT_TRUE(ctl.Wait(std::chrono::seconds(30), &code));
        EXPECT_EQ(code, 4) << c.args.back();
        EXPECT_EQ(ctl.Stdout().substr(0, c.out.size()), c.out) << ctl.Stdout();
        EXPECT_NE(ctl.Stderr().find("belong to user nobody"), std::string::npos) << ctl.Stderr();
        EXPECT_NE(ctl.Stderr().find(c.hint), std::string::npos) << ctl.Stderr();
    }

    // The textfile as root writes it: the look taken as the gateway's user (--probe-user) sees
    // it running; without it nothing can be told, and the old file goes.
    testsupport::TempDir textfile;
    const std::string prom = textfile.File("varnek.prom");
    auto write = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = {testsupport::BinPath("varnekctl"), "status",
                                         "--prometheus", "--textfile", textfile.path()};
        argv.insert(argv.end(), more.begin(), more.end());
        return testsupport::RunToEnd(argv, {"VARNEK_RUNTIME_DIR=" + folder});
    };
    EXPECT_EQ(write({"--probe-user", "nobody"}), 0);
    EXPECT_NE(testsupport::ReadFile(prom).find("\nvarnek_up 1\n"), std::string::npos)
        << testsupport::ReadFile(prom);
    EXPECT_EQ(write({}), 4);
    EXPECT_FALSE(testsupport::FileExists(prom));
    gateway->Signal(kKill);
}
#endif

// status --prometheus --textfile writes exactly what status --prometheus prints, as
// varnek.prom and nothing else, with line feeds alone, for a running gateway and after it.
TEST_F(VarnekctlTest, TextfileHoldsTheStatusTextWhole) {
    testsupport::TempDir textfile;
    const std::string prom = textfile.File("varnek.prom");
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(textfile.path()))
            found.push_back(entry.path().filename().string());
        return found;
    };
    auto gateway = Gateway();
    for (bool running : {true, false}) {
        if (!running) {
            gateway->Signal(kKill);
            int code = 0;
            ASSERT_TRUE(gateway->Wait(std::chrono::seconds(30), &code));
        }
        std::string printed;
        EXPECT_EQ(Ctl({"status", "--prometheus"}, &printed), running ? 0 : 3);
        EXPECT_EQ(Ctl({"status", "--prometheus", "--textfile", textfile.path()}), 0);
        std::string written = testsupport::ReadFile(prom);
        EXPECT_EQ(written, printed);
        EXPECT_EQ(written.find('\r'), std::string::npos);
        EXPECT_NE(written.find(running ? "\nvarnek_up 1\n" : "\nvarnek_up 0\n"), std::string::npos)
            << written;
        EXPECT_EQ(names(), std::vector<std::string>{"varnek.prom"});
    }
}

// When the gateway cannot be looked at (status 4: here an object of another kind holds the
// mutex's name, so VARNEK_MTX cannot be read), the writer removes the old figures on every
// platform: a stale varnek_up 1 would keep absent(varnek_up) from firing.
TEST_F(VarnekctlTest, TextfileRemovesTheOldFiguresWhenTheGatewayCannotBeLookedAt) {
    auto holder = Helper({"event:VARNEK_MTX:1", "ready", "hold"});
    ASSERT_TRUE(SaysLine(*holder, "ready")) << holder->Stdout();
    testsupport::TempDir textfile;
    const std::string prom = textfile.File("varnek.prom");
    testsupport::WriteFile(prom, "varnek_up 1\n");
    EXPECT_EQ(Ctl({"status", "--prometheus", "--textfile", textfile.path()}), 4);
    EXPECT_FALSE(testsupport::FileExists(prom)) << testsupport::ReadFile(prom);
    EXPECT_TRUE(std::filesystem::is_empty(textfile.path())) << "a temporary file was left";
    holder->Signal(kKill);
}

#ifndef _WIN32
// The figures of a look that did not succeed must not stay: a file that still says varnek_up 1
// keeps absent(varnek_up) from firing.
constexpr const char* kStaleFigures = "varnek_up 1\nvarnek_stale_marker 1\n";

// The gateway's account can put a FIFO where the counters' view belongs: the look opens it
// without waiting for a writer and refuses it, the writer ends, and the old figures are gone.
TEST_F(VarnekctlTest, TextfileWriterEndsOnAFifoPlantedAsTheView) {
    auto gateway = Gateway();
    ASSERT_EQ(mkfifo(dir_.File("VarnekCounters").c_str(), 0600), 0);
    testsupport::TempDir textfile;
    const std::string prom = textfile.File("varnek.prom");
    testsupport::WriteFile(prom, kStaleFigures);
    testsupport::ChildProcess writer({testsupport::BinPath("varnekctl"), "status", "--prometheus",
                                      "--textfile", textfile.path()},
                                     {RuntimeEnv()}, "", out_.path());
    int code = -1;
    ASSERT_TRUE(writer.Wait(std::chrono::seconds(60), &code)) << "the writer hangs";
    EXPECT_EQ(code, 0) << writer.Stderr();
    const std::string written = testsupport::ReadFile(prom);
    EXPECT_EQ(written.find("varnek_stale_marker"), std::string::npos) << written;
    EXPECT_NE(written.find("\nvarnek_up 1\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\nvarnek_counters_readable 0\n"), std::string::npos) << written;
}

// A look that never answers (the fault build's view open stalls for an hour) is ended at the
// writer's bound, and the old figures are removed. While it stalls, the look holds nothing of
// its parent's: no descriptor but its standard three (standard input from /dev/null, the two
// pipes) and a session of its own, so no terminal of root's to reach.
TEST_F(VarnekctlTest, TextfileWriterEndsALookThatNeverAnswersAndRemovesTheOldFigures) {
    auto gateway = Gateway();
    testsupport::TempDir textfile;
    const std::string prom = textfile.File("varnek.prom");
    testsupport::WriteFile(prom, kStaleFigures);
    testsupport::ChildProcess writer({testsupport::BinPath("varnekctl_faulty"), "status",
                                      "--prometheus", "--textfile", textfile.path()},
                                     {RuntimeEnv(), "VARNEK_FAULTS=kernel.open_view=3600"}, "",
                                     out_.path());
    // The look: the writer's child, found through /proc once it is there.
    std::string look;
    for (int i = 0; i < 500 && look.empty(); ++i) {
        std::ifstream children("/proc/" + std::to_string(writer.pid()) + "/task/" +
                               std::to_string(writer.pid()) + "/children");
        children >> look;
        if (look.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(look.empty()) << "the writer started no look";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past its start-up
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + look + "/fd"))
        fds.push_back(entry.path().filename().string());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + look + "/fd/0"), "/dev/null");
    EXPECT_EQ(getsid(std::stoi(look)), std::stoi(look));

    int code = -1;
    ASSERT_TRUE(writer.Wait(std::chrono::seconds(60), &code)) << "the writer hangs";
    EXPECT_EQ(code, 4);
    EXPECT_NE(writer.Stderr().find("did not end within"), std::string::npos) << writer.Stderr();
    EXPECT_FALSE(testsupport::FileExists(prom)) << testsupport::ReadFile(prom);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + look)) << "the look still runs";
}
#endif

struct UsageCase {
    std::vector<std::string> args;
    int code;
};

class VarnekctlUsageTest : public VarnekctlTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(VarnekctlUsageTest, CommandLine) {
    EXPECT_EQ(Ctl(GetParam().args), GetParam().code);
}

// Every command the tool has is in its help, on every platform.
TEST_F(VarnekctlTest, HelpNamesEveryCommand) {
    std::string out;
    ASSERT_EQ(Ctl({"--help"}, &out), 0);
    for (const char* command : {"status", "stop", "announce", "check", "terminals", "journal"}) {
        EXPECT_NE(out.find("\n  " + std::string(command) + " "), std::string::npos)
            << command << " missing in:\n"
            << out;
    }
}

// A file is named as it is opened: a backslash (the separator of a Windows path) is shown as
// itself, in the table and in JSON (there as JSON's own "\\"), not as an odd byte "\x5C".
TEST_F(VarnekctlTest, TerminalsShowsThePathWithItsBackslashes) {
    testsupport::TempDir dir;
    testsupport::MakeDirs(dir.File("COMM"));
    const std::string given = dir.File("COMM\\TERMINAL.DAT");
    std::string opened = given;
#ifndef _WIN32
    std::replace(opened.begin(), opened.end(), '\\', '/');  // mapped as the gateway maps it
#endif
    testsupport::WriteFile(opened, "192.000.002.007BDE-Terminal   2612121305010010x80002X0\n");
    std::string out;
    ASSERT_EQ(Ctl({"terminals", given}, &out), 0) << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), "terminal file: " + opened);
    ASSERT_EQ(Ctl({"terminals", "--json", given}, &out), 0) << out;
    std::string json;
    for (char c : opened)
        json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(out.rfind("{\"file\": \"" + json + "\", ", 0), 0u) << out;
}

std::vector<UsageCase> UsageCases() {
    std::vector<UsageCase> cases = {{{"--help"}, 0},
                                    {{"stop", "-h"}, 0},
                                    {{}, 2},
                                    {{"restart"}, 2},
                                    {{"stop", "--wait"}, 2},
                                    {{"stop", "--wait", "-1"}, 2},
                                    {{"stop", "--wait", "1x"}, 2},
                                    {{"stop", "--wait", "86401"}, 2},
                                    {{"status", "--wait", "1"}, 2},
                                    {{"status", "extra"}, 2},
                                    {{"--frobnicate", "status"}, 2},
                                    {{"--runtime-dir", "", "status"}, 2},
                                    {{"stop", "--json"}, 2},
                                    {{"status", "--json", "--prometheus"}, 2},
                                    // The textfile belongs to status --prometheus alone; its
                                    // folder checks are in tests/packaging/check_metrics.sh.
                                    {{"status", "--textfile", "d"}, 2},
                                    {{"status", "--json", "--textfile", "d"}, 2},
                                    {{"stop", "--textfile", "d"}, 2},
                                    {{"status", "--prometheus", "--textfile"}, 2},
                                    {{"status", "--prometheus", "--textfile="}, 2},
                                    {{"status", "--prometheus", "--probe-user", "u"}, 2},
                                    {{"status", "--prometheus", "--textfile-owner", "u"}, 2}};
#ifdef _WIN32
    cases.push_back({{"--runtime-dir", "C:\\x", "status"}, 2});  // no folder to choose there
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, VarnekctlUsageTest, ::testing::ValuesIn(UsageCases()));

}  // namespace
