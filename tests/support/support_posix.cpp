// The tests' system calls on POSIX (see support_os.h).
#include "tests/support/support_os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/support.h"

// The parent's environment, walked in Spawn to build the child's envp.
extern char** environ;

namespace testsupport {

void SetEnv(const char* name, const char* value) {
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

}  // namespace testsupport

namespace testsupport::os {

unsigned ProcessId() {
    return static_cast<unsigned>(getpid());
}

std::string TempRoot() {
    // An unset or empty TMPDIR falls back to /tmp, so the result is never empty: "/var/tmp" gives
    // "/var/tmp/".
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/";
}

int MakeDir(const std::string& path) {
    // Mode 0700 is further narrowed by the umask; an existing folder gives EEXIST.
    return mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
}

int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& workDir, const std::string& stdoutPath, const std::string& stderrPath,
          int* pid, void** /*process*/) {
    // Build argv and envp before fork: nothing but async-signal-safe calls in the child.
    std::vector<std::string> words = argv;
    // The pointers aim into `words`, the local copy, which stays alive until execve in the child.
    std::vector<char*> args;
    for (auto& a : words)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto& add : env) {
            if (add.substr(0, add.find('=')) == name)
                replaced = true;
        }
        if (!replaced)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    *pid = fork();
    if (*pid < 0)
        return errno;
    if (*pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = stdoutPath.empty() ? open("/dev/null", O_WRONLY)
                                     : open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = stderrPath.empty() ? open("/dev/null", O_WRONLY)
                                     : open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // 126 and 127 reach the parent through Reap as ordinary exit codes.
        if (!workDir.empty() && chdir(workDir.c_str()) != 0)
            _exit(126);
        // execve does no PATH search: args[0] must be a full or relative path.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return 0;
}

bool Reap(int pid, void** /*process*/, int* exitCode) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this answers at once.
    if (waitpid(pid, &status, WNOHANG) != pid)
        return false;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void Signal(int pid, void* /*process*/, int signo) {
    kill(pid, signo);
}

}  // namespace testsupport::os
