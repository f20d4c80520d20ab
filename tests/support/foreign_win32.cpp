#include "tests/support/foreign_win32.h"

#include <windows.h>
// Needs the declarations of windows.h before it.
#include <sddl.h>

namespace testsupport {

void* PlantObject(bool mutex, const std::string& name, const std::string& ownerSid) {
    std::string sddl = (ownerSid.empty() ? "" : "O:" + ownerSid) + "D:(A;;GA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE h = mutex ? CreateMutexA(&attributes, FALSE, name.c_str())
                     : CreateEventA(&attributes, TRUE, TRUE, name.c_str());
    LocalFree(descriptor);
    return h;
}

bool PlantedSignalled(void* object) {
    DWORD r = WaitForSingleObject(object, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        ReleaseMutex(object);  // fails harmlessly for an event
        return true;
    }
    return false;
}

void ClosePlanted(void* object) {
    if (object != nullptr)
        CloseHandle(object);
}

}  // namespace testsupport
