// The parameter file that check and terminals read when none is named: the one the installed
// gateway is started with, where an installation says which, else the gateway's own default.
// Where an installation says it is differs by platform (default_file_posix.cpp,
// default_file_win32.cpp).
#include <cstdio>
#include <string>

#include "core/varnek.h"
#include "tools/varnekctl/commands.h"

namespace varnekctl {

// The installation's parameter file, with the sentence that names it in *said; empty when the
// gateway's default is to be read.
std::string InstalledParameterFile(std::string* said);

const char* DefaultParameterFile() {
    static std::string said;
    static const std::string installed = InstalledParameterFile(&said);
    if (installed.empty())
        return kDefaultParameterFile;
    std::fprintf(stderr, "varnekctl: %s\n", said.c_str());
    return installed.c_str();
}

}  // namespace varnekctl
