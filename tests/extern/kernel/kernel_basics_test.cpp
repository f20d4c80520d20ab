// Paths, the clock and its test offset, the files by handle, and the console without keys.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "tests/extern/kernel/kernel_test_util.h"
#include "tests/support/support.h"

namespace {

using testsupport::TempDir;

// ---------------------------------------------------------------------------------------------
// MapPath

struct PathCase {
    const char* drives;  // VARNEK_DRIVES, or null for unset
    const char* in;
    const char* out;
};

class MapPathTest : public ::testing::TestWithParam<PathCase> {
  protected:
    void TearDown() override { testsupport::SetEnv("VARNEK_DRIVES", nullptr); }
};

TEST_P(MapPathTest, MapsDrivesAndSeparators) {
    const PathCase& c = GetParam();
    testsupport::SetEnv("VARNEK_DRIVES", c.drives);
    EXPECT_EQ(kernel::MapPath(c.in), c.out);
}

#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(
    Cases, MapPathTest,
    ::testing::Values(
        PathCase{nullptr, "D:\\COMM\\TERMINAL.DAT", "/var/lib/varnek/drives/D/COMM/TERMINAL.DAT"},
        PathCase{nullptr, "d:\\x", "/var/lib/varnek/drives/D/x"},
        PathCase{nullptr, "VARNEK.LOG", "VARNEK.LOG"},
        PathCase{nullptr, "sub\\dir\\f", "sub/dir/f"},
        PathCase{nullptr, "\\COMM\\MIRLAN.INI", "/COMM/MIRLAN.INI"},
        PathCase{nullptr, "/etc/varnek/varnek.ini", "/etc/varnek/varnek.ini"},
        PathCase{nullptr, "", ""},
        PathCase{"/srv/drives", "D:\\COMM\\MIRLAN.INI", "/srv/drives/D/COMM/MIRLAN.INI"},
        PathCase{"/srv/drives/", "c:\\A\\b.txt", "/srv/drives/C/A/b.txt"},
        PathCase{"/srv/drives", "D:", "/srv/drives/D"},
        PathCase{"/srv/drives", "D:rel\\f", "/srv/drives/D/rel/f"},
        PathCase{"/srv/drives", "D:/mixed\\sep", "/srv/drives/D/mixed/sep"},
        PathCase{"/srv/drives", "sub\\VARNEK.LOG", "sub/VARNEK.LOG"},
        PathCase{"/srv/drives", "1:\\x", "1:/x"},             // not a drive letter
        PathCase{"/srv/drives", "DE:\\x", "DE:/x"},           // nor is a word
        PathCase{"", "D:\\x", "/var/lib/varnek/drives/D/x"},  // empty means unset
        PathCase{"/", "D:\\x", "/D/x"}));
#else
// On Windows the service's paths are real paths: nothing is mapped, VARNEK_DRIVES is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapPathTest,
    ::testing::Values(PathCase{nullptr, "D:\\COMM\\TERMINAL.DAT", "D:\\COMM\\TERMINAL.DAT"},
                      PathCase{"C:\\drives", "D:\\COMM\\MIRLAN.INI", "D:\\COMM\\MIRLAN.INI"},
                      PathCase{nullptr, "sub\\dir/f", "sub\\dir/f"},
                      PathCase{nullptr, "\"C:\\x.ini\"", "\"C:\\x.ini\""},
                      PathCase{nullptr, "", ""}));
#endif

// ---------------------------------------------------------------------------------------------
// Clock

class ClockTest : public ::testing::Test {
  protected:
    void TearDown() override {
        kernel::SetClockOffsetForTesting(0);
        testsupport::SetEnv("VARNEK_CLOCK_OFFSET_FILE", nullptr);
    }

    // Seconds from the real local time to LocalNow, within the second or two a call may take.
    static long long Offset() {
        std::tm shown = kernel::LocalNow();
        std::time_t real = std::time(nullptr);
        return static_cast<long long>(std::difftime(std::mktime(&shown), real));
    }
    TempDir dir_;
};

TEST_F(ClockTest, InProcessOffsetMovesLocalNow) {
    EXPECT_NEAR(Offset(), 0, 2);
    kernel::SetClockOffsetForTesting(3600);
    EXPECT_NEAR(Offset(), 3600, 2);
    kernel::SetClockOffsetForTesting(-7200);
    EXPECT_NEAR(Offset(), -7200, 2);
}

TEST_F(ClockTest, OffsetFileIsReadAtEveryCallAndAddsToTheInProcessOne) {
    std::string file = dir_.File("offset");
    testsupport::SetEnv("VARNEK_CLOCK_OFFSET_FILE", file.c_str());
    EXPECT_NEAR(Offset(), 0, 2);  // no file yet: no offset
    testsupport::WriteFile(file, "5400\n");
    EXPECT_NEAR(Offset(), 5400, 2);
    testsupport::WriteFile(file, " -3600 ");
    EXPECT_NEAR(Offset(), -3600, 2);
    kernel::SetClockOffsetForTesting(60);
    EXPECT_NEAR(Offset(), -3540, 2);
    testsupport::WriteFile(file, "12abc");  // not a number: no offset from the file
    EXPECT_NEAR(Offset(), 60, 2);
}

// ---------------------------------------------------------------------------------------------
// Files by handle

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::SetEnv("VARNEK_DRIVES", dir_.path().c_str()); }
    void TearDown() override {
        testsupport::SetEnv("VARNEK_DRIVES", nullptr);
        faults::DisarmAll();
    }

    // The service's name of the test's file D/COMM/MIRLAN.INI: a drive path mapped into the
    // test's folder on Linux, the real path of the file on Windows.
    std::string ServicePath() const {
#ifdef _WIN32
        return dir_.path() + "\\D\\COMM\\MIRLAN.INI";
#else
        return "D:\\COMM\\MIRLAN.INI";
#endif
    }
    TempDir dir_;
};

TEST_F(FileTest, OpensThroughMapPathReadsSeeksAndCloses) {
    testsupport::MakeDirs(dir_.File("D/COMM"));
    testsupport::WriteFile(dir_.File("D/COMM/MIRLAN.INI"), "abcdef");
    kernel::FileHandle f = kernel::OpenFileRead(ServicePath().c_str());
    ASSERT_NE(f, kernel::kInvalidFile);
    char buf[8] = {};
    EXPECT_EQ(kernel::ReadFile(f, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(kernel::ReadFile(f, buf, sizeof buf), 2);
    EXPECT_EQ(kernel::ReadFile(f, buf, sizeof buf), 0);  // end of file
    ASSERT_TRUE(kernel::SeekFile(f, 1));
    EXPECT_EQ(kernel::ReadFile(f, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "bcd");
    EXPECT_TRUE(kernel::SeekFile(f, 100));  // past the end: reading then gives the end
    EXPECT_EQ(kernel::ReadFile(f, buf, 1), 0);
    EXPECT_FALSE(kernel::SeekFile(f, -1));
    EXPECT_TRUE(kernel::CloseFile(f));
}

TEST_F(FileTest, FailuresAreReportedNotCrashed) {
    EXPECT_EQ(kernel::OpenFileRead("D:\\missing.ini"), kernel::kInvalidFile);
    EXPECT_EQ(kernel::OpenFileRead(nullptr), kernel::kInvalidFile);
    char buf[4];
    EXPECT_EQ(kernel::ReadFile(kernel::kInvalidFile, buf, sizeof buf), -1);
    EXPECT_FALSE(kernel::SeekFile(kernel::kInvalidFile, 0));
    EXPECT_FALSE(kernel::CloseFile(kernel::kInvalidFile));
}

// Only regular files open: a folder, a device that never ends and a FIFO without a writer (whose
// open would block) are refused at once.
TEST_F(FileTest, OnlyRegularFilesOpen) {
#ifdef _WIN32
    // NUL stands for the devices there: it reads as empty forever.
    std::vector<std::string> paths = {dir_.path(), "NUL"};
#else
    std::string fifo = dir_.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> paths = {dir_.path(), "/dev/zero", fifo};
#endif
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kernel::OpenFileRead(path.c_str()), kernel::kInvalidFile);
    }
}

// The append stream on every platform: always at the end, even after another writer, and the
// bytes as written (no line-end translation, so the journals are the same files everywhere).
TEST_F(FileTest, AppendStreamWritesAtTheEndAndKeepsTheBytes) {
    const std::string path = dir_.File("MSGOUT.LOG");
    std::FILE* f = kernel::OpenAppendStream(path.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("one\n", 1, 4, f), 4u);
    ASSERT_EQ(std::fflush(f), 0);
    testsupport::WriteFile(path, "one\nother\n");
    ASSERT_EQ(std::fwrite("two\n", 1, 4, f), 4u);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(testsupport::ReadFile(path), "one\nother\ntwo\n");
    EXPECT_EQ(kernel::OpenAppendStream(dir_.File("nofolder/MSGOUT.LOG").c_str()), nullptr);
    EXPECT_EQ(kernel::OpenAppendStream(nullptr), nullptr);
}

#ifndef _WIN32
// The append stream of the journals: created 0640 whatever the umask allows beyond that,
// close-on-exec, always at the end, and an existing file's rights left alone.
TEST_F(FileTest, AppendStreamCreatesForOwnerAndGroupAndIsNotInherited) {
    testsupport::MakeDirs(dir_.File("D/COMM"));
    mode_t saved = umask(0);
    std::FILE* f = kernel::OpenAppendStream("D:\\COMM\\MSGIN.LOG");
    umask(saved);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(std::fwrite("one\n", 1, 4, f), 4u);
    ASSERT_EQ(std::fflush(f), 0);
    // Another writer appends meanwhile; the stream's next line lands after it.
    testsupport::WriteFile(dir_.File("D/COMM/MSGIN.LOG"), "one\nother\n");
    ASSERT_EQ(std::fwrite("two\n", 1, 4, f), 4u);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(testsupport::ReadFile(dir_.File("D/COMM/MSGIN.LOG")), "one\nother\ntwo\n");
    struct stat st {};
    ASSERT_EQ(stat(dir_.File("D/COMM/MSGIN.LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(chmod(dir_.File("D/COMM/MSGIN.LOG").c_str(), 0600), 0);
    f = kernel::OpenAppendStream("D:\\COMM\\MSGIN.LOG");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(stat(dir_.File("D/COMM/MSGIN.LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    errno = 0;
    EXPECT_EQ(kernel::OpenAppendStream("D:\\NOFOLDER\\MSGIN.LOG"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kernel::OpenAppendStream(nullptr), nullptr);
    faults::Arm("kernel.open_append", 1);
    EXPECT_EQ(kernel::OpenAppendStream("D:\\COMM\\MSGIN.LOG"), nullptr);
    EXPECT_EQ(errno, EACCES);
}
#endif  // _WIN32

TEST_F(FileTest, FaultPointsFailOpenAndRead) {
    testsupport::WriteFile(dir_.File("f"), "x");
    std::string path = dir_.File("f");
    faults::Arm("kernel.open_file", 1);
    EXPECT_EQ(kernel::OpenFileRead(path.c_str()), kernel::kInvalidFile);
    kernel::FileHandle f = kernel::OpenFileRead(path.c_str());
    ASSERT_NE(f, kernel::kInvalidFile);
    faults::Arm("kernel.read_file", 1);
    char c;
    EXPECT_EQ(kernel::ReadFile(f, &c, 1), -1);
    EXPECT_EQ(kernel::ReadFile(f, &c, 1), 1);
    faults::Arm("kernel.close_file", 1);
    EXPECT_FALSE(kernel::CloseFile(f));
}

// A stream on an existing file, for reading or for changes in place: binary (a CR LF stays two
// bytes and the positions count bytes), never created, and only a regular file.
TEST_F(FileTest, FileStreamReadsAndChangesInPlaceByteForByte) {
    testsupport::MakeDirs(dir_.File("D/COMM"));
    const std::string path = dir_.File("D/COMM/MIRLAN.INI");
    testsupport::WriteFile(path, "ab\r\ncd\nef");
    std::FILE* f = kernel::OpenFileStream(ServicePath().c_str(), true);
    ASSERT_NE(f, nullptr);
    char line[16];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_EQ(std::string(line), "ab\r\n");
    EXPECT_EQ(std::ftell(f), 4);
    ASSERT_EQ(std::fseek(f, 8, SEEK_SET), 0);
    EXPECT_NE(std::fputc('X', f), EOF);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(testsupport::ReadFile(path), "ab\r\ncd\neX");

    f = kernel::OpenFileStream(ServicePath().c_str(), false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fputc('Z', f), EOF);  // read-only
    std::fclose(f);
    EXPECT_EQ(testsupport::ReadFile(path), "ab\r\ncd\neX");

    errno = 0;
    EXPECT_EQ(kernel::OpenFileStream(dir_.File("D/COMM/NONE").c_str(), true), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(testsupport::FileExists(dir_.File("D/COMM/NONE")));
    EXPECT_EQ(kernel::OpenFileStream(dir_.path().c_str(), false), nullptr);
    EXPECT_EQ(kernel::OpenFileStream(dir_.path().c_str(), true), nullptr);
    EXPECT_EQ(kernel::OpenFileStream(nullptr, false), nullptr);
}

TEST_F(FileTest, RenameReplacesCutTakesTheEndAndFoldersAreTold) {
    const std::string a = dir_.File("a"), b = dir_.File("b"), c = dir_.File("c");
    testsupport::WriteFile(a, "one");
    testsupport::WriteFile(b, "two");
    EXPECT_TRUE(kernel::RenameFile(a.c_str(), b.c_str()));
    EXPECT_EQ(testsupport::ReadFile(b), "one");
    EXPECT_FALSE(testsupport::FileExists(a));
    errno = 0;
    EXPECT_FALSE(kernel::RenameFile(a.c_str(), b.c_str()));
    EXPECT_EQ(errno, ENOENT);

    testsupport::WriteFile(c, "line\npart");
    EXPECT_TRUE(kernel::CutFileEnd(c.c_str(), 4));
    EXPECT_EQ(testsupport::ReadFile(c), "line\n");
    errno = 0;
    EXPECT_FALSE(kernel::CutFileEnd(c.c_str(), 100));  // more than the file holds: left alone
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(testsupport::ReadFile(c), "line\n");
    EXPECT_FALSE(kernel::CutFileEnd(a.c_str(), 1));

    EXPECT_TRUE(kernel::IsFolder(dir_.path().c_str()));
    EXPECT_FALSE(kernel::IsFolder(c.c_str()));
    EXPECT_FALSE(kernel::IsFolder(a.c_str()));
    EXPECT_FALSE(kernel::IsFolder(nullptr));
}

TEST_F(FileTest, EnvironmentTellsASetVariableFromAnUnsetOne) {
    testsupport::SetEnv("VARNEK_TEST_VALUE", "12");
    std::string value;
    EXPECT_TRUE(kernel::Environment("VARNEK_TEST_VALUE", &value));
    EXPECT_EQ(value, "12");
    testsupport::SetEnv("VARNEK_TEST_VALUE", nullptr);
    EXPECT_FALSE(kernel::Environment("VARNEK_TEST_VALUE", &value));
}

TEST_F(FileTest, FaultPointsFailStreamsRenamesCutsAndLooks) {
    const std::string a = dir_.File("a"), b = dir_.File("b");
    testsupport::WriteFile(a, "line\n");
    faults::Arm("kernel.open_stream", 1);
    EXPECT_EQ(kernel::OpenFileStream(a.c_str(), false), nullptr);
    EXPECT_EQ(errno, EACCES);
    faults::Arm("kernel.open_update", 1);
    EXPECT_EQ(kernel::OpenFileStream(a.c_str(), true), nullptr);
    EXPECT_EQ(errno, EACCES);
    faults::Arm("kernel.rename", 1);
    EXPECT_FALSE(kernel::RenameFile(a.c_str(), b.c_str()));
    EXPECT_EQ(errno, EACCES);
    faults::Arm("kernel.cut_file", 1);
    EXPECT_FALSE(kernel::CutFileEnd(a.c_str(), 1));
    EXPECT_EQ(testsupport::ReadFile(a), "line\n");
    EXPECT_FALSE(testsupport::FileExists(b));
    faults::Arm("kernel.is_folder", 1);
    EXPECT_FALSE(kernel::IsFolder(dir_.path().c_str()));
    testsupport::SetEnv("VARNEK_TEST_VALUE", "1");
    faults::Arm("kernel.environment", 1);
    std::string value;
    EXPECT_FALSE(kernel::Environment("VARNEK_TEST_VALUE", &value));
    EXPECT_TRUE(kernel::Environment("VARNEK_TEST_VALUE", &value));
    testsupport::SetEnv("VARNEK_TEST_VALUE", nullptr);
}

// ---------------------------------------------------------------------------------------------
// Console

// The helper's standard input is /dev/null: no console, so the key wait answers at once.
class ConsoleTest : public kerneltest::RuntimeDirTest {};

TEST_F(ConsoleTest, WithoutAConsoleAKeyIsWaitingAndReadingGivesMinusOne) {
    auto child = Helper({"console"});
    int code = -1;
    ASSERT_TRUE(child->Wait(std::chrono::seconds(10), &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(child->Stdout(), "console 1 -1 echo 0\n");
}

#ifndef _WIN32
// With a terminal: no key waits at first, a key is read without Enter and without echo, and
// the terminal's settings are back afterwards.
TEST_F(ConsoleTest, WithATerminalOneKeyIsReadWithoutEchoAndTheModeIsRestored) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string outPath = out_.File("console.out");
    std::string child = testsupport::BinPath("kernel_child");
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int tty = open(slave.c_str(), O_RDWR);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (tty < 0 || out < 0)
            _exit(126);
        dup2(tty, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(child.c_str(), child.c_str(), "console", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto says = [&](const std::string& text) {
        return testsupport::WaitUntil(
            [&] { return testsupport::ReadFile(outPath).find(text) != std::string::npos; });
    };
    EXPECT_TRUE(says("no-key\n"));
    ASSERT_EQ(write(master, "x", 1), 1);
    EXPECT_TRUE(says("console 0 120 echo 1\n")) << testsupport::ReadFile(outPath);
    int status = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Nothing came back to the terminal: the key was not echoed.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[16];
    EXPECT_LE(read(master, echoed, sizeof echoed), 0);
    close(master);
}
#endif

}  // namespace
