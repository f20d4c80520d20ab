// The parameter file that check and terminals read when none is named: the one the installed
// gateway is started with, where an installation says which, else the gateway's own default.
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/varnek.h"
#include "extern/kernel/kernel.h"
#include "tools/varnekctl/commands.h"

namespace varnekctl {

#ifdef _WIN32

// The installer keeps the service's parameter file in the registry (default_file_win32.cpp).
std::string InstalledParameterFile();

const char* DefaultParameterFile() {
    static const std::string installed = InstalledParameterFile();
    if (installed.empty())
        return kDefaultParameterFile;
    std::fprintf(stderr,
                 "varnekctl: reading the installed gateway's %s (HKLM\\Software\\VARNEK, "
                 "ParamFile)\n",
                 installed.c_str());
    return installed.c_str();
}

#else

// The Debian package installs its parameter file here and its unit starts the gateway with it;
// the package's gateway never reads D:\COMM\MIRLAN.INI.
constexpr const char* kPackageParameterFile = "/etc/varnek/varnek.ini";

const char* DefaultParameterFile() {
    // Only a default that is surely absent gives way: one that cannot be looked at (a folder
    // of the gateway's user) is read and its error named, rather than another file reported.
    const std::string mapped = kernel::MapPath(kDefaultParameterFile);
    std::error_code ec;
    if (std::filesystem::status(mapped, ec).type() != std::filesystem::file_type::not_found ||
        !std::filesystem::exists(kPackageParameterFile, ec))
        return kDefaultParameterFile;
    std::fprintf(stderr, "varnekctl: there is no %s (%s): reading the package's %s\n",
                 kDefaultParameterFile, mapped.c_str(), kPackageParameterFile);
    return kPackageParameterFile;
}

#endif

}  // namespace varnekctl
