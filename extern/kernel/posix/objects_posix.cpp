// Named mutex and named events on Linux: the primitives of os.h below objects.cpp.
//
// One file per object in the runtime folder, named like the object. Its three bytes tell the
// kind ('M' or 'E'), an event's state ('1' signalled, '0' not) and an event's reset mode ('M'
// manual, 'A' auto), so "cat StopVarnekEvent" shows "E1M".
//
// Who holds an object, and so whether it exists, is kept in open-file-description locks
// (Linux OFD locks) on bytes past the content, never in the content: the kernel drops a lock
// when the last descriptor of its holder closes, also when the holder is killed, so a file
// left behind by an ended run is not an object. Every handle holds a read lock on kHoldByte;
// "exists" means some other descriptor holds one (F_OFD_GETLK asks without taking anything).
// The mutex's owner holds a write lock on kOwnerByte. Creation and opening are serialised by a
// short write lock on kGuardByte, so two creators never both find a stale file and both call
// the object new.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {
namespace {

constexpr off_t kKindOffset = 0;
constexpr off_t kStateOffset = 1;
constexpr off_t kModeOffset = 2;
constexpr size_t kContentSize = 3;
constexpr char kKindMutex = 'M';
constexpr char kKindEvent = 'E';
constexpr char kAutoReset = 'A';
constexpr char kManualReset = 'M';

// Lock bytes lie past the content: a lock needs no data under it, and one lock per byte keeps
// the holds, the ownership and the two guards from ever meeting.
constexpr off_t kHoldByte = 16;
constexpr off_t kOwnerByte = 17;
constexpr off_t kGuardByte = 18;
constexpr off_t kAutoResetByte = 19;  // taken around an auto-reset event's test-and-reset

// The guard is held for a handful of system calls; a creator that waits this long is facing a
// stopped process, and failing the call is better than hanging the service's start.
constexpr auto kGuardBound = std::chrono::seconds(5);
// Poll step of waits with a time-out: short enough for a prompt answer, long enough not to spin.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// Where the objects live when VARNEK_RUNTIME_DIR is not set: the service's folder under /run
// (what a service manager creates for it), else the user's own runtime folder, else a private
// folder in /tmp.
constexpr const char* kDefaultRuntimeDir = "/run/varnek";

// -- locks ---------------------------------------------------------------------------------

// A lock of `type` on the one byte `byte`.
struct flock ByteLock(off_t byte, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fl;
}

bool SetLock(int fd, off_t byte, short type) {
    struct flock fl = ByteLock(byte, type);
    return posix::RetryEintr([&] { return fcntl(fd, F_OFD_SETLK, &fl); }) == 0;
}

// 1 when another descriptor holds a lock on `byte` that conflicts with `type`, 0 when none
// does, -1 on failure. Takes nothing.
int OthersHold(int fd, off_t byte, short type) {
    struct flock fl = ByteLock(byte, type);
    if (posix::RetryEintr([&] { return fcntl(fd, F_OFD_GETLK, &fl); }) != 0)
        return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// A write lock on `byte`, waited for in short steps up to `bound`.
bool WaitLock(int fd, off_t byte, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (SetLock(fd, byte, F_WRLCK))
            return true;
        if (errno != EAGAIN && errno != EACCES)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Guard {
  public:
    explicit Guard(int fd)
        : fd_(fd),
          held_(WaitLock(fd, kGuardByte,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kGuardBound))) {}
    ~Guard() {
        if (held_)
            SetLock(fd_, kGuardByte, F_UNLCK);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_;
};

// -- the runtime folder --------------------------------------------------------------------

// Why `path` cannot hold the objects, or empty when it can: a real directory (not a link) of
// the effective user, which no group and nobody else may write, and which the user may enter
// and write. Root gets no exemption: a folder that another user planted, for root as for
// anyone, would let that user hold the mutex or reset the stop event. `create`: make it (mode
// 0700) when it is missing.
std::string FolderProblem(const std::string& path, bool create) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return std::strerror(errno);
        if (!create)
            return "missing";
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return std::strerror(errno);
        if (lstat(path.c_str(), &st) != 0)
            return std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    if (st.st_uid != geteuid())
        return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
               std::to_string(geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    if (access(path.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

// mkdir -p with mode 0700 for the folders it makes. Only the last one is checked afterwards
// (FolderProblem); the parents are the administrator's choice.
bool MakeFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The folders that may hold the objects, in the order they are tried: the configured one alone,
// else the service's, the user's own runtime folder and a private one in /tmp. The first is
// where a service of this name keeps its objects. `create`: a configured folder that is missing
// is made.
std::vector<std::string> CandidateFolders(bool create) {
    std::vector<std::string> candidates;
    const char* configured = std::getenv("VARNEK_RUNTIME_DIR");
    if (configured != nullptr && *configured != '\0') {
        std::string path(configured);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        // The configured folder is the only candidate, and an open call never creates it.
        struct stat st {};
        if (create && lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            MakeFolders(path);
        candidates.push_back(path);
    } else {
        candidates.push_back(kDefaultRuntimeDir);
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        if (xdg != nullptr && *xdg == '/')
            candidates.push_back(std::string(xdg) + "/varnek");
        candidates.push_back("/tmp/varnek-" + std::to_string(geteuid()));
    }
    return candidates;
}

// The folder of the objects, or empty when there is none. `create`: may make it. `why`, when
// given, collects "<folder>: <problem>" for each candidate refused.
std::string ResolveFolder(bool create, std::string* why = nullptr) {
    for (const std::string& path : CandidateFolders(create)) {
        std::string problem = FolderProblem(path, create);
        if (problem.empty())
            return path;
        if (why != nullptr)
            *why += (why->empty() ? "" : "; ") + path + ": " + problem;
    }
    return {};
}

// The one line on standard error when the objects cannot be made: the gateway is otherwise
// silent until its log is open, and without this line an administrator would see only that it
// did not start. Once per process.
void ReportNoFolder(const std::string& why) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true))
        return;
    std::string line = std::string(program_invocation_short_name) +
                       ": no usable folder for the named objects (" + why +
                       "); it must be a folder of this user, not a link, not writable by "
                       "group or others\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// -- handles -------------------------------------------------------------------------------

// Descriptor closed on every failure path until released.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

char KindByte(Object::Kind kind) {
    return kind == Object::Kind::kMutex ? kKindMutex : kKindEvent;
}

int ReadContent(int fd, char (&content)[kContentSize]) {
    ssize_t n = posix::RetryEintr([&] { return pread(fd, content, kContentSize, 0); });
    return n == static_cast<ssize_t>(kContentSize) ? 0 : EIO;
}

int WriteBytes(int fd, const char* bytes, size_t size, off_t offset) {
    ssize_t n = posix::RetryEintr([&] { return pwrite(fd, bytes, size, offset); });
    if (n == static_cast<ssize_t>(size))
        return 0;
    return n < 0 ? errno : EIO;
}

// Opens the file of the live object `name` of `kind`: 0 with its descriptor in *fdOut and its
// content, ENOENT when none lives (no folder, no file, or a file that nobody holds: left by
// holders that have all ended), EEXIST when the name is the other kind's. `hold`: decides under
// the guard and takes a hold on the object, as a handle does; a probe takes nothing.
int FindLive(std::string_view name, char kind, bool hold, int* fdOut,
             char (&content)[kContentSize]) {
    std::string folder = ResolveFolder(false);
    if (folder.empty())
        return ENOENT;
    std::string path = folder + "/" + std::string(name);
    Descriptor fd(posix::RetryEintr(
        [&] { return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY); }));
    if (fd.get() < 0 || !posix::TrustedFile(fd.get()))
        return errno;
    std::optional<Guard> guard;
    if (hold && !guard.emplace(fd.get()).held())
        return errno;
    int others = OthersHold(fd.get(), kHoldByte, F_WRLCK);
    if (others < 0)
        return errno;
    if (others == 0)
        return ENOENT;
    if (int error = ReadContent(fd.get(), content))
        return error;
    if (content[kKindOffset] != kind)
        return EEXIST;
    if (hold && !SetLock(fd.get(), kHoldByte, F_RDLCK))
        return errno;
    *fdOut = fd.release();
    return 0;
}

// Creates the object or opens the live one of that name: *found tells which. `fresh` is the
// content a new object starts with; *fdOut and `content` are the handle's.
int CreateOrOpen(std::string_view name, const char (&fresh)[kContentSize], int* fdOut,
                 os::Found* found, char (&content)[kContentSize]) {
    std::string why;
    std::string folder = ResolveFolder(true, &why);
    if (folder.empty()) {
        ReportNoFolder(why);
        return EACCES;
    }
    std::string path = folder + "/" + std::string(name);
    Descriptor fd(posix::RetryEintr([&] {
        return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    }));
    if (fd.get() < 0 || !posix::TrustedFile(fd.get()))
        return errno;
    Guard guard(fd.get());
    if (!guard.held())
        return errno;
    int others = OthersHold(fd.get(), kHoldByte, F_WRLCK);
    if (others < 0)
        return errno;
    if (others == 1) {
        if (int error = ReadContent(fd.get(), content))
            return error;
        if (content[kKindOffset] != fresh[kKindOffset])
            return EEXIST;
        *found = os::Found::kExisting;
    } else {
        // Nobody holds it: whatever the file says is left from an ended run.
        if (int error = WriteBytes(fd.get(), fresh, kContentSize, 0))
            return error;
        if (ftruncate(fd.get(), static_cast<off_t>(kContentSize)) != 0)
            return errno;
        fchmod(fd.get(), 0600);
        std::memcpy(content, fresh, kContentSize);
        *found = os::Found::kNew;
    }
    if (!SetLock(fd.get(), kHoldByte, F_RDLCK))
        return errno;
    *fdOut = fd.release();
    return 0;
}

}  // namespace

// One handle: its descriptor holds the object, and closing it drops every lock of the handle,
// its hold and a mutex's ownership.
struct os::NamedObject {
    NamedObject(Object::Kind k, int descriptor, bool manual)
        : kind(k), fd(descriptor), manualReset(manual) {}
    ~NamedObject() {
        if (mapped != nullptr)
            munmap(mapped, kContentSize);
        close(fd);
    }
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    const Object::Kind kind;
    const int fd;
    const bool manualReset;  // an event's
    // A manual-reset event's creator's view of the file's content, shared with every other
    // process's writes to the file, so that a test of its state is a read of memory, not a
    // pread. Null where it could not be mapped (the pread serves then) and for opened handles.
    char* mapped = nullptr;
    // A mutex is owned by the handle, not by a thread: the lock on kOwnerByte is taken once and
    // the count tells how often it was acquired through this handle.
    std::mutex mutex;
    int ownCount = 0;  // guarded by mutex
};

namespace {

// kWaitSignalled, kWaitTimeout or kWaitFailed for one look at the event. When `take`, an
// auto-reset event found signalled is reset in the same step, under its lock, so one waiter
// alone takes it; otherwise the look reads the state byte and changes nothing (a read of one
// byte needs no lock).
uint32_t TestEvent(os::NamedObject* event, bool take = true) {
    take = take && !event->manualReset;
    if (take && !WaitLock(event->fd, kAutoResetByte,
                          std::chrono::duration_cast<std::chrono::milliseconds>(kGuardBound))) {
        return kWaitFailed;
    }
    char state = 0;
    ssize_t n = 1;
    if (event->mapped != nullptr) {
        // A manual-reset event is only ever read here, so the byte as it stands is the answer;
        // pwrite and a shared mapping of one file see the same page.
        state = std::atomic_ref<char>(event->mapped[kStateOffset]).load(std::memory_order_acquire);
    } else {
        n = posix::RetryEintr([&] { return pread(event->fd, &state, 1, kStateOffset); });
    }
    uint32_t result = n != 1 ? kWaitFailed : (state == '1' ? kWaitSignalled : kWaitTimeout);
    if (take) {
        const char reset = '0';
        if (result == kWaitSignalled && WriteBytes(event->fd, &reset, 1, kStateOffset) != 0)
            result = kWaitFailed;
        SetLock(event->fd, kAutoResetByte, F_UNLCK);
    }
    return result;
}

uint32_t TryOwn(os::NamedObject* mutex) {
    std::lock_guard<std::mutex> lock(mutex->mutex);
    if (mutex->ownCount > 0) {
        ++mutex->ownCount;
        return kWaitSignalled;
    }
    if (SetLock(mutex->fd, kOwnerByte, F_WRLCK)) {
        mutex->ownCount = 1;
        return kWaitSignalled;
    }
    return (errno == EAGAIN || errno == EACCES) ? kWaitTimeout : kWaitFailed;
}

// Repeats `test` until it no longer answers kWaitTimeout or the time is up. The calling
// thread's stop request ends the wait as a time-out.
template <typename Test>
uint32_t PollWait(uint32_t timeoutMs, Test test) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint32_t r = test();
        if (r != kWaitTimeout || timeoutMs == 0)
            return r;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || ThreadStopRequested())
            return kWaitTimeout;
        auto step = std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now);
        Sleep(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
    }
}

// The stop event's descriptor for the signal handler; -1 until InstallStopHandler.
std::atomic<int> g_stopSignalFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

extern "C" void OnStopSignal(int) {
    // Async-signal-safe only: one pwrite of the state byte, which is what ResetEvent does.
    int saved = errno;
    int fd = g_stopSignalFd.load();
    if (fd >= 0) {
        const char reset = '0';
        ssize_t ignored = pwrite(fd, &reset, 1, kStateOffset);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool posix::TrustedFile(int fd, size_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if (size != nullptr)
        *size = static_cast<size_t>(st.st_size);
    return true;
}

int os::CreateMutexObject(const ObjectName& name, bool owned, NamedObject** object, Found* found) {
    const char fresh[kContentSize] = {kKindMutex, '0', '0'};
    char content[kContentSize];
    int fd = -1;
    if (int error = CreateOrOpen(name.bare, fresh, &fd, found, content))
        return error;
    auto mutex = std::make_unique<NamedObject>(Object::Kind::kMutex, fd, false);
    if (*found == Found::kNew && owned) {
        // Nobody else holds the object, so nobody can own it: the lock is free.
        if (!SetLock(fd, kOwnerByte, F_WRLCK))
            return errno;
        mutex->ownCount = 1;
    }
    *object = mutex.release();
    return 0;
}

int os::CreateEventObject(const ObjectName& name, bool manualReset, bool signalled,
                          NamedObject** object, Found* found) {
    const char fresh[kContentSize] = {kKindEvent, signalled ? '1' : '0',
                                      manualReset ? kManualReset : kAutoReset};
    char content[kContentSize];
    int fd = -1;
    if (int error = CreateOrOpen(name.bare, fresh, &fd, found, content))
        return error;
    auto* event = new NamedObject(Object::Kind::kEvent, fd, content[kModeOffset] != kAutoReset);
    if (event->manualReset) {
        // The file is kContentSize bytes for as long as this handle holds it: it is written
        // whole only while nobody holds the object, so the mapping never loses its page.
        void* view = mmap(nullptr, kContentSize, PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED)
            event->mapped = static_cast<char*>(view);
    }
    *object = event;
    return 0;
}

int os::OpenObject(const ObjectName& name, Object::Kind kind, NamedObject** object) {
    char content[kContentSize];
    int fd = -1;
    if (int error = FindLive(name.bare, KindByte(kind), true, &fd, content))
        return error;
    *object = new NamedObject(kind, fd, content[kModeOffset] != kAutoReset);
    return 0;
}

void os::CloseObject(NamedObject* object) {
    delete object;
}

int os::SetEventState(NamedObject* event, bool signalled) {
    const char state = signalled ? '1' : '0';
    return WriteBytes(event->fd, &state, 1, kStateOffset);
}

uint32_t os::WaitObject(NamedObject* object, uint32_t timeoutMs) {
    if (object->kind == Object::Kind::kEvent)
        return PollWait(timeoutMs, [object] { return TestEvent(object); });
    return PollWait(timeoutMs, [object] { return TryOwn(object); });
}

uint32_t os::PeekEventState(NamedObject* event) {
    return TestEvent(event, false);
}

int os::ReleaseOwnership(NamedObject* mutex) {
    std::lock_guard<std::mutex> lock(mutex->mutex);
    if (mutex->ownCount == 0)
        return EPERM;
    if (--mutex->ownCount == 0)
        SetLock(mutex->fd, kOwnerByte, F_UNLCK);
    return 0;
}

ProbeResult os::ProbeObject(const ObjectName& name, Object::Kind kind) {
    char content[kContentSize];
    int fd = -1;
    int error = FindLive(name.bare, KindByte(kind), false, &fd, content);
    if (error != 0)
        return error == ENOENT ? ProbeResult::kAbsent : ProbeResult::kFailed;
    Descriptor held(fd);
    if (kind == Object::Kind::kMutex) {
        int owned = OthersHold(fd, kOwnerByte, F_WRLCK);
        if (owned < 0)
            return ProbeResult::kFailed;
        return owned == 1 ? ProbeResult::kNotSignalled : ProbeResult::kSignalled;
    }
    return content[kStateOffset] == '1' ? ProbeResult::kSignalled : ProbeResult::kNotSignalled;
}

std::string os::ObjectOwnerProblem(NamedObject* /*object*/) {
    // The check is made before a handle exists: an open takes only object files of the
    // effective user in a folder of that user, so every handle has passed it.
    return {};
}

std::string os::ObjectFolder() {
    return ResolveFolder(false);
}

namespace {

std::string UserName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

}  // namespace

std::string os::ObjectOwnerElsewhere(const ObjectName& name) {
    // Only the first folder: the others are per-user folders that another user's service would
    // not use.
    const std::string folder = CandidateFolders(false).front();
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    struct stat object {};
    bool found = lstat((folder + "/" + std::string(name.bare)).c_str(), &object) == 0;
    if (st.st_uid != geteuid()) {
        // A folder of another user that we may not enter (mode 0700) hides whether the object
        // is in it; the folder being that user's is then reason enough.
        return found || errno == EACCES ? UserName(st.st_uid) : std::string();
    }
    return found && object.st_uid != geteuid() ? UserName(object.st_uid) : std::string();
}

uint32_t os::CurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

int os::InstallStopHandler(const ObjectName& name) {
    NamedObject* stop = nullptr;
    if (int error = OpenObject(name, Object::Kind::kEvent, &stop))
        return error;
    // The handle stays open for the rest of the process: the handler may write through its
    // descriptor at any moment, so neither it nor an earlier one is ever closed. They stay
    // listed, too, so that a leak check at the exit sees them held rather than lost.
    static std::mutex keptMutex;
    static auto* kept = new std::vector<NamedObject*>();
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept->push_back(stop);
    }
    g_stopSignalFd.store(stop->fd);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0)
        return errno;
    return 0;
}

}  // namespace kernel
