// The example parameter file that scripts/run-example.sh starts the gateway with: it must read
// without error and give every setting the value its comment promises.
#include <gtest/gtest.h>

#include <string>

#include "config/keyini.h"
#include "config/settings.h"
#include "tests/support/support.h"

namespace {

TEST(ExampleParameterFile, ReadsWithEverySettingInPlace) {
    const std::string path = testsupport::SourcePath("examples/varnek.ini");
    ParamDescriptor* table = VarnekParamTable();
    int err = 0;
    int errLine = 0;
    ASSERT_EQ(KeyIniProcess(path.c_str(), KEYINI_READ, table, kVarnekParamCount, &err, &errLine), 1)
        << "error " << err << " on line " << errLine;
    for (int i = 0; i < kVarnekParamCount; ++i) {
        EXPECT_EQ(table[i].valid, 1) << table[i].paramToken << " missing or refused";
    }
    VarnekConfig config{};
    ASSERT_EQ(CopySettings(table, &config), 1);
    EXPECT_EQ(config.SRVPORT, 6664);
    EXPECT_EQ(config.SRVTOUT, 5);
    EXPECT_STREQ(config.BCHGIP, "127.0.0.1");
    EXPECT_EQ(config.BCHGPORT, 3333);
    EXPECT_EQ(config.TERMCHECK, 1);
    EXPECT_STREQ(config.LOGDATEI, "VARNEK.LOG");
    EXPECT_STREQ(config.TERMDAT, "D:\\COMM\\TERMINAL.DAT");
}

}  // namespace
