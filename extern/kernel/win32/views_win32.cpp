// Shared views' primitives: named file mappings backed by the paging file, with the access list of
// the named objects.
#include <cerrno>
#include <cstring>
#include <string>

#include "extern/kernel/os.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {

namespace os {
namespace {

// The size of the mapped block that starts at `address`: the system maps whole pages.
size_t MappedSize(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(address, &info, sizeof info) == 0)
        return 0;
    return info.RegionSize;
}

int MapView(HANDLE mapping, DWORD access, MappedView* view) {
    void* address = ::MapViewOfFile(mapping, access, 0, 0, 0);
    if (address == nullptr) {
        win32::SetErrnoFromLastError();
        ::CloseHandle(mapping);
        return errno;
    }
    *view = MappedView{address, MappedSize(address), reinterpret_cast<std::intptr_t>(mapping)};
    return 0;
}

}  // namespace

int CreateView(const ObjectName& name, size_t size, MappedView* view) {
    const unsigned long long wanted = size;
    HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, win32::NamedObjectSecurity(),
                                          PAGE_READWRITE, static_cast<DWORD>(wanted >> 32),
                                          static_cast<DWORD>(wanted & 0xFFFFFFFFu), name.full);
    if (mapping == nullptr) {
        win32::SetErrnoFromLastError();
        return errno;
    }
    // A reader that still holds the view of an ended run keeps it in existence; it is taken
    // over, emptied, when it is large enough and its owner is accepted.
    bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed && !win32::OwnerProblem(mapping).empty()) {
        ::CloseHandle(mapping);
        return EACCES;
    }
    if (int error = MapView(mapping, FILE_MAP_WRITE | FILE_MAP_READ, view))
        return error;
    if (view->size < size) {
        CloseView(*view);
        return EEXIST;
    }
    view->size = size;
    if (existed)
        std::memset(view->address, 0, size);
    return 0;
}

int OpenView(const ObjectName& name, MappedView* view) {
    // READ_CONTROL lets the owner of the mapping be read for the check below.
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, name.full);
    if (mapping == nullptr) {
        win32::SetErrnoFromLastError();
        return errno;
    }
    if (!win32::OwnerProblem(mapping).empty()) {
        ::CloseHandle(mapping);
        return EPERM;
    }
    return MapView(mapping, FILE_MAP_READ, view);
}

void CloseView(const MappedView& view) {
    ::UnmapViewOfFile(view.address);
    ::CloseHandle(reinterpret_cast<HANDLE>(view.native));
}

}  // namespace os
}  // namespace kernel
