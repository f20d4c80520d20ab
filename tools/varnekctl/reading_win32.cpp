// Windows: the installed files lie in folders that only the administrators may change, and the
// service's account writes none of them; nothing is refused here.
#include <string>

#include "tools/varnekctl/commands.h"

namespace varnekctl {

std::string ForeignFileProblem(const std::string& /*path*/) {
    return {};
}

}  // namespace varnekctl
