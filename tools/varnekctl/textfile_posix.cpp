// The writer of varnek.prom on Linux and the other POSIX systems.
//
// The writer runs as root (the timer's service) in a folder that the collector's account may
// control around it, so it is safe by construction and not by checks on names: the folder is
// opened once, through no link, and judged on the open descriptor (owner root, the caller or the
// account given by --textfile-owner; no group or other may write it). The temporary file is
// created inside that descriptor with O_EXCL|O_NOFOLLOW under a random name, its mode is set on
// the open file, it is synced and renamed within the same descriptor: no name that another
// account can change is ever followed by a write, a chmod or a rename of root's. The look at the
// gateway runs in a child process that has taken the gateway's account for good (--probe-user),
// since only that account may look at its objects; it hands the text up through a pipe.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/textfile.h"

namespace varnekctl {
namespace {

// The text is a few kilobytes; a child that sends more than this is not the status command.
constexpr size_t kMaxText = 1 << 20;
// The longest a look may take. It takes milliseconds; an object's guard waits up to 5 s for a
// stopped holder, and a look past this bound is ended: the unit's TimeoutStartSec is above it.
constexpr std::chrono::seconds kLookBound(10);
// A look that failed or was ended: status's own "could not be looked at".
constexpr int kExitNoLook = 4;
// A descriptor closed on every path.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(-1); }
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

int Refuse(const TextfileTarget& target, const std::string& why) {
    std::fprintf(stderr, "varnekctl: the textfile folder %s is refused: %s; nothing was written\n",
                 target.folder.c_str(), why.c_str());
    return kExitNotWritten;
}

std::string UserText(uid_t uid) {
    struct passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

// Opens the folder component by component, following no link on the way: a link anywhere in
// the name could be changed by its owner between the check and the write. -1 with the reason
// in *why.
int OpenFolder(const std::string& path, std::string* why) {
    Fd dir(::open(path.starts_with("/") ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    std::string walked = path.starts_with("/") ? "" : ".";
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        walked += "/" + part;
        if (part == "..") {
            *why = "it names a parent folder (..); name the folder by its real path";
            return -1;
        }
        int next =
            ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            struct stat st {};
            if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                *why = walked +
                       " is a symbolic link, which another account may change; name the "
                       "folder by its real path";
            } else {
                *why = walked + ": " + std::strerror(err);
            }
            return -1;
        }
        dir.Reset(next);
    }
    return dir.Release();
}

// Why the open folder must not be written by this process, or empty.
std::string FolderProblem(int dir, uid_t allowedOwner) {
    struct stat st {};
    if (::fstat(dir, &st) != 0)
        return std::strerror(errno);
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != allowedOwner) {
        return "it belongs to " + UserText(st.st_uid) +
               " (accepted: root, the caller, or the collector's account named by "
               "--textfile-owner)";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("its group or everybody may write it (mode ") + mode + ")";
    }
    return {};
}

// Takes the account `user` for good: groups, group, user; a process that could get root back
// would not be the account.
bool BecomeUser(const struct passwd& pw) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(pw.pw_gid) == 0 && ::setuid(pw.pw_uid) == 0 &&
           ::getuid() == pw.pw_uid && ::geteuid() == pw.pw_uid && ::getgid() == pw.pw_gid &&
           (pw.pw_uid == 0 || ::setuid(0) != 0);
}

// Closes every descriptor from `first` on.
void CloseFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0)
        return;
    // A kernel before 5.9: one by one, up to the limit of descriptors.
    long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 ? limit : 65536); ++fd)
        ::close(static_cast<int>(fd));
}

// The child: runs the look, as `account` when one is given, and ends. It holds nothing of its
// parent's but the two pipes it writes into: standard input is /dev/null, it has a session of
// its own (so no controlling terminal of root's to reach), and every other descriptor is
// closed, the collector's folder opened as root among them.
[[noreturn]] void RunLook(const TextfileTarget& target, const struct passwd& account,
                          const std::function<int()>& print, int out, int err) {
    int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0)
        ::_exit(kExitNotWritten);
    ::setsid();
    CloseFrom(3);
    if (!target.probeUser.empty() && account.pw_uid != ::geteuid() && !BecomeUser(account)) {
        std::fprintf(stderr, "varnekctl: cannot become %s: %s\n", target.probeUser.c_str(),
                     std::strerror(errno));
        ::_exit(kExitNotWritten);
    }
    int rc = print();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
}

// Runs `print` in a child process (as `account` when --probe-user is given) and collects what it
// writes on standard output within kLookBound; what it writes on standard error is passed on.
// The child's exit code, or -1 with *problem (the child is ended when it overran the bound).
int Capture(const TextfileTarget& target, const struct passwd& account,
            const std::function<int()>& print, std::string* text, std::string* problem) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *problem = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    Fd outReader(out[0]), outWriter(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        *problem = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    Fd errReader(err[0]), errWriter(err[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    const auto deadline = std::chrono::steady_clock::now() + kLookBound;
    pid_t child = ::fork();
    if (child < 0) {
        *problem = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (child == 0)
        RunLook(target, account, print, out[1], err[1]);
    outWriter.Reset(-1);
    errWriter.Reset(-1);
    // Both pipes are read to their end, or until the bound: a look that hangs (an object that
    // blocks its opener, a stopped process) must not hold the collector's stale figures.
    bool tooLong = false, late = false;
    std::string messages;
    while (outReader.get() >= 0 || errReader.get() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd fds[2] = {{outReader.get(), POLLIN, 0}, {errReader.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            late = true;
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].revents == 0)
                continue;
            Fd& reader = i == 0 ? outReader : errReader;
            std::string& into = i == 0 ? *text : messages;
            char buffer[4096];
            ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                reader.Reset(-1);
                continue;
            }
            if (into.size() + static_cast<size_t>(n) > kMaxText)
                tooLong = true;
            else
                into.append(buffer, static_cast<size_t>(n));
        }
    }
    if (late)
        ::kill(child, SIGKILL);
    int status = 0;
    for (;;) {
        pid_t ended = ::waitpid(child, &status, late ? 0 : WNOHANG);
        if (ended == child)
            break;
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended < 0) {
            *problem = std::string("waitpid: ") + std::strerror(errno);
            return -1;
        }
        // The child closed its pipes but runs on.
        if (std::chrono::steady_clock::now() >= deadline) {
            late = true;
            ::kill(child, SIGKILL);
        } else {
            ::usleep(5000);
        }
    }
    std::fputs(messages.c_str(), stderr);
    if (late) {
        *problem = "the look at the gateway did not end within " +
                   std::to_string(kLookBound.count()) + " s and was ended";
        return -1;
    }
    if (!WIFEXITED(status)) {
        *problem = "the look at the gateway ended abnormally";
        return -1;
    }
    if (tooLong) {
        *problem =
            "the look at the gateway printed more than " + std::to_string(kMaxText) + " bytes";
        return -1;
    }
    return WEXITSTATUS(status);
}

// Whether `name` in the folder is still the file behind `fd` (not a link or file put in its
// place by the folder's other writer).
bool StillOurs(int dir, const char* name, int fd) {
    struct stat mine {
    }, there{};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(there.st_mode) && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino;
}

// The temporary file was moved or replaced by another account that may write the folder: what
// now stands under either name is that account's, and stays as it is.
int Replaced(const TextfileTarget& target, const std::string& name) {
    std::fprintf(stderr,
                 "varnekctl: %s/%s was replaced while it was written (by an account that may "
                 "write the folder); %s not written\n",
                 target.folder.c_str(), name.c_str(), kTextfileName);
    return kExitNotWritten;
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Removes the private folder and what is left in it. The folder is emptied through its own
// handle; its name is removed only while it still names that folder, so a folder the other
// writer put in its place stays.
void DiscardPrivate(int dir, const std::string& name, int own) {
    ::unlinkat(own, kTextfileName, 0);
    struct stat mine {
    }, there{};
    if (::fstat(own, &mine) == 0 &&
        ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

int WriteTextfile(const TextfileTarget& target, const std::function<int()>& print) {
    uid_t allowedOwner = 0;
    if (!target.folderOwner.empty()) {
        struct passwd* pw = ::getpwnam(target.folderOwner.c_str());
        if (pw == nullptr)
            return Usage("--textfile-owner: there is no account " + target.folderOwner);
        allowedOwner = pw->pw_uid;
    }
    // The probe's account is a matter of the command line, settled before anything is opened.
    struct passwd account {};
    if (!target.probeUser.empty()) {
        struct passwd* pw = ::getpwnam(target.probeUser.c_str());
        if (pw == nullptr)
            return Usage("--probe-user: there is no account " + target.probeUser);
        if (pw->pw_uid != ::geteuid() && ::geteuid() != 0)
            return Usage("--probe-user " + target.probeUser + " needs root or that account");
        account = *pw;
    }
    std::string why;
    Fd dir(OpenFolder(target.folder, &why));
    if (dir.get() < 0)
        return Refuse(target, why);
    if (std::string problem = FolderProblem(dir.get(), allowedOwner); !problem.empty())
        return Refuse(target, problem);

    std::string text, problem;
    int rc = Capture(target, account, print, &text, &problem);
    if (rc < 0 || !StatusHasFigures(rc)) {
        // The gateway could not be looked at: no figures at all, rather than stale ones.
        if (rc < 0)
            std::fprintf(stderr, "varnekctl: %s; %s/%s not written\n", problem.c_str(),
                         target.folder.c_str(), kTextfileName);
        if (::unlinkat(dir.get(), kTextfileName, 0) != 0 && errno != ENOENT)
            TextfileFailed(target, "removing the old file", errno);
        // The child's own 1 (it could not take the probe's account) is a look that failed too.
        return rc < 0 || rc == kExitNotWritten ? kExitNoLook : rc;
    }

    // The file is written in a folder of its own inside the collector's folder, which only this
    // account may change: the folder's other writer can rename or replace every name in the
    // collector's folder, so a temporary file there could be swapped for a link between any
    // check of it and the rename. Inside the private folder nobody else changes a name, and the
    // rename out of it moves the file just written, whatever happens around it.
    std::string name;
    for (int i = 0; i < kNameTries && name.empty(); ++i) {
        std::string candidate = TemporaryName();
        if (::mkdirat(dir.get(), candidate.c_str(), 0700) == 0)
            name = candidate;
        else if (errno != EEXIST)
            return TextfileFailed(target, "creating a private folder", errno);
    }
    if (name.empty())
        return TextfileFailed(target, "creating a private folder", EEXIST);
    Fd own(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // What was opened is the folder just made only when it is this account's and closed to
    // others: nobody else can make such a folder, whatever the name was swapped for.
    struct stat ownStat {};
    if (own.get() < 0 || ::fstat(own.get(), &ownStat) != 0 || !S_ISDIR(ownStat.st_mode) ||
        ownStat.st_uid != ::geteuid() || (ownStat.st_mode & 077) != 0)
        return Replaced(target, name);
    Fd file(::openat(own.get(), kTextfileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    if (file.get() < 0) {
        int err = errno;
        DiscardPrivate(dir.get(), name, own.get());
        return TextfileFailed(target, "creating a temporary file", err);
    }
    if (::fchmod(file.get(), 0644) != 0 || !WriteAll(file.get(), text) ||
        ::fsync(file.get()) != 0) {
        int err = errno;
        DiscardPrivate(dir.get(), name, own.get());
        return TextfileFailed(target, "writing " + name, err);
    }
    if (::renameat(own.get(), kTextfileName, dir.get(), kTextfileName) != 0) {
        int err = errno;
        DiscardPrivate(dir.get(), name, own.get());
        return TextfileFailed(target, "renaming " + name + "/" + kTextfileName, err);
    }
    DiscardPrivate(dir.get(), name, own.get());
    // The name itself is the collector's folder's: another writer may put anything there at any
    // time, and a run that finds something else in its place says so.
    if (!StillOurs(dir.get(), kTextfileName, file.get()))
        return Replaced(target, name);
    ::fsync(dir.get());
    return kExitWritten;
}

}  // namespace varnekctl
