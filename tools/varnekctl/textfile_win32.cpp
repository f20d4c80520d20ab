// The writer of varnek.prom on Windows. The scheduled task runs as SYSTEM and names a folder
// that the administrators own (the exporter's installation folder), so a temporary file in it
// and a rename over the old file are enough there; the owner is not checked.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/textfile.h"

namespace varnekctl {

int WriteTextfile(const TextfileTarget& target, const std::function<int()>& print) {
    if (!target.probeUser.empty() || !target.folderOwner.empty())
        return Usage("--probe-user and --textfile-owner have no meaning on Windows");
    std::filesystem::path folder(target.folder);
    std::filesystem::path finalName = folder / kTextfileName;
    std::filesystem::path temporary;
    int fd = -1;
    for (int i = 0; i < kNameTries && fd < 0; ++i) {
        temporary = folder / TemporaryName();
        fd = ::_wopen(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                      _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST)
            return TextfileFailed(target, "creating a temporary file", errno);
    }
    if (fd < 0)
        return TextfileFailed(target, "creating a temporary file", EEXIST);
    // status prints to standard output; for the time of the look that is the temporary file.
    std::fflush(stdout);
    int saved = ::_dup(_fileno(stdout));
    int rc = kExitNotWritten;
    bool redirected = saved >= 0 && ::_dup2(fd, _fileno(stdout)) == 0;
    if (redirected) {
        rc = print();
        std::fflush(stdout);
        ::_dup2(saved, _fileno(stdout));
    }
    if (saved >= 0)
        ::_close(saved);
    bool synced = ::_commit(fd) == 0;
    ::_close(fd);
    std::error_code ignored;
    if (!redirected || !synced || !StatusHasFigures(rc)) {
        std::filesystem::remove(temporary, ignored);
        if (redirected && synced)
            std::filesystem::remove(finalName, ignored);
        return redirected && synced ? rc
                                    : TextfileFailed(target, "writing the temporary file", errno);
    }
    std::error_code error;
    std::filesystem::rename(temporary, finalName, error);
    if (error) {
        std::filesystem::remove(temporary, ignored);
        std::fprintf(stderr, "varnekctl: %s: %s\n", finalName.string().c_str(),
                     error.message().c_str());
        return kExitNotWritten;
    }
    return kExitWritten;
}

}  // namespace varnekctl
