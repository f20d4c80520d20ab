// varnek-refserver: the least that any server of the terminal protocol must do for one
// connection — accept it, read the 3-byte header and the data it declares, write a 3-byte
// acknowledgement (the echo, 0x85, 0) and close — one connection at a time, as the gateway
// serves them. Its rate is the physical limit of this machine against which the gateway is
// measured. It journals nothing and looks nothing up.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/load/net.h"

namespace {

using benchnet::Clock;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

const char kUsage[] =
    "usage: varnek-refserver [--port N] [--count N] [--duration S] [--timeout MS]\n"
    "Serves terminal frames one connection at a time with the bare acknowledgement\n"
    "(echo, 0x85, 0). Prints 'LISTENING port=N' when ready and 'SERVED n=N' at its end.\n"
    "  --port N       port to listen on, 0 = any free one (default 0)\n"
    "  --count N      end after N connections (default: no limit)\n"
    "  --duration S   end after S seconds (default 600)\n"
    "  --timeout MS   bound of reading one frame (default 1000)\n"
    "Ends on SIGTERM or SIGINT too.\n";

long Arg(const char* text, long lo, long hi) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 0);
    if (end == text || *end || v < lo || v > hi) {
        std::fprintf(stderr, "varnek-refserver: bad value %s\n%s", text, kUsage);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, count = -1, duration = 600, timeoutMs = 1000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--port")
            port = Arg(v, 0, 65535);
        else if (a == "--count")
            count = Arg(v, 1, 1000000000);
        else if (a == "--duration")
            duration = Arg(v, 1, 86400);
        else if (a == "--timeout")
            timeoutMs = Arg(v, 1, 600000);
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(lfd, SOMAXCONN) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("varnek-refserver: listen");
        return 1;
    }
    std::printf("LISTENING port=%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    auto endAt = Clock::now() + std::chrono::seconds(duration);
    long served = 0, failed = 0;
    while (!g_stop && (count < 0 || served + failed < count) && Clock::now() < endAt) {
        // Take a waiting connection at once; only when none waits, sleep in poll, waking at
        // least every 200 ms so that a signal or the end of the duration is seen.
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            benchnet::WaitFd(lfd, POLLIN, Clock::now() + std::chrono::milliseconds(200));
            continue;
        }
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        unsigned char frame[3 + 255];
        bool timedOut = false;
        bool ok = benchnet::RecvAll(fd, frame, 3, deadline, &timedOut) == 3 &&
                  benchnet::RecvAll(fd, frame + 3, frame[2], deadline, &timedOut) == frame[2];
        unsigned char ack[3] = {ok ? frame[0] : static_cast<unsigned char>(0), 0x85, 0};
        ok = benchnet::SendAll(fd, ack, sizeof ack, deadline) && ok;
        close(fd);
        ok ? ++served : ++failed;
    }
    close(lfd);
    std::printf("SERVED n=%ld failed=%ld\n", served, failed);
    return 0;
}
