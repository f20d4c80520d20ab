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

std::string EventMessage(const std::string& module, unsigned long id, const std::string& text) {
    HMODULE program = LoadLibraryExA(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (program == nullptr)
        return {};
    // The insert strings as FormatMessage takes them with ARGUMENT_ARRAY: an array of pointers.
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    char* message = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             program, id, 0, reinterpret_cast<char*>(&message), 0,
                             reinterpret_cast<va_list*>(inserts));
    std::string result = n > 0 ? std::string(message, n) : std::string();
    if (message != nullptr)
        LocalFree(message);
    FreeLibrary(program);
    return result;
}

}  // namespace testsupport
