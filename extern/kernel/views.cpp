// Shared views: named blocks of memory that another process of this user may read.
#include <cerrno>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {

struct View {
    os::MappedView mapped;
};

View* CreateSharedView(const char* name, size_t size) {
    if (name == nullptr || *name == '\0' || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (VARNEK_FAULT("kernel.create_view")) {
        errno = ENOSPC;
        return nullptr;
    }
    os::MappedView mapped;
    if (int error = os::CreateView(name, size, &mapped)) {
        errno = error;
        return nullptr;
    }
    return new View{mapped};
}

View* OpenSharedView(const char* name) {
    if (name == nullptr || *name == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    os::MappedView mapped;
    if (int error = os::OpenView(name, &mapped)) {
        errno = error;
        return nullptr;
    }
    return new View{mapped};
}

void* ViewAddress(View* view) {
    return view != nullptr ? view->mapped.address : nullptr;
}

size_t ViewSize(View* view) {
    return view != nullptr ? view->mapped.size : 0;
}

void CloseSharedView(View* view) {
    if (view == nullptr)
        return;
    os::CloseView(view->mapped);
    delete view;
}

}  // namespace kernel
