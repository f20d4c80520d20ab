#include "tests/core/gateway.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "tests/extern/raw_socket.h"

namespace gateway {
namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
// Windows maps no paths: the gateway opens "D:\COMM\..." as it stands, and under Wine D: is
// the folder that the test fixture maps in the prefix (tests/wine-fixture.sh). It is one folder
// for every test, which is why the gateway's tests hold a lock while they run.
constexpr bool kDrivesMapped = false;
// The C runtime of Windows reads TZ in its own format; the system's zone is what it should use.
constexpr bool kPinTimeZone = false;
#else
constexpr bool kDrivesMapped = true;
constexpr bool kPinTimeZone = true;
#endif

}  // namespace

Reply SendFrame(int port, const std::string& fromIp, unsigned char type, const std::string& data,
                unsigned char echo) {
    Reply reply;
    int fd = ts::net::Connect(fromIp, "127.0.0.1", port);
    if (fd < 0)
        return reply;
    std::string frame;
    frame += static_cast<char>(echo);
    frame += static_cast<char>(type);
    frame += static_cast<char>(data.size());
    frame += data;
    // The gateway closes the connection after its one reply; a hang fails after 10 s.
    if (ts::net::SendAll(fd, frame))
        reply.bytes = ts::net::ReadUntilClose(fd, 10s);
    ts::net::Close(fd);
    reply.complete = reply.bytes.size() >= 3 && reply.bytes.size() == 3u + reply.length();
    return reply;
}

Reply SendAndEnd(int port, const std::string& fromIp, const std::string& bytes) {
    Reply reply;
    int fd = ts::net::Connect(fromIp, "127.0.0.1", port);
    if (fd < 0)
        return reply;
    if (ts::net::SendAll(fd, bytes)) {
        rawsocket::ShutdownWrite(fd);
        reply.bytes = ts::net::ReadUntilClose(fd, 10s);
    }
    ts::net::Close(fd);
    reply.complete = reply.bytes.size() >= 3 && reply.bytes.size() == 3u + reply.length();
    return reply;
}

std::string TerminalLine(const std::string& ip, char flag, const std::string& moreData) {
    // ip, device type, yymmdd, HHMMSS, echo, type, length, data: the journal's columns.
    std::string data = std::string("A") + flag + moreData;
    char length[4];
    std::snprintf(length, sizeof length, "%.3u", static_cast<unsigned>(data.size()));
    return ip + "BDE-Terminal   " + "261212" + "120000" + "000" + "0x80" + length + data + "\n";
}

Listener::Listener(int port) : fd_(ts::net::Listen("0.0.0.0", port)) {}

Listener::~Listener() {
    ts::net::Close(fd_);
}

bool Listening(int port, const std::string& ip) {
    int fd = ts::net::Connect("0.0.0.0", ip, port);
    ts::net::Close(fd);
    return fd >= 0;
}

void GatewayTest::SetUp() {
    runtimeDir = dir.File("runtime");
    drivesDir = dir.File("drives");
    commDir = kDrivesMapped ? drivesDir + "/D/COMM" : "D:/COMM";
    downloadDir = dir.File("download");
    workDir = dir.File("work");
    storeDir = dir.File("store");
    if (!kDrivesMapped) {
        std::error_code ec;
        std::filesystem::remove_all(commDir, ec);
    }
    for (const auto& d : {runtimeDir, commDir, downloadDir, workDir, storeDir})
        ts::MakeDirs(d);
    parameterFile = dir.File("varnek.ini");
    clockOffsetFile = dir.File("clock-offset");
    ts::WriteFile(clockOffsetFile, "0\n");
    ts::WriteFile(downloadDir + "/FEHL", "E001 Material fehlt\n");
    ts::WriteFile(downloadDir + "/GRUND", "G01 Ruestzeit\n");

    srvPort = ts::PickFreePort();
    do
        bookingPort = ts::PickFreePort();
    while (bookingPort == srvPort);
    do
        terminalPort = ts::PickFreePort();
    while (terminalPort == srvPort || terminalPort == bookingPort);

    // The test opens the gateway's named objects through the same folder.
    ts::SetEnv("VARNEK_RUNTIME_DIR", runtimeDir.c_str());
    if (!kDrivesMapped) {
        // Windows has one namespace for every test: a gateway of the test before, ended a
        // moment ago, may still hold its objects while the system tears the process down, and
        // this test's gateway would take itself for a second instance.
        ts::WaitUntil(
            [] {
                for (const char* name :
                     {"VARNEK_MTX", "StartVarnekEvent", "StopVarnekEvent", "NewExpFileEvent"}) {
                    const bool mutex = std::strcmp(name, "VARNEK_MTX") == 0;
                    if ((mutex ? kernel::ProbeNamedMutex(name) : kernel::ProbeNamedEvent(name)) !=
                        kernel::ProbeResult::kAbsent)
                        return false;
                }
                return true;
            },
            std::chrono::seconds(10));
    }

    // Short time-outs keep the suite quick: the loop looks at the stop request every second.
    settings = {
        {"SRVPORT", std::to_string(srvPort)},
        {"LOGDATEI", "VARNEK.LOG"},
        {"MSGINDAT", "MSGIN.LOG"},
        {"MSGOUTDAT", "MSGOUT.LOG"},
        {"TERMDAT", "D:\\COMM\\TERMINAL.DAT"},
        {"MAXLOGSIZE", "2000"},
        {"ERRLEVEL", "1000"},
        {"SRVTOUT", "1"},
        {"BDETOUT", "1"},
        {"BCHGIP", "127.0.0.1"},
        {"BCHGPORT", std::to_string(bookingPort)},
        {"BCHGTOUT", "2"},
        {"TERMCHECK", "FALSE"},
    };
}

void GatewayTest::TearDown() {
    // What the gateway and its peers said helps to read a failure (a sanitizer's report goes to
    // the gateway's standard error).
    if (HasFailure()) {
        if (child)
            std::fprintf(stderr, "--- gateway stderr:\n%s", child->Stderr().c_str());
        std::fprintf(stderr, "--- service log:\n%s", ts::ReadFile(LogPath()).c_str());
        for (auto& helper : helpers) {
            std::fprintf(stderr, "--- peer stdout:\n%s", helper->Stdout().c_str());
        }
    }
    if (child && child->Running()) {
        RequestStop();
        if (!child->Wait(5s))
            child->Stop();
    }
    child.reset();
    helpers.clear();
}

void GatewayTest::WriteParameterFile(const std::string& path) {
    std::string text = "KEYINI\n/* written by the test */\n[VARNEK]\n";
    for (const auto& [key, value] : settings)
        text += key + " = " + value + "\n";
    ts::WriteFile(path.empty() ? parameterFile : path, text);
}

std::vector<std::string> GatewayTest::Environment() const {
    std::vector<std::string> env = {
        "VARNEK_RUNTIME_DIR=" + runtimeDir,
        "VARNEK_DRIVES=" + drivesDir,
        "VARNEK_DOWNLOAD_DIR=" + downloadDir,
        "VARNEK_TERMINAL_PORT=" + std::to_string(terminalPort),
        "VARNEK_TERMINAL_TIMEOUT=2",
        "VARNEK_CLOCK_OFFSET_FILE=" + clockOffsetFile,
    };
    // With TZ unset, glibc reloads the zone on every mktime() (the log's stamp) under a lock of
    // its own that ThreadSanitizer cannot see, and reports the two threads' clock reads as a
    // race. A set TZ is loaded once.
    if (kPinTimeZone)
        env.push_back(std::string("TZ=") +
                      (std::getenv("TZ") != nullptr ? std::getenv("TZ") : ":/etc/localtime"));
    // A test's own entry replaces the default of the same name.
    for (const auto& extra : extraEnv) {
        std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    return env;
}

ts::ChildProcess& GatewayTest::Start(const std::string& binary, std::vector<std::string> args) {
    if (!ts::FileExists(parameterFile))
        WriteParameterFile();
    std::vector<std::string> argv = {ts::BinPath(binary)};
    for (auto& a : args)
        argv.push_back(a == "<ini>" ? parameterFile : a);
    child = std::make_unique<ts::ChildProcess>(argv, Environment(), workDir, dir.path());
    return *child;
}

bool GatewayTest::WaitStarted() {
    return ts::WaitUntil(
        [] {
            kernel::Handle start = kernel::OpenNamedEvent("StartVarnekEvent");
            bool set =
                start != nullptr && kernel::WaitForObject(start, 0) == kernel::kWaitSignalled;
            kernel::CloseHandle(start);
            return set;
        },
        15s);
}

void GatewayTest::RequestStop() {
    kernel::Handle stop = kernel::OpenNamedEvent("StopVarnekEvent");
    if (stop != nullptr)
        kernel::ResetEvent(stop);
    kernel::CloseHandle(stop);
}

int GatewayTest::WaitEnded(std::chrono::milliseconds bound) {
    int code = -1;
    if (!child->Wait(bound, &code))
        return -1;
    return code;
}

size_t GatewayTest::CountLog(const std::string& text1) const {
    return ts::FindLog(Log(), text1).size();
}

bool GatewayTest::WaitLog(const std::string& text1, size_t n, std::chrono::milliseconds bound) {
    return ts::WaitUntil([&] { return CountLog(text1) >= n; }, bound);
}

void GatewayTest::SetClockOffset(long long seconds) {
    // Written whole under another name and renamed, so the gateway never reads half a number.
    // The rename replaces the old file; on Windows it fails while the gateway has the file
    // open for a moment, hence the bounded retry.
    std::string temp = clockOffsetFile + ".new";
    ts::WriteFile(temp, std::to_string(clockBase + seconds) + "\n");
    EXPECT_TRUE(ts::WaitUntil([&] {
        std::error_code ec;
        std::filesystem::rename(temp, clockOffsetFile, ec);
        return !ec;
    })) << "clock offset file cannot be replaced";
}

void GatewayTest::PinClockToMidHour() {
    std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);  // the test's main thread alone calls it
    clockBase = 30 * 60 - (local->tm_min * 60 + local->tm_sec);
    SetClockOffset(0);
}

int GatewayTest::RunTool(const std::string& tool, std::vector<std::string> args, std::string* out) {
    std::vector<std::string> argv = {ts::BinPath(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return ts::RunToEnd(argv, Environment(), out, 30s);
}

ts::ChildProcess& GatewayTest::StartTerminal(const std::string& ip,
                                             std::vector<std::string> extra) {
    std::string store = storeDir + "/" + ip;
    ts::MakeDirs(store);
    std::vector<std::string> argv = {ts::BinPath("bdeterm"),
                                     "serve",
                                     "--listen",
                                     ip + ":" + std::to_string(terminalPort),
                                     "--store",
                                     store,
                                     "--report",
                                     store + ".report"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    helpers.push_back(std::make_unique<ts::ChildProcess>(argv, Environment(), "", dir.path()));
    auto& terminal = *helpers.back();
    EXPECT_TRUE(ts::WaitUntil(
        [&] { return terminal.Stdout().find("listening on") != std::string::npos; }, 10s))
        << "bdeterm serve on " << ip;
    return terminal;
}

}  // namespace gateway
