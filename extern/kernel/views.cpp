// Shared views: named blocks of memory that another process of this user may read, under the
// names of the named objects' rule.
#include <cerrno>
#include <chrono>
#include <thread>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {

struct View {
    os::MappedView mapped;
};

View* CreateSharedView(const char* name, size_t size) {
    os::ObjectName accepted;
    if (!AcceptName(name, &accepted) || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (VARNEK_FAULT("kernel.create_view")) {
        errno = ENOSPC;
        return nullptr;
    }
    os::MappedView mapped;
    if (int error = os::CreateView(accepted, size, &mapped)) {
        errno = error;
        return nullptr;
    }
    return new View{mapped};
}

View* OpenSharedView(const char* name) {
    os::ObjectName accepted;
    if (!AcceptName(name, &accepted)) {
        errno = EINVAL;
        return nullptr;
    }
    // A reader that never gets an answer, for the tests of the readers' own bounds.
    if (int seconds = 0; VARNEK_FAULT_VALUE("kernel.open_view", &seconds))
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    os::MappedView mapped;
    if (int error = os::OpenView(accepted, &mapped)) {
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

uint32_t ProcessId() {
    return os::CurrentProcessId();
}

}  // namespace kernel
