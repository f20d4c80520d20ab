// Windows: the parameter file the installer registered the service with. (core/varnek.h stays
// out of this file: it and windows.h each declare WinMain.)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace varnekctl {

// HKLM\Software\VARNEK, ParamFile, in the 64-bit view of the registry whatever the reader's;
// empty when there is none.
std::string InstalledParameterFile(std::string* said) {
    char value[MAX_PATH * 2] = {};
    DWORD size = sizeof value;
    if (::RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\VARNEK", "ParamFile",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value,
                       &size) != ERROR_SUCCESS) {
        return {};
    }
    *said = std::string("reading the installed gateway's ") + value +
            " (HKLM\\Software\\VARNEK, ParamFile)";
    return value;
}

}  // namespace varnekctl
