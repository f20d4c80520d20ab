// Named mutex and events across real processes: create and open, states, lifetime (also after
// SIGKILL of the holder), permissions, the signal stop, and the fault points. The runtime
// folder, its permissions and the signals are POSIX matters; mutex ownership follows each
// platform's rule (per handle on Linux, per thread on Windows).
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "tests/extern/kernel/kernel_test_util.h"

namespace {

using kernel::ProbeResult;

// The signal that kills a process where it stands. Windows has none to send: the test support
// ends the child at once for any signal.
#ifdef _WIN32
constexpr int kKill = 9;
#else
constexpr int kKill = SIGKILL;
#endif

class ObjectTest : public kerneltest::RuntimeDirTest {
  protected:
    void TearDown() override {
        faults::DisarmAll();
        RuntimeDirTest::TearDown();
    }
#ifndef _WIN32
    static std::string ModeOf(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            return "missing";
        char text[8];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
#endif
};

// ---------------------------------------------------------------------------------------------
// Events

TEST_F(ObjectTest, EventStateIsSharedBothWaysAcrossProcesses) {
    auto child = Helper({"event:NewExpFileEvent:1", "ready", "until-reset:NewExpFileEvent",
                         "set:NewExpFileEvent", "hold"});
    ASSERT_TRUE(SaysLine(*child, "event NewExpFileEvent 0"));
    ASSERT_TRUE(SaysLine(*child, "ready"));

    kernel::Handle e = kernel::OpenNamedEvent("NewExpFileEvent");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitSignalled);
    ASSERT_TRUE(kernel::ResetEvent(e));  // the child sees it and sets the event again
    EXPECT_TRUE(SaysLine(*child, "reset-seen"));
    EXPECT_TRUE(SaysLine(*child, "set NewExpFileEvent ok"));
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitSignalled);
    EXPECT_EQ(kernel::ProbeNamedEvent("NewExpFileEvent"), ProbeResult::kSignalled);
    EXPECT_TRUE(kernel::CloseHandle(e));
}

TEST_F(ObjectTest, CreatingAHeldEventHandsItOverInItsCurrentState) {
    auto child = Helper({"event:StopVarnekEvent:0", "ready", "hold"});
    ASSERT_TRUE(SaysLine(*child, "ready"));
    uint32_t lastError = 0;
    kernel::Handle e = kernel::CreateNamedEvent("StopVarnekEvent", true, true, &lastError);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(lastError, kernel::kErrorAlreadyExists);
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitTimeout);  // the child's state, not ours
    kernel::CloseHandle(e);
}

// An object ends with its last holder, whichever way the holder ends.
class LifetimeTest : public ObjectTest, public ::testing::WithParamInterface<int> {};

TEST_P(LifetimeTest, ObjectIsGoneOnceItsHolderHasEnded) {
    int signo = GetParam();
    auto child = Helper({"event:StartVarnekEvent:1", "mutex:VARNEK_MTX:1", "ready", "hold"});
    ASSERT_TRUE(SaysLine(*child, "ready"));
    EXPECT_EQ(kernel::ProbeNamedEvent("StartVarnekEvent"), ProbeResult::kSignalled);
    EXPECT_EQ(kernel::ProbeNamedMutex("VARNEK_MTX"), ProbeResult::kNotSignalled);

    child->Signal(signo);
    ASSERT_TRUE(child->Wait(std::chrono::seconds(10)));

    EXPECT_EQ(kernel::ProbeNamedEvent("StartVarnekEvent"), ProbeResult::kAbsent);
    EXPECT_EQ(kernel::ProbeNamedMutex("VARNEK_MTX"), ProbeResult::kAbsent);
    EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
    EXPECT_EQ(kernel::OpenNamedMutex("VARNEK_MTX"), nullptr);
    // The next run finds nothing left: a new event in the state it asks for, a new mutex.
    uint32_t lastError = 99;
    kernel::Handle e = kernel::CreateNamedEvent("StartVarnekEvent", true, false, &lastError);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitTimeout);
    kernel::Handle m = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError, 0u);
    kernel::CloseHandle(m);
    kernel::CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Endings, LifetimeTest, ::testing::Values(kKill, SIGTERM),
                         [](const auto& info) { return info.param == kKill ? "Kill" : "Term"; });

TEST_F(ObjectTest, AHandleKeepsTheObjectAliveAfterItsCreatorEnded) {
    auto child = Helper({"event:NewExpFileEvent:1", "ready", "hold"});
    ASSERT_TRUE(SaysLine(*child, "ready"));
    kernel::Handle e = kernel::OpenNamedEvent("NewExpFileEvent");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(kernel::ResetEvent(e));
    child->Signal(kKill);
    ASSERT_TRUE(child->Wait(std::chrono::seconds(10)));
    uint32_t lastError = 0;
    kernel::Handle again = kernel::CreateNamedEvent("NewExpFileEvent", true, true, &lastError);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lastError, kernel::kErrorAlreadyExists);
    EXPECT_EQ(kernel::WaitForObject(again, 0), kernel::kWaitTimeout);
    kernel::CloseHandle(again);
    kernel::CloseHandle(e);
    EXPECT_EQ(kernel::ProbeNamedEvent("NewExpFileEvent"), ProbeResult::kAbsent);
}

TEST_F(ObjectTest, AutoResetEventIsTakenByOneWait) {
    uint32_t lastError = 0;
    kernel::Handle e = kernel::CreateNamedEvent("Auto", false, true, &lastError);
    ASSERT_NE(e, nullptr);
    kernel::Handle other = kernel::OpenNamedEvent("Auto");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kernel::WaitForObject(other, 0), kernel::kWaitSignalled);
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitTimeout);
    kernel::SetEvent(e);
    EXPECT_EQ(kernel::WaitForObject(e, 50), kernel::kWaitSignalled);
    EXPECT_EQ(kernel::WaitForObject(e, 50), kernel::kWaitTimeout);
    kernel::CloseHandle(other);
    kernel::CloseHandle(e);
}

// A look answers the state and leaves it, in either reset mode, through the creator's handle (a
// manual-reset creator reads a mapping on Linux) and through one opened as another program would.
// A look at an event, the gateway's own (PeekEvent) or an outside tool's by name
// (ProbeNamedEvent), takes nothing away: an auto-reset event found set stays set.
TEST_F(ObjectTest, PeekReadsTheStateAndLeavesItInBothResetModes) {
    for (bool manual : {true, false}) {
        for (bool set : {true, false}) {
            SCOPED_TRACE(std::string(manual ? "manual" : "auto") + (set ? " set" : " reset"));
            uint32_t lastError = 0;
            kernel::Handle e = kernel::CreateNamedEvent("Peeked", manual, set, &lastError);
            ASSERT_NE(e, nullptr);
            kernel::Handle other = kernel::OpenNamedEvent("Peeked");
            ASSERT_NE(other, nullptr);
            const uint32_t expected = set ? kernel::kWaitSignalled : kernel::kWaitTimeout;
            const kernel::ProbeResult probed =
                set ? kernel::ProbeResult::kSignalled : kernel::ProbeResult::kNotSignalled;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(kernel::PeekEvent(e), expected);
                EXPECT_EQ(kernel::PeekEvent(other), expected);
                EXPECT_EQ(kernel::ProbeNamedEvent("Peeked"), probed);
            }
            EXPECT_EQ(kernel::WaitForObject(other, 0), expected);  // still there to be taken
            kernel::CloseHandle(other);
            kernel::CloseHandle(e);
        }
    }
    uint32_t lastError = 0;
    kernel::Handle mutex = kernel::CreateNamedMutex("NotAnEvent", false, &lastError);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(kernel::PeekEvent(mutex), kernel::kWaitFailed);
    EXPECT_EQ(kernel::PeekEvent(nullptr), kernel::kWaitFailed);
    kernel::CloseHandle(mutex);
}

// ---------------------------------------------------------------------------------------------
// Mutex

TEST_F(ObjectTest, SecondCreatorOfAHeldMutexLearnsItExistedAndDoesNotOwnIt) {
    auto child = Helper({"mutex:VARNEK_MTX:1", "ready", "hold"});
    ASSERT_TRUE(SaysLine(*child, "mutex VARNEK_MTX 0"));
    ASSERT_TRUE(SaysLine(*child, "ready"));
    uint32_t lastError = 0;
    kernel::Handle m = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError, kernel::kErrorAlreadyExists);
    EXPECT_EQ(kernel::WaitForObject(m, 0), kernel::kWaitTimeout);  // the child owns it
    EXPECT_FALSE(kernel::ReleaseMutex(m));
    kernel::CloseHandle(m);

    // A second service start in a process of its own gives up the same way.
    auto second = Helper({"mutex:VARNEK_MTX:1"});
    int code = -1;
    ASSERT_TRUE(second->Wait(std::chrono::seconds(10), &code));
    EXPECT_EQ(second->Stdout(), "mutex VARNEK_MTX 183\n");
    EXPECT_EQ(kernel::ProbeNamedMutex("VARNEK_MTX"), ProbeResult::kNotSignalled);
}

#ifndef _WIN32
TEST_F(ObjectTest, MutexOwnershipIsTakenByWaitAndGivenUpByReleaseOrClose) {
    uint32_t lastError = 0;
    kernel::Handle m = kernel::CreateNamedMutex("M", false, &lastError);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(kernel::ProbeNamedMutex("M"), ProbeResult::kSignalled);  // exists, not owned
    kernel::Handle other = kernel::OpenNamedMutex("M");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kernel::WaitForObject(m, 0), kernel::kWaitSignalled);
    EXPECT_EQ(kernel::WaitForObject(m, 0), kernel::kWaitSignalled);  // again: recursive
    EXPECT_EQ(kernel::WaitForObject(other, 0), kernel::kWaitTimeout);
    EXPECT_TRUE(kernel::ReleaseMutex(m));
    EXPECT_EQ(kernel::WaitForObject(other, 0), kernel::kWaitTimeout);  // still owned once
    EXPECT_TRUE(kernel::ReleaseMutex(m));
    EXPECT_EQ(kernel::WaitForObject(other, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(other);  // closing gives it up
    EXPECT_EQ(kernel::WaitForObject(m, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(m);
}
#else
// The system's rule: ownership belongs to the thread that took it. Another thread finds the
// mutex owned; the owner's waits are counted; ReleaseMutex gives up what was taken through the
// handle, and closing the handle gives up the rest.
TEST_F(ObjectTest, MutexOwnershipBelongsToTheThreadAndIsGivenUpByReleaseOrClose) {
    auto onOtherThread = [](auto call) { return std::async(std::launch::async, call).get(); };
    uint32_t lastError = 0;
    kernel::Handle m = kernel::CreateNamedMutex("M", false, &lastError);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(kernel::ProbeNamedMutex("M"), ProbeResult::kSignalled);  // exists, not owned
    kernel::Handle other = kernel::OpenNamedMutex("M");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kernel::WaitForObject(m, 0), kernel::kWaitSignalled);
    EXPECT_EQ(kernel::WaitForObject(m, 0), kernel::kWaitSignalled);  // again: recursive
    EXPECT_EQ(onOtherThread([other] { return kernel::WaitForObject(other, 0); }),
              kernel::kWaitTimeout);
    EXPECT_EQ(onOtherThread([] { return kernel::ProbeNamedMutex("M"); }),
              ProbeResult::kNotSignalled);
    EXPECT_FALSE(kernel::ReleaseMutex(other));  // nothing was taken through this handle
    EXPECT_TRUE(kernel::ReleaseMutex(m));
    EXPECT_EQ(onOtherThread([other] { return kernel::WaitForObject(other, 0); }),
              kernel::kWaitTimeout);      // still owned once
    EXPECT_TRUE(kernel::CloseHandle(m));  // closing gives up the rest
    EXPECT_EQ(onOtherThread([] { return kernel::ProbeNamedMutex("M"); }), ProbeResult::kSignalled);
    kernel::CloseHandle(other);
}
#endif

// ---------------------------------------------------------------------------------------------
// Names, kinds, handles

TEST_F(ObjectTest, NamesAndKindsAreChecked) {
    uint32_t lastError = 0;
    // A name takes one namespace prefix, not two, on both platforms.
    for (const char* bad : {"", ".hidden", "a/b", "a\\b", "..", "tab\tname", "Global\\Local\\x"}) {
        EXPECT_EQ(kernel::CreateNamedEvent(bad, true, true, &lastError), nullptr) << bad;
        EXPECT_EQ(kernel::ProbeNamedEvent(bad), ProbeResult::kFailed) << bad;
    }
    EXPECT_EQ(kernel::CreateNamedEvent(nullptr, true, true, &lastError), nullptr);
    kernel::Handle m = kernel::CreateNamedMutex("Shared", true, &lastError);
    ASSERT_NE(m, nullptr);
    // One name, one object: an event cannot take the mutex's name.
    EXPECT_EQ(kernel::CreateNamedEvent("Shared", true, true, &lastError), nullptr);
    EXPECT_EQ(kernel::OpenNamedEvent("Shared"), nullptr);
    EXPECT_FALSE(kernel::SetEvent(m));  // wrong kind of handle
    EXPECT_EQ(kernel::WaitForObject(nullptr, 0), kernel::kWaitFailed);
    EXPECT_TRUE(kernel::CloseHandle(m));
    EXPECT_FALSE(kernel::CloseHandle(m));
    EXPECT_EQ(kernel::OpenNamedEvent("NeverMade"), nullptr);
    EXPECT_EQ(kernel::ProbeNamedEvent("NeverMade"), ProbeResult::kAbsent);
}

#ifndef _WIN32
// One host, one session: a namespace prefix names the same object. (On Windows the prefixes
// are the system's own namespaces.)
TEST_F(ObjectTest, ANamespacePrefixNamesTheSameObject) {
    uint32_t lastError = 0;
    kernel::Handle m = kernel::CreateNamedMutex("Shared", true, &lastError);
    ASSERT_NE(m, nullptr);
    kernel::Handle global = kernel::CreateNamedMutex("Global\\Shared", false, &lastError);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(lastError, kernel::kErrorAlreadyExists);
    EXPECT_TRUE(kernel::CloseHandle(global));
    EXPECT_TRUE(kernel::CloseHandle(m));
}

TEST_F(ObjectTest, FolderAndFilesAreTheOwnersOnly) {
    std::string folder = dir_.File("run/varnek");
    testsupport::SetEnv("VARNEK_RUNTIME_DIR", folder.c_str());
    EXPECT_EQ(kernel::RuntimeFolder(), "");  // opening creates nothing
    EXPECT_EQ(kernel::OpenNamedEvent("StopVarnekEvent"), nullptr);
    EXPECT_EQ(ModeOf(folder), "missing");
    uint32_t lastError = 0;
    kernel::Handle e = kernel::CreateNamedEvent("StopVarnekEvent", true, true, &lastError);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kernel::RuntimeFolder(), folder);
    EXPECT_EQ(ModeOf(folder), "0700");
    EXPECT_EQ(ModeOf(folder + "/StopVarnekEvent"), "0600");
    kernel::CloseHandle(e);
}

TEST_F(ObjectTest, PlantedFilesAreNotTakenForObjects) {
    // A link where an object's file belongs is refused, not followed.
    std::string target = out_.File("target");
    testsupport::WriteFile(target, "E1M");
    ASSERT_EQ(symlink(target.c_str(), dir_.File("StopVarnekEvent").c_str()), 0);
    uint32_t lastError = 0;
    EXPECT_EQ(kernel::CreateNamedEvent("StopVarnekEvent", true, true, &lastError), nullptr);
    EXPECT_EQ(testsupport::ReadFile(target), "E1M");
    // A stale file of an ended run with garbage in it is simply made new.
    testsupport::WriteFile(dir_.File("StartVarnekEvent"), "garbage");
    kernel::Handle e = kernel::CreateNamedEvent("StartVarnekEvent", true, false, &lastError);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitTimeout);
    kernel::CloseHandle(e);
}

// A runtime folder that another user made or may write is refused, for root too: its owner
// could hold "VARNEK_MTX" or reset "StopVarnekEvent". The refusal is one line on standard error
// and a failed creation.
TEST_F(ObjectTest, AFolderOthersControlIsRefusedWithOneLineOnStandardError) {
    std::string good = dir_.File("good");
    testsupport::MakeDirs(good);
    chmod(good.c_str(), 0700);
    struct Case {
        const char* name;
        std::string folder;
        std::string problem;
        bool needsRoot;
    } cases[] = {
        {"another user's", dir_.File("theirs"), "owned by uid 65534", true},
        {"group-writable", dir_.File("group"), "writable by group or others", false},
        {"world-writable", dir_.File("world"), "writable by group or others", false},
        {"a link to a good one", dir_.File("link"), "a symbolic link", false},
        {"a file", dir_.File("file"), "not a folder", false},
    };
    testsupport::MakeDirs(cases[0].folder);
    bool root = geteuid() == 0 && chown(cases[0].folder.c_str(), 65534, 65534) == 0;
    testsupport::MakeDirs(cases[1].folder);
    chmod(cases[1].folder.c_str(), 0770);
    testsupport::MakeDirs(cases[2].folder);
    chmod(cases[2].folder.c_str(), 01777);
    ASSERT_EQ(symlink(good.c_str(), cases[3].folder.c_str()), 0);
    testsupport::WriteFile(cases[4].folder, "");
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;
        SCOPED_TRACE(c.name);
        testsupport::ChildProcess child(
            {testsupport::BinPath("kernel_child"), "mutex:VARNEK_MTX:1", "ready"},
            {"VARNEK_RUNTIME_DIR=" + c.folder}, std::string(), out_.path());
        int code = -1;
        ASSERT_TRUE(child.Wait(std::chrono::seconds(10), &code));
        EXPECT_EQ(code, 2) << child.Stdout();
        std::vector<std::string> lines = SplitLines(child.Stderr());
        ASSERT_EQ(lines.size(), 1u) << child.Stderr();
        EXPECT_NE(lines[0].find("kernel_child: no usable folder for the named objects (" +
                                c.folder + ": " + c.problem),
                  std::string::npos)
            << lines[0];
        setenv("VARNEK_RUNTIME_DIR", c.folder.c_str(), 1);
        EXPECT_EQ(kernel::RuntimeFolder(), "");
    }
    EXPECT_EQ(ModeOf(good + "/VARNEK_MTX"), "missing") << "nothing made through the link";
}

TEST_F(ObjectTest, AnObjectFileOfAnotherUserIsRefusedForRootToo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    for (const char* name : {"VARNEK_MTX", "StopVarnekEvent"}) {
        testsupport::WriteFile(dir_.File(name), "");
        ASSERT_EQ(chown(dir_.File(name).c_str(), 65534, 65534), 0);
    }
    uint32_t lastError = 0;
    EXPECT_EQ(kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError), nullptr);
    EXPECT_EQ(kernel::CreateNamedEvent("StopVarnekEvent", true, true, &lastError), nullptr);
    EXPECT_EQ(kernel::ProbeNamedEvent("StopVarnekEvent"), ProbeResult::kFailed);
}

// Another user can neither open nor see the service's objects. Needs root to switch users.
TEST_F(ObjectTest, AnotherUserCannotOpenTheObjects) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a helper as another user";
    chmod(dir_.path().c_str(), 0755);  // only the objects' own file mode protects them
    chmod(out_.path().c_str(), 0777);
    uint32_t lastError = 0;
    kernel::Handle e = kernel::CreateNamedEvent("StopVarnekEvent", true, true, &lastError);
    ASSERT_NE(e, nullptr);
    auto other = Helper({"become:65534", "open-event:StopVarnekEvent"});
    int code = -1;
    ASSERT_TRUE(other->Wait(std::chrono::seconds(10), &code));
    EXPECT_EQ(other->Stdout(), "open StopVarnekEvent missing\n");
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(e);
}

// Without VARNEK_RUNTIME_DIR a user who cannot use /run/varnek falls back to
// $XDG_RUNTIME_DIR/varnek.
TEST_F(ObjectTest, UserWithoutRunFolderFallsBackToTheirRuntimeFolder) {
    std::vector<std::string> steps;
    if (geteuid() == 0) {
        steps.push_back("become:65534");
    } else if (access("/run/varnek", W_OK) == 0) {
        GTEST_SKIP() << "this user can use /run/varnek";
    }
    std::string xdg = dir_.File("xdg");
    testsupport::MakeDirs(xdg);
    chmod(dir_.path().c_str(), 0755);
    chmod(xdg.c_str(), 0777);
    chmod(out_.path().c_str(), 0777);
    steps.insert(steps.end(), {"event:StopVarnekEvent:1", "ready", "hold"});
    auto child = Helper(steps, {"VARNEK_RUNTIME_DIR=", "XDG_RUNTIME_DIR=" + xdg});
    ASSERT_TRUE(SaysLine(*child, "ready")) << child->Stdout() << child->Stderr();
    EXPECT_EQ(ModeOf(xdg + "/varnek"), "0700");
    EXPECT_EQ(ModeOf(xdg + "/varnek/StopVarnekEvent"), "0600");
}
#endif

// ---------------------------------------------------------------------------------------------
// Signals

#ifndef _WIN32
class SignalStopTest : public ObjectTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalStopTest, SignalResetsTheStopEventAndNothingElse) {
    auto child =
        Helper({"event:StopVarnekEvent:1", "event:NewExpFileEvent:1", "signals:StopVarnekEvent",
                "ready", "until-reset:StopVarnekEvent", "hold"});
    ASSERT_TRUE(SaysLine(*child, "signals StopVarnekEvent ok"));
    ASSERT_TRUE(SaysLine(*child, "ready"));
    child->Signal(GetParam());
    EXPECT_TRUE(SaysLine(*child, "reset-seen"));
    EXPECT_TRUE(child->Running());  // a stop request, not the end of the process
    EXPECT_EQ(kernel::ProbeNamedEvent("StopVarnekEvent"), ProbeResult::kNotSignalled);
    EXPECT_EQ(kernel::ProbeNamedEvent("NewExpFileEvent"), ProbeResult::kSignalled);
    child->Signal(SIGKILL);
    child->Wait(std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });
#endif

TEST_F(ObjectTest, StopSignalsNeedTheEvent) {
    EXPECT_FALSE(kernel::InstallStopSignals("StopVarnekEvent"));
}

// ---------------------------------------------------------------------------------------------
// Fault points of the test build

TEST_F(ObjectTest, FaultPointsFailCreationAndWaits) {
    uint32_t lastError = 0;
    faults::Arm("kernel.create_event", 1);
    EXPECT_EQ(kernel::CreateNamedEvent("E", true, true, &lastError), nullptr);
    faults::Arm("kernel.create_mutex", 1);
    EXPECT_EQ(kernel::CreateNamedMutex("M", true, &lastError), nullptr);
    kernel::Handle e = kernel::CreateNamedEvent("E", true, true, &lastError);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(lastError, 0u);  // the failed attempt left nothing behind
    faults::Arm("kernel.wait", 1);
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitFailed);
    faults::Arm("kernel.wait", 1);
    EXPECT_EQ(kernel::PeekEvent(e), kernel::kWaitFailed);
    faults::Arm("kernel.set_event", 1);
    EXPECT_FALSE(kernel::SetEvent(e));
    EXPECT_EQ(kernel::WaitForObject(e, 0), kernel::kWaitSignalled);
    kernel::CloseHandle(e);
}

}  // namespace
