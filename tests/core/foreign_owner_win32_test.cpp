// Windows: a named object that another account made first under one of the gateway's names is
// refused by the gateway (status 8, a log entry once the log is open) and by varnekctl, and
// left as it was. The objects are planted in this process with a foreign owner; the gateway
// and varnekctl are the real programs.
#include <memory>
#include <string>

#include "core/varnek.h"
#include "tests/core/gateway.h"
#include "tests/support/foreign_win32.h"

namespace gateway {
namespace {

namespace ts = testsupport;

struct ForeignCase {
    const char* name;
    bool mutex;
    bool logged;  // the log is open when the gateway makes this object
};

class ForeignOwnerTest : public GatewayTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignOwnerTest, TheGatewayRefusesToStartAndSaysWhy) {
    const ForeignCase& c = GetParam();
    void* planted = ts::PlantObject(c.mutex, c.name, ts::kForeignSid);
    ASSERT_NE(planted, nullptr);
    Start();
    EXPECT_EQ(WaitEnded(), kExitForeignObject);
    if (c.logged) {
        auto entries =
            ts::FindLog(Log(), std::string("Fehler: ") + c.name + " gehoert einem fremden Konto!");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].function, "VarnekInit()");
        EXPECT_EQ(entries[0].level, 1);
    } else {
        EXPECT_FALSE(ts::FileExists(LogPath()));
    }
    EXPECT_FALSE(Listening(srvPort));
    if (std::string(c.name) != "StartVarnekEvent") {
        EXPECT_EQ(kernel::OpenNamedEvent("StartVarnekEvent"), nullptr);
    }
    // Nothing was done to the planted object: an event stays signalled, a mutex unowned.
    EXPECT_TRUE(ts::PlantedSignalled(planted));
    ts::ClosePlanted(planted);
}

INSTANTIATE_TEST_SUITE_P(Objects, ForeignOwnerTest,
                         ::testing::Values(ForeignCase{"VARNEK_MTX", true, false},
                                           ForeignCase{"NewExpFileEvent", false, true},
                                           ForeignCase{"StopVarnekEvent", false, true},
                                           ForeignCase{"StartVarnekEvent", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The installer names varnek.exe as the message file of the Event Log source VARNEK: its one
// message is the text as the gateway gives it.
TEST(EventLogSource, TheGatewayCarriesTheMessageOfItsEntries) {
    std::string text = "The named object VARNEK_MTX exists already and is owned by X";
    EXPECT_EQ(ts::EventMessage(ts::BinPath("varnek"), 1, text), text + "\r\n");
}

TEST_F(GatewayTest, VarnekctlLeavesAForeignEventAloneAndNamesIt) {
    for (const char* command : {"stop", "announce"}) {
        SCOPED_TRACE(command);
        std::string name = std::string(command) == "stop" ? "StopVarnekEvent" : "NewExpFileEvent";
        void* planted = ts::PlantObject(false, name, ts::kForeignSid);
        ASSERT_NE(planted, nullptr);
        ts::ChildProcess tool({ts::BinPath("varnekctl"), command}, Environment(), {}, dir.path());
        int status = -1;
        ASSERT_TRUE(tool.Wait(std::chrono::seconds(30), &status));
        EXPECT_EQ(status, 1);
        std::string err = tool.Stderr();
        EXPECT_NE(err.find(name + " is owned by "), std::string::npos) << err;
        EXPECT_NE(err.find(ts::kForeignSid), std::string::npos) << err;
        EXPECT_TRUE(ts::PlantedSignalled(planted));
        ts::ClosePlanted(planted);
    }
}

}  // namespace
}  // namespace gateway
