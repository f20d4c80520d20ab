// The shared views' primitives, files mapped from the objects' folder, and the look at objects
// of another user.
//
// The creator writes the whole file under a temporary name and renames it into place: a reader
// that still maps the file of an ended run keeps that file's block, so a new start never
// shrinks a file under a reader (which would end the reader with SIGBUS) and never lets it see
// half a header.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extern/kernel/os.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel {

namespace {

// The folder the service uses when none is configured; the other candidates are per-user
// folders that another user's service would not use.
constexpr const char* kServiceFolder = "/run/varnek";

// The names that may be views: a file name in the folder, nothing that leads out of it.
bool ValidViewName(std::string_view name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos;
}

std::string UserName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The view's file in the objects' folder, or empty (errno set) for a bad name or no folder. The
// folder is only looked up: the named objects, made before any view, made and checked it.
std::string ViewPath(const char* name) {
    if (name == nullptr || !ValidViewName(name)) {
        errno = EINVAL;
        return {};
    }
    std::string folder = RuntimeFolder();
    if (folder.empty()) {
        errno = ENOENT;
        return {};
    }
    return folder + "/" + name;
}

}  // namespace

namespace os {

int CreateView(const char* name, size_t size, MappedView* view) {
    std::string path = ViewPath(name);
    if (path.empty())
        return errno;
    std::string temporary = path + ".XXXXXX";
    int fd = posix::RetryEintr([&] { return mkostemp(temporary.data(), O_CLOEXEC); });
    if (fd < 0)
        return errno;
    void* address = MAP_FAILED;
    if (fchmod(fd, 0600) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0)
        address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    close(fd);  // the mapping keeps the file
    if (address != MAP_FAILED && rename(temporary.c_str(), path.c_str()) == 0) {
        *view = MappedView{address, size, 0};
        return 0;
    }
    err = address == MAP_FAILED ? err : errno;
    if (address != MAP_FAILED)
        munmap(address, size);
    unlink(temporary.c_str());
    return err;
}

int OpenView(const char* name, MappedView* view) {
    std::string path = ViewPath(name);
    if (path.empty())
        return errno;
    int fd = posix::RetryEintr(
        [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY); });
    if (fd < 0)
        return errno;
    size_t size = 0;
    void* address = MAP_FAILED;
    if (posix::TrustedFile(fd, &size)) {
        if (size == 0)
            errno = ENOENT;  // a file whose creator never got to fill it
        else
            address = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    }
    int err = errno;
    close(fd);
    if (address == MAP_FAILED)
        return err;
    *view = MappedView{address, size, 0};
    return 0;
}

void CloseView(const MappedView& view) {
    munmap(view.address, view.size);
}

}  // namespace os

uint32_t ProcessId() {
    return static_cast<uint32_t>(getpid());
}

std::string ObjectOwnerElsewhere(const char* name) {
    if (name == nullptr || !ValidViewName(name))
        return {};
    const char* configured = std::getenv("VARNEK_RUNTIME_DIR");
    std::string folder = configured != nullptr && *configured != '\0' ? configured : kServiceFolder;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    struct stat object {};
    bool found = lstat((folder + "/" + name).c_str(), &object) == 0;
    if (st.st_uid != geteuid()) {
        // A folder of another user that we may not enter (mode 0700) hides whether the object
        // is in it; the folder being that user's is then reason enough.
        return found || errno == EACCES ? UserName(st.st_uid) : std::string();
    }
    return found && object.st_uid != geteuid() ? UserName(object.st_uid) : std::string();
}

}  // namespace kernel
