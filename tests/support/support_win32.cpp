// The tests' system calls on Windows (see support_os.h; the Windows build runs them under
// Wine): CreateProcess with the child's standard output and error in files, the user's
// temporary folder.
// support_os.h first: it brings winsock2.h, which must come before windows.h.
#include "tests/support/support_os.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tests/support/support.h"

namespace testsupport::os {
namespace {

// The rules by which the C runtime splits a command line into argv: backslashes are literal
// unless they precede a quote.
std::string Quote(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t") == std::string::npos)
        return word;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            line += ' ';
        // A word with quotes in it is the caller's raw text (see support.h).
        line += (i > 0 && argv[i].find('"') != std::string::npos) ? argv[i] : Quote(argv[i]);
    }
    return line;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// This process's environment with `add` merged in, as the block CreateProcess takes: names
// compare without case, and the block is sorted by name as Windows keeps it.
std::string EnvironmentBlock(const std::vector<std::string>& add) {
    std::vector<std::string> entries;
    char* block = GetEnvironmentStringsA();
    for (const char* e = block; e != nullptr && *e != '\0'; e += std::strlen(e) + 1)
        entries.emplace_back(e);
    FreeEnvironmentStringsA(block);
    auto nameOf = [](const std::string& entry) {
        // Entries such as "=C:=C:\..." keep the leading '=' in their name.
        return Upper(entry.substr(0, entry.find('=', 1)));
    };
    for (const auto& entry : add) {
        std::erase_if(entries, [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
        entries.push_back(entry);
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [&](const std::string& a, const std::string& b) { return nameOf(a) < nameOf(b); });
    std::string out;
    for (const auto& e : entries) {
        out += e;
        out += '\0';
    }
    out += '\0';
    return out;
}

HANDLE OpenForChild(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.empty() ? "NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

unsigned ProcessId() {
    return static_cast<unsigned>(GetCurrentProcessId());
}

std::string TempRoot() {
    char base[MAX_PATH + 1] = {};
    DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH)
        return {};
    std::string root(base, n);
    while (!root.empty() && (root.back() == '\\' || root.back() == '/'))
        root.pop_back();
    return root + "\\";
}

int MakeDir(const std::string& path) {
    return CreateDirectoryA(path.c_str(), nullptr) ? 0 : static_cast<int>(GetLastError());
}

int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& workDir, const std::string& stdoutPath, const std::string& stderrPath,
          int* pid, void** process) {
    HANDLE in = OpenForChild("", false);
    HANDLE out = OpenForChild(stdoutPath, true);
    HANDLE err = OpenForChild(stderrPath, true);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string line = CommandLine(argv);
    std::string block = EnvironmentBlock(env);
    PROCESS_INFORMATION info{};
    int rc = 0;
    if (CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, block.data(),
                       workDir.empty() ? nullptr : workDir.c_str(), &startup, &info)) {
        CloseHandle(info.hThread);
        *process = info.hProcess;
        *pid = static_cast<int>(info.dwProcessId);
    } else {
        rc = static_cast<int>(GetLastError());
    }
    for (HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    return rc;
}

bool Reap(int /*pid*/, void** process, int* exitCode) {
    if (WaitForSingleObject(*process, 0) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    GetExitCodeProcess(*process, &code);
    *exitCode = static_cast<int>(code);
    CloseHandle(*process);
    *process = nullptr;
    return true;
}

void Signal(int /*pid*/, void* process, int signo) {
    TerminateProcess(process, static_cast<UINT>(128 + signo));
}

}  // namespace testsupport::os

namespace testsupport {

void SetEnv(const char* name, const char* value) {
    // _putenv_s keeps the C runtime's copy (getenv) and the process environment (children) in
    // step; an empty value removes the variable.
    _putenv_s(name, value != nullptr ? value : "");
}

}  // namespace testsupport
