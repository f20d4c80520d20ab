// MapPath on the service's own platform: the paths it is given are real paths here
// ("D:\COMM\TERMINAL.DAT" is that file on drive D:), so nothing is mapped.
#include <string>

#include "extern/kernel/kernel.h"

namespace kernel {

std::string MapPath(std::string_view path) {
    return std::string(path);
}

}  // namespace kernel
