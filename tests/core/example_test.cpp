// The example parameter files (the one scripts/run-example.sh starts the gateway with, and the
// Windows package's): each must read without error and give every setting the value its
// comment promises.
#include <gtest/gtest.h>

#include <string>

#include "config/keyini.h"
#include "config/settings.h"
#include "tests/support/support.h"

namespace {

struct ExampleCase {
    const char* name;
    const char* file;
    const char* logFile;
    int errLevel;
};

class ExampleParameterFile : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleParameterFile, ReadsWithEverySettingInPlace) {
    const ExampleCase& c = GetParam();
    const std::string path = testsupport::SourcePath(c.file);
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
    EXPECT_EQ(config.ERRLEVEL, c.errLevel);
    EXPECT_STREQ(config.LOGDATEI, c.logFile);
    EXPECT_STREQ(config.TERMDAT, "D:\\COMM\\TERMINAL.DAT");
}

// The Linux example (scripts/run-example.sh) and the Windows package's, with CR LF line ends.
INSTANTIATE_TEST_SUITE_P(Files, ExampleParameterFile,
                         ::testing::Values(ExampleCase{"Linux", "examples/varnek.ini", "VARNEK.LOG",
                                                       1000},
                                           ExampleCase{"Windows", "examples/varnek-windows.ini",
                                                       "D:\\COMM\\VARNEK.LOG", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
