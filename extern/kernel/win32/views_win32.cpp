// Shared views as named file mappings backed by the paging file, with the access list of the
// named objects.
#include <cerrno>
#include <cstring>
#include <string>

#include "extern/faults/faults.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {

struct View {
    HANDLE mapping;
    void* address;
    size_t size;
};

namespace {

// The size of the mapped block that starts at `address`: the system maps whole pages.
size_t MappedSize(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(address, &info, sizeof info) == 0)
        return 0;
    return info.RegionSize;
}

View* MapView(HANDLE mapping, DWORD access) {
    void* address = ::MapViewOfFile(mapping, access, 0, 0, 0);
    if (address == nullptr) {
        win32::SetErrnoFromLastError();
        ::CloseHandle(mapping);
        return nullptr;
    }
    return new View{mapping, address, MappedSize(address)};
}

}  // namespace


View* CreateSharedView(const char* name, size_t size) {
    if (name == nullptr || *name == '\0' || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (VARNEK_FAULT("kernel.create_view")) {
        errno = ENOSPC;
        return nullptr;
    }
    const unsigned long long wanted = size;
    HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, win32::NamedObjectSecurity(),
                                          PAGE_READWRITE, static_cast<DWORD>(wanted >> 32),
                                          static_cast<DWORD>(wanted & 0xFFFFFFFFu), name);
    if (mapping == nullptr) {
        win32::SetErrnoFromLastError();
        return nullptr;
    }
    // A reader that still holds the view of an ended run keeps it in existence; it is taken
    // over, emptied, when it is large enough and its owner is accepted.
    bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed && !win32::OwnerProblem(mapping).empty()) {
        ::CloseHandle(mapping);
        errno = EACCES;
        return nullptr;
    }
    View* view = MapView(mapping, FILE_MAP_WRITE | FILE_MAP_READ);
    if (view == nullptr)
        return nullptr;
    if (view->size < size) {
        CloseSharedView(view);
        errno = EEXIST;
        return nullptr;
    }
    view->size = size;
    if (existed)
        std::memset(view->address, 0, size);
    return view;
}

View* OpenSharedView(const char* name) {
    if (name == nullptr || *name == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    // READ_CONTROL lets the owner of the mapping be read for the check below.
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, name);
    if (mapping == nullptr) {
        win32::SetErrnoFromLastError();
        return nullptr;
    }
    if (!win32::OwnerProblem(mapping).empty()) {
        ::CloseHandle(mapping);
        errno = EPERM;
        return nullptr;
    }
    return MapView(mapping, FILE_MAP_READ);
}

void* ViewAddress(View* view) {
    return view != nullptr ? view->address : nullptr;
}

size_t ViewSize(View* view) {
    return view != nullptr ? view->size : 0;
}

void CloseSharedView(View* view) {
    if (view == nullptr)
        return;
    ::UnmapViewOfFile(view->address);
    ::CloseHandle(view->mapping);
    delete view;
}

uint32_t ProcessId() {
    return ::GetCurrentProcessId();
}

std::string ObjectOwnerElsewhere(const char* /*name*/) {
    return {};
}

}  // namespace kernel
