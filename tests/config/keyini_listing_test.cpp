// The console listing, byte for byte. It runs in a child process whose standard input is not a
// terminal (so the key wait returns at once) and whose standard output is a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/config/keyini_test_util.h"

namespace keyinitest {
namespace {

// Runs KeyIniProcess(path, flags, table) in a child; returns its standard output and result.
std::string ListInChild(const std::string& outFile, const char* path, unsigned flags,
                        std::vector<ParamDescriptor>& table, int* result) {
    // Flush before the fork, so output still in the buffer is not written a second time by the
    // child.
    std::fflush(stdout);
    pid_t pid = fork();
    // The child: standard input from /dev/null, which is not a terminal, so the key wait returns
    // at once; standard output to the truncated file the parent reads afterwards.
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) {
            // _exit, not exit: the child must not run the copied process's exit handlers or test
            // teardown; 99 marks a failed setup.
            _exit(99);
        }
        int err = 0;
        int line = 0;
        // The result, 0 or 1, fits in the exit status and reaches the parent through it.
        int r =
            KeyIniProcess(path, flags, table.data(), static_cast<int>(table.size()), &err, &line);
        // _exit does not flush stdio buffers, so without this flush the listing could be lost.
        std::fflush(stdout);
        _exit(r);
    }
    int status = 0;
    // Polls without blocking for up to ten seconds, so a key wait that blocks fails the test
    // instead of hanging it.
    bool ended = testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::seconds(10));
    if (!ended) {
        // Kill and reap the child, so it does not outlive the test.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the listing did not end: the key wait blocked";
    }
    *result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return testsupport::ReadFile(outFile);
}

// Printed first, before any descriptor, also for an empty table.
const char kTitle[] = "Parameterliste fuer Programm-Initialisierungsdatei:\r\n";

TEST(Listing, EveryFieldOfEveryDescriptor) {
    testsupport::TempDir dir;
    std::string ini = dir.File("p.ini");
    testsupport::WriteFile(ini, "KEYINI\r\n[G]\r\nS = abc\r\nI = 0\r\n[D] DYNAMIC a = 1\r\n");

    // The fourth descriptor has null tokens and default, an unknown type and odd bounds, to show
    // how the listing prints each of these.
    std::vector<ParamDescriptor> table = {
        Descriptor("G", "S", TYPSTRING, 1, 5, "dflt"),
        Descriptor("G", "I", TYPINT, -2.5, 30000, "42"),
        Descriptor("D", "list", TYPDYN, 0, 0, "keine"),
        Descriptor(nullptr, nullptr, -7, 0.1234567, 1e6, nullptr),
    };
    table[0].tokenId = 17;
    table[0].optional = 1;
    table[1].onError = 1;
    table[2].tokenId = -3;
    // The expected text shows "Kommentar" for the other three descriptors; here the comment is
    // null.
    table[3].comment = nullptr;

    int result = -1;
    // Read, list and release in one call; the listing shows the contents the read just stored.
    std::string out = ListInChild(dir.File("out.txt"), ini.c_str(),
                                  KEYINI_READ | KEYINI_LIST | KEYINI_FREE, table, &result);
    EXPECT_EQ(result, 1);
    // Each descriptor opens with an empty line and is numbered from 0; Min and Max have six
    // decimals (0.1234567 gives 0.123457, 1e6 gives 1000000.000000), a null string shows as
    // "(null)", and an unknown type as UNBEKANNT. I's content "0" comes from the file; the DYNAMIC
    // descriptor's content is empty.
    const std::string expected = std::string(kTitle) +
                                 "\r\n"
                                 "Nummer_________: 0\r\nGruppen-Token__: G\r\n"
                                 "Parameter-Token: S\r\nToken-ID_______: 17\r\n"
                                 "Optional_______: 1\r\nOnError________: 0\r\n"
                                 "Min____________: 1.000000\r\nMax____________: 5.000000\r\n"
                                 "Typ____________: TYPSTRING\r\nDefault-Wert___: dflt\r\n"
                                 "Inhalt_________: abc\r\nKommentar______: Kommentar\r\n"
                                 "\r\nBitte eine Taste druecken !\r\n"
                                 "\r\n"
                                 "Nummer_________: 1\r\nGruppen-Token__: G\r\n"
                                 "Parameter-Token: I\r\nToken-ID_______: 0\r\n"
                                 "Optional_______: 0\r\nOnError________: 1\r\n"
                                 "Min____________: -2.500000\r\nMax____________: 30000.000000\r\n"
                                 "Typ____________: TYPINT\r\nDefault-Wert___: 42\r\n"
                                 "Inhalt_________: 0\r\nKommentar______: Kommentar\r\n"
                                 "\r\nBitte eine Taste druecken !\r\n"
                                 "\r\n"
                                 "Nummer_________: 2\r\nGruppen-Token__: D\r\n"
                                 "Parameter-Token: list\r\nToken-ID_______: -3\r\n"
                                 "Optional_______: 0\r\nOnError________: 0\r\n"
                                 "Min____________: 0.000000\r\nMax____________: 0.000000\r\n"
                                 "Typ____________: TYPDYN\r\nDefault-Wert___: (null)\r\n"
                                 "Inhalt_________: \r\nKommentar______: Kommentar\r\n"
                                 "\r\nBitte eine Taste druecken !\r\n"
                                 "\r\n"
                                 "Nummer_________: 3\r\nGruppen-Token__: (null)\r\n"
                                 "Parameter-Token: (null)\r\nToken-ID_______: 0\r\n"
                                 "Optional_______: 0\r\nOnError________: 0\r\n"
                                 "Min____________: 0.123457\r\nMax____________: 1000000.000000\r\n"
                                 "Typ____________: UNBEKANNT\r\nDefault-Wert___: (null)\r\n"
                                 "Inhalt_________: \r\nKommentar______: (null)\r\n"
                                 "\r\nBitte eine Taste druecken !\r\n";
    EXPECT_EQ(out, expected);
}

// Every known type code prints its own name; any other value, 0 and -7 here, prints UNBEKANNT.
// With a null path and only KEYINI_LIST, no file is read.
TEST(Listing, TypeNames) {
    testsupport::TempDir dir;
    const std::pair<int32_t, const char*> types[] = {
        {TYPSTRING, "TYPSTRING"}, {TYPCHAR, "TYPCHAR"}, {TYPBOOL, "TYPBOOL"},
        {TYPINT, "TYPINT"},       {TYPLONG, "TYPLONG"}, {TYPDOUBLE, "TYPDOUBLE"},
        {TYPDYN, "TYPDYN"},       {-7, "UNBEKANNT"},    {0, "UNBEKANNT"},
    };
    std::vector<ParamDescriptor> table;
    for (const auto& [type, name] : types) {
        table.push_back(Descriptor("G", "P", type, 0, 0, "d"));
    }
    int result = -1;
    std::string out = ListInChild(dir.File("out.txt"), nullptr, KEYINI_LIST, table, &result);
    EXPECT_EQ(result, 1);
    size_t at = 0;
    for (const auto& [type, name] : types) {
        std::string line = std::string("Typ____________: ") + name + "\r\n";
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << name;
        // Searching on from the end of the last match also checks the order of the descriptors.
        at = found + line.size();
    }
}

// With a terminal on standard input the listing stops after every descriptor until a key is
// pressed.
TEST(Listing, WaitsForAKeyAfterEveryDescriptor) {
    testsupport::TempDir dir;
    std::string outFile = dir.File("out.txt");
    // A pseudo-terminal gives the child a terminal on standard input, so the listing waits for a
    // key; O_NOCTTY keeps it from becoming the test process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slaveName = ptsname(master);
    std::vector<ParamDescriptor> table = {Descriptor("G", "A", TYPINT, 0, 1, "0"),
                                          Descriptor("G", "B", TYPINT, 0, 1, "0")};

    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opened in the child, as its standard input.
        int in = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) {
            _exit(99);
        }
        int err = 0;
        int line = 0;
        _exit(KeyIniProcess(nullptr, KEYINI_LIST, table.data(), 2, &err, &line));
    }
    const std::string prompt = "Bitte eine Taste druecken !\r\n";
    // Counts the prompts that have reached the output file so far.
    auto prompts = [&] {
        std::string out = testsupport::ReadFile(outFile);
        size_t n = 0;
        for (size_t at = out.find(prompt); at != std::string::npos; at = out.find(prompt, at + 1)) {
            ++n;
        }
        return n;
    };
    int status = -1;
    auto ended = [&] { return waitpid(pid, &status, WNOHANG) == pid; };

    // The first prompt appears; in the next 700 ms the child does not end, so it waits.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return prompts() == 1; }));
    // Without a key it stays at the first descriptor.
    EXPECT_FALSE(testsupport::WaitUntil(ended, std::chrono::milliseconds(700)));
    EXPECT_EQ(prompts(), 1u);
    // One byte is one key: it lets the listing go on to the second descriptor and its prompt.
    ASSERT_EQ(write(master, "x", 1), 1);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return prompts() == 2; }));
    EXPECT_FALSE(testsupport::WaitUntil(ended, std::chrono::milliseconds(700)));
    // The second key ends the listing; the child should exit soon after.
    ASSERT_EQ(write(master, "y", 1), 1);
    bool done = testsupport::WaitUntil(ended);
    // Kill and reap a child that still waits, before the test fails.
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    ASSERT_TRUE(done);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string out = testsupport::ReadFile(outFile);
    // The output ends with the empty line and the last prompt: nothing is printed after the final
    // key.
    EXPECT_EQ(out.substr(out.size() - prompt.size() - 2), "\r\n" + prompt);
}

// No descriptors: only the title, with no empty line or prompt, and still the result 1.
TEST(Listing, EmptyTablePrintsTitleOnly) {
    testsupport::TempDir dir;
    std::vector<ParamDescriptor> table;
    int result = -1;
    EXPECT_EQ(ListInChild(dir.File("out.txt"), nullptr, KEYINI_LIST, table, &result), kTitle);
    EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace keyinitest
