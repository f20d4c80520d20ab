// Linux: the Debian package's parameter file, which its unit starts the gateway with.
#include <filesystem>
#include <string>
#include <system_error>

namespace varnekctl {
namespace {

// The package's gateway never reads D:\COMM\MIRLAN.INI.
constexpr const char* kPackageParameterFile = "/etc/varnek/varnek.ini";

}  // namespace

std::string InstalledParameterFile(std::string* said) {
    // The installed file comes first: the gateway's default lies in a folder of the gateway's
    // account, which could put there whatever it wanted root's varnekctl to read.
    std::error_code ec;
    if (std::filesystem::symlink_status(kPackageParameterFile, ec).type() ==
        std::filesystem::file_type::not_found)
        return {};
    *said = std::string("reading the package's ") + kPackageParameterFile;
    return kPackageParameterFile;
}

}  // namespace varnekctl
