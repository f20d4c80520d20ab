// Linux: the Debian package's parameter file, which its unit starts the gateway with.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/varnek.h"
#include "extern/kernel/kernel.h"

namespace varnekctl {
namespace {

// The package's gateway never reads D:\COMM\MIRLAN.INI.
constexpr const char* kPackageParameterFile = "/etc/varnek/varnek.ini";

}  // namespace

std::string InstalledParameterFile(std::string* said) {
    // Only a default that is surely absent gives way: one that cannot be looked at (a folder
    // of the gateway's user) is read and its error named, rather than another file reported.
    const std::string mapped = kernel::MapPath(kDefaultParameterFile);
    std::error_code ec;
    if (std::filesystem::status(mapped, ec).type() != std::filesystem::file_type::not_found ||
        !std::filesystem::exists(kPackageParameterFile, ec))
        return {};
    *said = std::string("there is no ") + kDefaultParameterFile + " (" + mapped +
            "): reading the package's " + kPackageParameterFile;
    return kPackageParameterFile;
}

}  // namespace varnekctl
