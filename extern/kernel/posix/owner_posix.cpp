// The owner check of an opened object. On Linux it is made before a handle exists: an object is
// a file of the effective user in a folder of that user, and an open refuses any other
// (objects_posix.cpp), so every handle the layer hands out has passed it.
#include "extern/kernel/kernel.h"

namespace kernel {

std::string OwnerProblem(Handle /*handle*/) {
    return {};
}

}  // namespace kernel
