// The shared views' primitives: files mapped from the objects' folder.
//
// The creator writes the whole file under a temporary name and renames it into place: a reader
// that still maps the file of an ended run keeps that file's block, so a new start never
// shrinks a file under a reader (which would end the reader with SIGBUS) and never lets it see
// half a header.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "extern/kernel/os.h"
#include "extern/kernel/posix/kernel_posix.h"

namespace kernel::os {
namespace {

// The view's file in the objects' folder, or empty (errno set) when there is no folder. The
// folder is only looked up: the named objects, made before any view, made and checked it.
std::string ViewPath(const ObjectName& name) {
    std::string folder = ObjectFolder();
    if (folder.empty()) {
        errno = ENOENT;
        return {};
    }
    return folder + "/" + std::string(name.bare);
}

}  // namespace

int CreateView(const ObjectName& name, size_t size, MappedView* view) {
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

int OpenView(const ObjectName& name, MappedView* view) {
    std::string path = ViewPath(name);
    if (path.empty())
        return errno;
    // Without blocking: a FIFO or a device planted under the view's name would hold the open
    // until some writer came; TrustedFile then refuses whatever is no plain file.
    int fd = posix::RetryEintr([&] {
        return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    });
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

}  // namespace kernel::os
