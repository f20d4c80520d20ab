// The table of live handles and CloseHandle, common to named objects and threads.
#include <mutex>
#include <unordered_set>

#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {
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

bool CloseHandle(Handle handle) {
    if (handle == nullptr || !UnregisterHandle(handle))
        return false;
    delete handle;
    return true;
}

}  // namespace kernel
