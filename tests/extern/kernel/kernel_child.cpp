// A helper process for the kernel tests: runs the steps named on its command line, one after
// another, and reports each on standard output (flushed per line), so that a test can hold
// named objects in another process, act on them there, and watch the outcome.
//
//   event:NAME:0|1       create a manual-reset event, signalled or not; "event NAME <lastError>"
//   mutex:NAME:0|1       create a mutex, owned or not;                    "mutex NAME <lastError>"
//   open-event:NAME      open an existing event;                          "open NAME ok|missing"
//   set:NAME reset:NAME  set or reset an event this process holds;        "set NAME ok|failed"
//   wait:NAME            zero wait on an object this process holds;       "wait NAME <result>"
//   close:NAME           close this process's handle;                     "close NAME ok|failed"
//   signals:NAME         InstallStopSignals(NAME);                        "signals NAME ok|failed"
//   until-reset:NAME     wait (at most 30 s) until the held event is not signalled; "reset-seen"
//   until-file:PATH      wait (at most 30 s) until PATH exists;           "file-seen"
//   become:UID           switch to that user and group (the test runs as root; POSIX only)
//   console              "no-key" when none waits; then "console <waiting at once> <key>
//                        echo <echo on afterwards>"
//   ready                print "ready"
//   hold                 sleep until killed
// A step that cannot be done ends the process with exit code 2.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "extern/kernel/kernel.h"

namespace {

#ifdef _WIN32
// Whether the console would echo what is typed; false without a console.
bool EchoOn() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) && (mode & ENABLE_ECHO_INPUT);
}

bool Become(unsigned /*id*/) {
    return false;  // no users to switch to by number
}

// Lines end in a line feed alone, as the tests compare them.
void BinaryOutput() {
    _setmode(_fileno(stdout), _O_BINARY);
}
#else
bool EchoOn() {
    termios t{};
    return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool Become(unsigned id) {
    return setgid(id) == 0 && setuid(id) == 0;
}

void BinaryOutput() {}
#endif

std::map<std::string, kernel::Handle> g_handles;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& why) {
    Say("error " + why);
    std::exit(2);
}

kernel::Handle Held(const std::string& name) {
    auto it = g_handles.find(name);
    if (it == g_handles.end())
        Fail("no handle " + name);
    return it->second;
}

template <typename Condition>
bool WaitFor(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Step(const std::string& step) {
    size_t colon = step.find(':');
    std::string verb = step.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
    size_t second = rest.rfind(':');
    std::string name = rest.substr(0, second);
    std::string flag = second == std::string::npos ? "" : rest.substr(second + 1);

    if (verb == "event" || verb == "mutex") {
        uint32_t lastError = 99;
        kernel::Handle h =
            verb == "event" ? kernel::CreateNamedEvent(name.c_str(), true, flag == "1", &lastError)
                            : kernel::CreateNamedMutex(name.c_str(), flag == "1", &lastError);
        if (h == nullptr)
            Fail("create " + name);
        g_handles[name] = h;
        Say(verb + " " + name + " " + std::to_string(lastError));
    } else if (verb == "open-event") {
        kernel::Handle h = kernel::OpenNamedEvent(rest.c_str());
        if (h != nullptr)
            g_handles[rest] = h;
        Say("open " + rest + (h != nullptr ? " ok" : " missing"));
    } else if (verb == "set" || verb == "reset") {
        bool ok = verb == "set" ? kernel::SetEvent(Held(rest)) : kernel::ResetEvent(Held(rest));
        Say(verb + " " + rest + (ok ? " ok" : " failed"));
    } else if (verb == "wait") {
        Say("wait " + rest + " " + std::to_string(kernel::WaitForObject(Held(rest), 0)));
    } else if (verb == "close") {
        bool ok = kernel::CloseHandle(Held(rest));
        g_handles.erase(rest);
        Say("close " + rest + (ok ? " ok" : " failed"));
    } else if (verb == "signals") {
        Say("signals " + rest + (kernel::InstallStopSignals(rest.c_str()) ? " ok" : " failed"));
    } else if (verb == "until-reset") {
        kernel::Handle h = Held(rest);
        if (!WaitFor([h] { return kernel::WaitForObject(h, 0) == kernel::kWaitTimeout; })) {
            Fail("no reset");
        }
        Say("reset-seen");
    } else if (verb == "until-file") {
        if (!WaitFor([&] {
                std::error_code error;
                return std::filesystem::exists(rest, error);
            }))
            Fail("no file");
        Say("file-seen");
    } else if (verb == "become") {
        auto id = static_cast<unsigned>(std::strtoul(rest.c_str(), nullptr, 10));
        if (!Become(id))
            Fail("become " + rest);
    } else if (verb == "console") {
        bool atOnce = kernel::ConsoleKeyWaiting();
        if (!atOnce) {
            Say("no-key");
            if (!WaitFor([] { return kernel::ConsoleKeyWaiting(); }))
                Fail("no key");
        }
        int key = kernel::ConsoleReadKey();
        bool echo = EchoOn();
        Say("console " + std::to_string(atOnce ? 1 : 0) + " " + std::to_string(key) + " echo " +
            std::to_string(echo ? 1 : 0));
    } else if (verb == "pause") {
        // A window of the given milliseconds between two steps, as a starting gateway has one
        // between taking its mutex and making its events.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::strtoul(rest.c_str(), nullptr, 10)));
    } else if (verb == "ready") {
        Say("ready");
    } else if (verb == "hold") {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    } else {
        Fail("unknown step " + step);
    }
}

}  // namespace

int main(int argc, char** argv) {
    BinaryOutput();
    for (int i = 1; i < argc; ++i)
        Step(argv[i]);
    return 0;
}
