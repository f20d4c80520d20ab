// varnek-refserver: the least that any server of the terminal protocol must do for one
// connection — accept it, read the 3-byte header and the data it declares, write a 3-byte
// acknowledgement (the echo, 0x85, 0) and close — one connection at a time, as the gateway
// serves them. With --journal DIR it also appends one line for the frame and one for the reply,
// opening and closing the journal file for each line, as a journaling server must so that
// nothing stays open between messages. Its rate is the limit of this machine against which
// the gateway is measured: it looks nothing up and formats nothing beyond the two lines.
//
// Every wait is the kernel's: the listening socket blocks with a receive time-out, and the
// connections inherit it, so their reads block bounded by the same time-out. No poll, no
// accept that finds nothing: per connection the system calls are accept, two reads, the reply
// and the close (and open, write, close for each journal line).
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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
    "                        [--journal DIR]\n"
    "Serves terminal frames one connection at a time with the bare acknowledgement\n"
    "(echo, 0x85, 0). Prints 'LISTENING port=N' when ready and 'SERVED n=N' at its end.\n"
    "  --port N       port to listen on, 0 = any free one (default 0)\n"
    "  --count N      end after N connections (default: no limit)\n"
    "  --duration S   end after S seconds (default 600)\n"
    "  --timeout MS   bound of the accept wait and of each read (default 1000)\n"
    "  --journal DIR  append a line for each frame to DIR/MSGIN.LOG and one for each reply\n"
    "                 to DIR/MSGOUT.LOG, opening and closing the file for every line\n"
    "Ends on SIGTERM or SIGINT too (at once, also in the middle of a wait).\n";

long Arg(const char* text, long lo, long hi) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 0);
    if (end == text || *end || v < lo || v > hi) {
        std::fprintf(stderr, "varnek-refserver: bad value %s\n%s", text, kUsage);
        std::exit(2);
    }
    return v;
}

// Reads exactly `len` bytes; the socket blocks, each read bounded by its receive time-out.
bool ReadExact(int fd, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR || g_stop)
            return false;
    }
    return true;
}

// A journal line in the gateway's columns: the peer's normalised IP, the device type, date
// and time, echo, type, length and the data.
int FormatLine(char* out, size_t size, uint32_t peer, const unsigned char* frame,
               const unsigned char* data) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &tm);
    int n = std::snprintf(out, size, "%.3u.%.3u.%.3u.%.3u%-15s%s%.3u%#x%.3u%.*s\n",
                          (peer >> 24) & 255u, (peer >> 16) & 255u, (peer >> 8) & 255u, peer & 255u,
                          "BDE-Terminal", stamp, frame[0], frame[1], frame[2],
                          static_cast<int>(frame[2]), reinterpret_cast<const char*>(data));
    return n < 0 ? 0 : (n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n);
}

// Opened for this one line only, as the gateway's journal is.
bool AppendLine(const std::string& path, const char* line, int len) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, line, static_cast<size_t>(len)) == len;
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, count = -1, duration = 600, timeoutMs = 1000;
    std::string journal;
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
        else if (a == "--journal")
            journal = v;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    const std::string inPath = journal + "/MSGIN.LOG", outPath = journal + "/MSGOUT.LOG";
    // Without SA_RESTART, and a socket with a receive time-out is never restarted anyway: a
    // signal ends the wait it falls into.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    timeval tv{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(lfd, SOMAXCONN) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("varnek-refserver: listen");
        return 1;
    }
    std::printf("LISTENING port=%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    auto endAt = Clock::now() + std::chrono::seconds(duration);
    long served = 0, failed = 0, journalFailed = 0;
    while (!g_stop && (count < 0 || served + failed < count) && Clock::now() < endAt) {
        sockaddr_in peerAddr{};
        socklen_t peerLen = sizeof peerAddr;
        // Blocks up to the time-out; EAGAIN (it ran out), EINTR and a connection that went
        // away all just lead to the next look at the stop and the end.
        int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        uint32_t peer = ntohl(peerAddr.sin_addr.s_addr);
        unsigned char frame[3 + 255 + 1] = {};
        bool ok = ReadExact(fd, frame, 3) && ReadExact(fd, frame + 3, frame[2]);
        char line[512];
        if (!journal.empty()) {
            int n = FormatLine(line, sizeof line, peer, frame, frame + 3);
            journalFailed += !AppendLine(inPath, line, n);
        }
        unsigned char ack[3] = {ok ? frame[0] : static_cast<unsigned char>(0), 0x85, 0};
        ok = send(fd, ack, sizeof ack, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ack) && ok;
        if (!journal.empty()) {
            int n = FormatLine(line, sizeof line, peer, ack, ack + 3);
            journalFailed += !AppendLine(outPath, line, n);
        }
        close(fd);
        ok ? ++served : ++failed;
    }
    close(lfd);
    std::printf("SERVED n=%ld failed=%ld", served, failed);
    if (!journal.empty())
        std::printf(" journal_failed=%ld", journalFailed);
    std::printf("\n");
    return 0;
}
