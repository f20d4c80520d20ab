// Root reads no file that another account can change: a gateway's account that plants a link
// or a parameter file naming root's files must not get them printed by root's varnekctl.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "tools/varnekctl/commands.h"

namespace varnekctl {
namespace {

std::string AccountText(uid_t uid) {
    struct passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

// The first component of the absolute `path` (itself included) that is not root's, or empty.
std::string ForeignComponent(const std::string& path, std::string* owner) {
    std::string walked;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at + 1);
        if (end == std::string::npos)
            end = path.size();
        walked = path.substr(0, end);
        at = end;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0)
            return {};  // what is missing is named by the read's own error
        if (st.st_uid != 0) {
            *owner = AccountText(st.st_uid);
            return walked;
        }
    }
    return {};
}

}  // namespace

std::string ForeignFileProblem(const std::string& path) {
    if (::geteuid() != 0 || path.empty())
        return {};
    std::string absolute = path;
    if (absolute[0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) == nullptr)
            return {};
        absolute = std::string(here) + "/" + path;
    }
    // The name as given (its links included), then where its links lead.
    std::string owner, foreign = ForeignComponent(absolute, &owner);
    if (foreign.empty()) {
        if (char* real = ::realpath(absolute.c_str(), nullptr)) {
            foreign = ForeignComponent(real, &owner);
            std::free(real);
        }
    }
    if (foreign.empty())
        return {};
    return foreign + " belongs to " + owner +
           ", and root reads no file that another account may change (a link or a file put "
           "there would make root show what it names); read it as that account: runuser -u " +
           owner + " -- varnekctl ...";
}

}  // namespace varnekctl
