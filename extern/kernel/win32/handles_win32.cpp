// The table of live handles and CloseHandle, common to named objects and threads.
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace win32 {
namespace {

std::mutex& TableMutex() {
    static std::mutex m;
    return m;
}

// Leaked on purpose: a thread that outlives main or a static destructor may still close a
// handle while the process ends.
std::unordered_set<Object*>& Table() {
    static auto* table = new std::unordered_set<Object*>();
    return *table;
}

}  // namespace

void RegisterHandle(Object* object) {
    std::lock_guard<std::mutex> lock(TableMutex());
    Table().insert(object);
}

bool UnregisterHandle(Object* object) {
    std::lock_guard<std::mutex> lock(TableMutex());
    return Table().erase(object) == 1;
}

bool IsLiveHandle(Object* object, Object::Kind kind) {
    if (object == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(TableMutex());
    return Table().count(object) == 1 && object->kind == kind;
}

void SetErrnoFromLastError() {
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_INVALID_HANDLE:
            errno = EBADF;
            break;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
            errno = EINVAL;
            break;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            errno = ENOMEM;
            break;
        default:
            errno = EIO;
            break;
    }
}

}  // namespace win32

bool CloseHandle(Handle handle) {
    if (handle == nullptr || !win32::UnregisterHandle(handle))
        return false;
    delete handle;
    return true;
}

}  // namespace kernel
