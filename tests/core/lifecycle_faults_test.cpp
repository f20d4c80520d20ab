// The gateway on the fault-injecting outside layers (varnek_faulty, VARNEK_FAULTS): the failures
// of the platform that a real host rarely shows on cue, each with its entry or its silence.
#include <cerrno>
#include <thread>

#include "core/varnek.h"
#include "tests/core/gateway.h"

namespace gateway {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// The error numbers that the socket library's fault points give, as the platform's own calls
// would: errno values on POSIX, Winsock's numbers on Windows.
#ifdef _WIN32
constexpr int kNoBuffers = 10055;     // WSAENOBUFS
constexpr int kTooManyFiles = 10024;  // WSAEMFILE
constexpr int kCloseFailed = 10050;   // WSAENETDOWN
#else
constexpr int kNoBuffers = ENOMEM;
constexpr int kTooManyFiles = EMFILE;
constexpr int kCloseFailed = EIO;
#endif

using FaultTest = GatewayTest;

TEST_F(FaultTest, LocalIpFailureIsLoggedAndTheGatewayServesAllTheSame) {
    extraEnv.push_back("VARNEK_FAULTS=mirlan.local_ip");
    Start("varnek_faulty");
    ASSERT_TRUE(WaitStarted());
    auto entries = ts::FindLog(Log(), "Fehler: Fkt. CGetLocalIPString()!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "VarnekInit()");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_NE(entries[0].rc, 0);
    EXPECT_EQ(entries[0].code, kNoBuffers);
    Reply reply = SendFrame(srvPort, "127.0.0.1", 0x05, "");
    EXPECT_TRUE(reply.complete);
}

// Counters that cannot be published cost the outside view only: the gateway logs it and serves.
TEST_F(FaultTest, CountersThatCannotBePublishedAreLoggedAndTheGatewayServes) {
    extraEnv.push_back("VARNEK_FAULTS=kernel.create_view");
    Start("varnek_faulty");
    ASSERT_TRUE(WaitStarted());
    auto entries = ts::FindLog(Log(), "Fehler: Zaehler nicht veroeffentlicht (VarnekCounters)!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].function, "VarnekInit()");
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_NE(entries[0].code, 0);
    EXPECT_EQ(SendFrame(srvPort, "127.0.0.1", 0x05, "").type(), 0x85);
    std::string out;
    EXPECT_EQ(RunTool("varnekctl", {"status", "--json"}, &out), 0);
    EXPECT_NE(out.find("\"counters_problem\""), std::string::npos) << out;
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

TEST_F(FaultTest, FailedAcceptEndsTheLoopAndShutsDown) {
    extraEnv.push_back("VARNEK_FAULTS=mirlan.accept*1");
    Start("varnek_faulty");
    EXPECT_EQ(WaitEnded(), kExitAcceptFailed);
    auto log = Log();
    // Between the notices of the start and of the end: the socket's text comes first here, the
    // message second.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].text1.rfind("Hinweis: VARNEK gestartet!", 0), 0u) << log[0].text1;
    EXPECT_EQ(log[1].function, "VarnekWork()");
    EXPECT_EQ(log[1].level, 1);
    EXPECT_EQ(log[1].code, kTooManyFiles);
    EXPECT_FALSE(log[1].text1.empty());
    EXPECT_EQ(log[1].text2, "Fehler: CSocketServerOpen!");
    EXPECT_EQ(log[2].function, "WinMain()");
    EXPECT_EQ(log[2].text1, "Fehler: Funktion VarnekWork()!");
    EXPECT_EQ(log[2].rc, 0);
    EXPECT_EQ(log[3].text1, "Hinweis: VARNEK beendet! Grund: Fehler in VarnekWork() Exitstatus: 1");
    EXPECT_EQ(log[3].rc, kExitAcceptFailed);
    EXPECT_FALSE(Listening(srvPort));
}

TEST_F(FaultTest, FailedClosesAreLoggedAndChangeNothingElse) {
    extraEnv.push_back("VARNEK_FAULTS=mirlan.close,mirlan.cleanup");
    Start("varnek_faulty");
    ASSERT_TRUE(WaitStarted());
    Reply reply = SendFrame(srvPort, "127.0.0.1", 0x05, "", 3);
    EXPECT_EQ(reply.bytes, std::string("\x03\x85\x00", 3));
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);

    auto client = ts::FindLog(Log(), "CSocketClose() Fehler: Socketclose!");
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0].function, "VarnekWork()");
    EXPECT_EQ(client[0].code, kCloseFailed);
    EXPECT_FALSE(client[0].text2.empty());
    auto listening = ts::FindLog(Log(), "Fehler: CSocketClose!");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].function, "VarnekExit()");
    EXPECT_EQ(listening[0].level, 1);
    EXPECT_NE(listening[0].rc, 0);
    EXPECT_EQ(listening[0].code, 0);
    auto cleanup = ts::FindLog(Log(), "Fehler: CSocketCleanup!");
    ASSERT_EQ(cleanup.size(), 1u);
    EXPECT_EQ(cleanup[0].level, 100);
    EXPECT_EQ(cleanup[0].rc, 0);
}

// A stop test whose wait fails finds no request and leaves the event alone: set again, it would
// erase the reset that an outside program made meanwhile, and that stop would never be taken.
TEST_F(FaultTest, StopRequestOutlastsStopTestsThatFail) {
    extraEnv.push_back("VARNEK_FAULTS=kernel.wait*4");  // the first four, one per SRVTOUT
    auto& gateway = Start("varnek_faulty");
    ASSERT_TRUE(WaitStarted());
    // Each served connection ends with a stop test (so does each accept that timed out): by the
    // fifth reply all four have failed, and none of them may have ended the gateway.
    for (int served = 0; served < 5; ++served) {
        Reply reply = SendFrame(srvPort, "127.0.0.1", 0x05, "");
        ASSERT_EQ(reply.bytes, std::string("\x07\x85\x00", 3)) << "connection " << served + 1;
    }
    EXPECT_TRUE(gateway.Running());
    RequestStop();
    EXPECT_EQ(WaitEnded(), kExitStopped);
}

// Failures of the kernel objects end the start without an entry, with their own status.
struct SilentFault {
    const char* name;
    const char* faults;
    bool logOpened;  // the failure comes after the log was opened
};

class KernelFaultTest : public GatewayTest, public ::testing::WithParamInterface<SilentFault> {};

TEST_P(KernelFaultTest, EndsTheStartSilently) {
    extraEnv.push_back(std::string("VARNEK_FAULTS=") + GetParam().faults);
    auto& gateway = Start("varnek_faulty");
    EXPECT_EQ(WaitEnded(), kExitNamedObjects);
    EXPECT_EQ(gateway.Stdout() + gateway.Stderr(), "");
    EXPECT_EQ(ts::FileExists(LogPath()), GetParam().logOpened);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(kernel::ProbeNamedEvent("StartVarnekEvent"), kernel::ProbeResult::kAbsent);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelFaultTest,
                         ::testing::Values(SilentFault{"Mutex", "kernel.create_mutex", false},
                                           SilentFault{"Events", "kernel.create_event", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gateway
