// MapPath on the service's own platform: the paths it is given are real paths here
// ("D:\COMM\TERMINAL.DAT" is that file on drive D:), so nothing is mapped. And the end of a text
// line as the C runtime's text mode writes it here.
#include <string>

#include "extern/kernel/kernel.h"

namespace kernel {

std::string MapPath(std::string_view path) {
    return std::string(path);
}

std::string_view TextLineEnd() {
    return "\r\n";
}

}  // namespace kernel
