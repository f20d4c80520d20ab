// The reader over a kernel layer that fails on cue: an open that fails, and a read that fails.
#include <gtest/gtest.h>

#include <string>

#include "extern/faults/faults.h"
#include "tests/config/keyini_test_util.h"

namespace keyinitest {
namespace {

class FaultTest : public ReaderTest {
  protected:
    ~FaultTest() override { faults::DisarmAll(); }
};

TEST_F(FaultTest, OpenThatFailsIsReportedAsOpenError) {
    testsupport::WriteFile(path, "KEYINI [G] I = 5 ");
    faults::Arm("kernel.open_file", 1);
    Outcome o = RunOnFile(path.c_str(), KEYINI_READ);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, KEYINI_ERR_OPEN);
    EXPECT_EQ(o.errLine, kUntouched);
}

// A failed read is never taken for the end of the file: the rest of the file might hold a
// setting, so the read fails instead of succeeding with what was seen.
TEST_F(FaultTest, ReadThatFailsEndsTheParseWithAnError) {
    testsupport::WriteFile(path, "KEYINI [G] I = 5 ");
    faults::Arm("kernel.read_file", 1);
    Outcome o = RunOnFile(path.c_str(), KEYINI_READ);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, KEYINI_ERR_EOF);
    EXPECT_EQ(o.errLine, 1);
    // The file was closed: the next read of it works.
    EXPECT_EQ(RunOnFile(path.c_str(), KEYINI_READ).result, 1);
    EXPECT_EQ(Param("G", "I").value.number, 5);
}

// A close that fails after a good parse is the one error that comes after the values were
// stored: the table holds them, and the caller still learns that the read failed.
TEST_F(FaultTest, CloseThatFailsIsReportedAsCloseError) {
    testsupport::WriteFile(path, "KEYINI [G] I = 5 ");
    faults::Arm("kernel.close_file", 1);
    Outcome o = RunOnFile(path.c_str(), KEYINI_READ);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, KEYINI_ERR_CLOSE);
    EXPECT_EQ(o.errLine, kUntouched);
    EXPECT_EQ(Param("G", "I").value.number, 5);
}

}  // namespace
}  // namespace keyinitest
