// Shared views: what the creator writes a reader of the same user sees, a new creation starts
// empty (on Linux a new file, so that an old reader keeps its block whole), and (Linux) a view
// file of another user or a link is never mapped.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "tests/extern/kernel/kernel_test_util.h"

namespace {

class ViewTest : public kerneltest::RuntimeDirTest {
  protected:
    void TearDown() override {
        faults::DisarmAll();
        kernel::CloseHandle(mutex_);
        RuntimeDirTest::TearDown();
    }
    // The objects' folder exists once an object was made; the views live beside them. Released
    // by TearDown.
    void HoldMutex() {
        uint32_t lastError = 0;
        mutex_ = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
        ASSERT_NE(mutex_, nullptr);
    }
    static uint64_t* Words(kernel::View* view) {
        return static_cast<uint64_t*>(kernel::ViewAddress(view));
    }
    kernel::Handle mutex_ = nullptr;
};

TEST_F(ViewTest, AReaderSeesTheWritesAndANewCreationReplacesTheView) {
    HoldMutex();

    kernel::View* first = kernel::CreateSharedView("Counters", 4096);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kernel::ViewSize(first), 4096u);
    EXPECT_EQ(Words(first)[0], 0u);
    kernel::View* reader = kernel::OpenSharedView("Counters");
    ASSERT_NE(reader, nullptr);
    EXPECT_GE(kernel::ViewSize(reader), 4096u);
    Words(first)[0] = 41;
    Words(first)[511] = 42;
    EXPECT_EQ(Words(reader)[0], 41u);
    EXPECT_EQ(Words(reader)[511], 42u);

    // The next run's view starts empty; the reader of the old one keeps the old block whole.
    kernel::CloseSharedView(first);
    kernel::View* second = kernel::CreateSharedView("Counters", 4096);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Words(second)[0], 0u);
#ifdef _WIN32
    // The system keeps one mapping while anybody holds it: the new run takes it over emptied.
    EXPECT_EQ(Words(reader)[511], 0u);
#else
    EXPECT_EQ(Words(reader)[511], 42u);
#endif
    Words(second)[0] = 7;
    kernel::View* newReader = kernel::OpenSharedView("Counters");
    ASSERT_NE(newReader, nullptr);
    EXPECT_EQ(Words(newReader)[0], 7u);

    kernel::CloseSharedView(newReader);
    kernel::CloseSharedView(reader);
    kernel::CloseSharedView(second);
}

TEST_F(ViewTest, MissingViewsAndBadNamesAreRefused) {
    HoldMutex();  // the objects' folder exists: only the name can refuse
    errno = 0;
    EXPECT_EQ(kernel::OpenSharedView("Counters"), nullptr);
    // The named objects' rule: what names no object names no view either.
    const std::string tooLong(201, 'v');
    for (const char* name :
         {"", "../Counters", "a/b", "a\\b", "Global\\", "a\x01b", tooLong.c_str()}) {
        EXPECT_EQ(kernel::OpenSharedView(name), nullptr) << name;
        errno = 0;
        EXPECT_EQ(kernel::CreateSharedView(name, 64), nullptr) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        EXPECT_EQ(kernel::CreateNamedEvent(name, true, false, nullptr), nullptr) << name;
    }
    EXPECT_EQ(kernel::CreateSharedView("Counters", 0), nullptr);
    kernel::CloseSharedView(nullptr);  // accepted, does nothing
}

TEST_F(ViewTest, TheFaultPointFailsTheCreation) {
    HoldMutex();
    faults::Arm("kernel.create_view");
    EXPECT_EQ(kernel::CreateSharedView("Counters", 64), nullptr);
}

#ifndef _WIN32
TEST_F(ViewTest, TheViewIsTheUsersOwnFileAndNothingElseIsMapped) {
    HoldMutex();
    kernel::View* view = kernel::CreateSharedView("Counters", 64);
    ASSERT_NE(view, nullptr);
    struct stat st {};
    ASSERT_EQ(stat((kernel::RuntimeFolder() + "/Counters").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kernel::CloseSharedView(view);

    // A link planted under the name is not followed.
    std::string planted = kernel::RuntimeFolder() + "/Linked";
    ASSERT_EQ(symlink((kernel::RuntimeFolder() + "/Counters").c_str(), planted.c_str()), 0);
    EXPECT_EQ(kernel::OpenSharedView("Linked"), nullptr);

    if (geteuid() == 0) {
        ASSERT_EQ(chown((kernel::RuntimeFolder() + "/Counters").c_str(), 65534, 65534), 0);
        errno = 0;
        EXPECT_EQ(kernel::OpenSharedView("Counters"), nullptr);
        EXPECT_EQ(errno, EPERM);
    }
}
#endif

}  // namespace
