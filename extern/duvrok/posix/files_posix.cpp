// The download file on POSIX: opened relative to the folder, without following a link and
// without blocking on a FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "extern/duvrok/backend.h"
#include "extern/duvrok/duvrok.h"

namespace duvrok_detail {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

const char* const kDefaultDownloadDir = "/var/lib/varnek/download";

int ReadDownloadFile(const std::string& dir, const std::string& name, std::string* content) {
    FileDescriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR ? kDuvrokNotFound : kDuvrokReadError;
    }
    // O_NOFOLLOW: a link in the folder may point anywhere on the host. O_NONBLOCK: a FIFO put
    // there must not hang the call in open() waiting for a writer.
    FileDescriptor file(openat(folder.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        switch (errno) {
            case ENOENT:
            case ELOOP:
            case ENXIO:
            case ENOTDIR:
                return kDuvrokNotFound;
            default:
                return kDuvrokReadError;
        }
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0)
        return kDuvrokReadError;
    if (!S_ISREG(info.st_mode))
        return kDuvrokNotFound;
    if (info.st_size > kMaxFileSize)
        return kDuvrokReadError;
    try {
        content->clear();
        content->reserve(static_cast<size_t>(info.st_size));
        char buffer[16384];
        while (true) {
            ssize_t n = read(file.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return kDuvrokReadError;
            }
            if (n == 0)
                break;
            // The file may grow while it is read; the bound holds all the same.
            if (static_cast<long long>(content->size()) + n > kMaxFileSize) {
                return kDuvrokReadError;
            }
            content->append(buffer, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return kDuvrokReadError;
    }
    return kDuvrokOk;
}

}  // namespace duvrok_detail
