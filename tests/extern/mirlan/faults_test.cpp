// The fault points of the library's test build: each makes its call fail with a real error
// number and text, as if the system had failed, for exactly as many hits as it was armed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "extern/faults/faults.h"
#include "extern/mirlan/mirlan.h"
#include "tests/extern/mirlan/loopback.h"
#include "tests/support/support.h"

namespace {

using namespace mirlantest;

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        faults::DisarmAll();
        ASSERT_NO_FATAL_FAILURE(MakePair(&pair_));
        ASSERT_NE(CLogInit(log_.c_str(), 1000, 0), 0);
    }
    void TearDown() override {
        faults::DisarmAll();
        CLogClose();
    }

    testsupport::TempDir dir_;
    std::string log_ = dir_.File("varnek.log");
    Pair pair_;
};

struct FaultCase {
    const char* point;
    SystemError expect;  // the code, and the text after "<step>: "
    const char* step;    // what CSocketGetError's text begins with
    // Makes the call; returns its socket-style result (0 success).
    std::function<int(Pair&, const std::string& log)> call;
};

TEST_F(Faults, EachPointFailsItsCallOnceAsTheSystemWould) {
    const FaultCase cases[] = {
        {"mirlan.server_init", kAddressInUse, "bind",
         [](Pair&, const std::string&) {
             int fd = -1, port = 0;
             int rc = CSocketServerInit(&fd, 0, &port);
             if (fd >= 0)
                 CSocketClose(fd);
             return rc;
         }},
        {"mirlan.accept", kTooManyFiles, "accept",
         [](Pair& p, const std::string&) {
             int fd = -1;
             char ip[16];
             int rc = CSocketServerOpen(p.listen, &fd, ip, 1);
             if (fd >= 0)
                 CSocketClose(fd);
             return rc;
         }},
        {"mirlan.connect", kUnreachable, "connect",
         [](Pair& p, const std::string&) {
             int fd = -1;
             int rc = CSocketClientOpen(&fd, "127.0.0.1", p.port, 1);
             if (fd >= 0)
                 CSocketClose(fd);
             return rc;
         }},
        {"mirlan.write", kReset, "write",
         [](Pair& p, const std::string&) {
             return CSocketWrite(p.client, "\x01\x80\x00", 3, nullptr);
         }},
        {"mirlan.read", kReset, "read",
         [](Pair& p, const std::string&) {
             char buf[257];
             return CSocketReadOfLen(p.server, buf, sizeof buf, 3, 1);
         }},
        {"mirlan.close", kCloseFault, "close",
         [](Pair& p, const std::string&) {
             // A fresh connection each time: the failed close frees its descriptor all the same.
             int fd = -1;
             if (CSocketClientOpen(&fd, "127.0.0.1", p.port, 1) != 0)
                 return -1;
             return CSocketClose(fd);
         }},
        {"mirlan.cleanup", kNetworkDown, "cleanup",
         [](Pair&, const std::string&) {
             int rc = CSocketCleanup();
             if (rc == 0) {  // start the library again after a cleanup that worked
                 int fd = -1, port = 0;
                 if (CSocketServerInit(&fd, 0, &port) == 0)
                     CSocketClose(fd);
             }
             return rc;
         }},
        {"mirlan.local_ip", kNoMemory, "getifaddrs",
         [](Pair&, const std::string&) {
             char ip[16];
             return CGetLocalIPString(ip, sizeof ip);
         }},
        {"mirlan.log_init", kDenied, "open",
         [](Pair&, const std::string& log) {
             return CLogInit(log.c_str(), 1000, 0) != 0 ? 0 : LastSocketError().code;
         }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.point);
        // The frame that the read case reads when the point is no longer armed.
        ASSERT_TRUE(SendRaw(pair_.client, std::string("\x01\x80\x00", 3)));
        faults::Arm(c.point, 1);
        int rc = c.call(pair_, log_);
        EXPECT_EQ(rc, c.expect.code);
        LastError e = LastSocketError();
        EXPECT_EQ(e.code, c.expect.code);
        EXPECT_EQ(e.text.rfind(Text(c.step, c.expect), 0), 0u) << e.text;
        // Armed for one hit: the same call works again.
        if (std::strcmp(c.point, "mirlan.accept") == 0) {
            int fd = -1;
            ASSERT_EQ(CSocketClientOpen(&fd, "127.0.0.1", pair_.port, 1), 0);
            EXPECT_EQ(c.call(pair_, log_), 0) << LastSocketError().text;
            CSocketClose(fd);
        } else {
            EXPECT_EQ(c.call(pair_, log_), 0) << LastSocketError().text;
        }
    }
}

TEST_F(Faults, AnArmedValueChoosesTheErrorNumber) {
    faults::Arm("mirlan.read", 1, kConnectTimedOut.code);
    char buf[16];
    EXPECT_EQ(CSocketReadOfLen(pair_.server, buf, sizeof buf, 3, 1), kConnectTimedOut.code);
    EXPECT_EQ(LastSocketError().text, Text("read", kConnectTimedOut));
}

TEST_F(Faults, AFailedLogWriteLosesOnlyItsOwnEntry) {
    faults::Arm("mirlan.log_write", 1);
    EXPECT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, "lost", ""), kNoSpace.code);
    EXPECT_EQ(CLogWrite("varnek", "F()", 1, 0, 0, "kept", ""), 0);
    auto log = testsupport::ReadLog(log_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text1, "kept");
}

}  // namespace
