// The download file, read whole and bounded in size; how it is opened safely is the system's
// part (os.h).
#include <new>
#include <string>

#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/os.h"
#include "extern/duvrok/transfer.h"

namespace duvrok_detail {
namespace {

class File {
  public:
    File() = default;
    ~File() {
        if (file_ != duvrok_os::kNone)
            duvrok_os::CloseFile(file_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    duvrok_os::Native* out() { return &file_; }
    duvrok_os::Native get() const { return file_; }

  private:
    duvrok_os::Native file_ = duvrok_os::kNone;
};

}  // namespace

int ReadDownloadFile(const std::string& dir, const std::string& name, std::string* content) {
    File file;
    long long size = 0;
    if (int r = duvrok_os::OpenFileInFolder(dir, name, file.out(), &size); r != kDuvrokOk)
        return r;
    if (size > kMaxFileSize)
        return kDuvrokReadError;
    try {
        content->clear();
        content->reserve(static_cast<size_t>(size));
        char buffer[16384];
        while (true) {
            long n = duvrok_os::ReadFromFile(file.get(), buffer, sizeof buffer);
            if (n == duvrok_os::kAgain)
                continue;
            if (n < 0)
                return kDuvrokReadError;
            if (n == 0)
                break;
            // The file may grow while it is read; the bound holds all the same.
            if (static_cast<long long>(content->size()) + n > kMaxFileSize)
                return kDuvrokReadError;
            content->append(buffer, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return kDuvrokReadError;
    }
    return kDuvrokOk;
}

}  // namespace duvrok_detail
