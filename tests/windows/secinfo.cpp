// The installer test's look at files as the system reports them, and its stand-in for another
// local user (Wine has one account):
//
//   msi_secinfo show PATH        the owner and access list, as text (O:...D:...)
//   msi_secinfo own PATH SID     makes SID the owner of PATH, as if that account had made it
//   msi_secinfo plant-event NAME SID DONE
//                                makes the signalled event NAME with the owner SID, as a
//                                program of that account would, says "planted", waits until the
//                                file DONE exists (60 s at most) and says what became of the
//                                event: "reset" (exit 0) or "left" (exit 1)
//
// Exit 0, or 1 with the system error on standard error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Need windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Show(char* path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD rc = ::GetNamedSecurityInfoA(path, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr,
                                       nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "%s: system error %lu\n", path, rc);
        return 1;
    }
    char* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, what,
                                                                &text, nullptr)) {
        std::fprintf(stderr, "%s: system error %lu\n", path, ::GetLastError());
        ::LocalFree(descriptor);
        return 1;
    }
    std::printf("%s\n", text);
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return 0;
}

int Own(char* path, const char* sidText) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidA(sidText, &sid)) {
        std::fprintf(stderr, "%s: not a SID\n", sidText);
        return 1;
    }
    DWORD rc = ::SetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid,
                                       nullptr, nullptr, nullptr);
    ::LocalFree(sid);
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "%s: system error %lu\n", path, rc);
        return 1;
    }
    return 0;
}

int PlantEvent(const char* name, const char* sidText, const char* done) {
    const std::string sddl = std::string("O:") + sidText + "D:(A;;GA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        std::fprintf(stderr, "%s: not a SID\n", sidText);
        return 1;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE event = ::CreateEventA(&attributes, TRUE, TRUE, name);
    ::LocalFree(descriptor);
    if (event == nullptr) {
        std::fprintf(stderr, "%s: system error %lu\n", name, ::GetLastError());
        return 1;
    }
    std::printf("planted\n");
    std::fflush(stdout);
    for (int step = 0; step < 1200 && ::GetFileAttributesA(done) == INVALID_FILE_ATTRIBUTES;
         ++step) {
        ::Sleep(50);
    }
    const bool reset = ::WaitForSingleObject(event, 0) == WAIT_TIMEOUT;
    std::printf("%s\n", reset ? "reset" : "left");
    ::CloseHandle(event);
    return reset ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "show") == 0)
        return Show(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "own") == 0)
        return Own(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "plant-event") == 0)
        return PlantEvent(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: msi_secinfo show PATH | own PATH SID | plant-event NAME SID DONE\n");
    return 2;
}
