// The owner check of the Windows backend: an object that another account made first under a
// name is refused by the create calls (kErrorInvalidOwner) and named by OwnerProblem; one of
// this account, SYSTEM or the Administrators is taken. And the access list of the files the
// layer creates. The "foreign" objects are planted with the system's own calls and an owner
// set in their security descriptor.
#include <gtest/gtest.h>
#include <windows.h>
// Needs the declarations of windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "extern/kernel/kernel.h"
#include "tests/support/foreign_win32.h"
#include "tests/support/support.h"

namespace {

std::string OwnerOf(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    char* text = nullptr;
    std::string sid;
    if (ConvertSidToStringSidA(owner, &text)) {
        sid = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return sid;
}

struct OwnerCase {
    const char* what;
    const char* ownerSid;  // empty: this account (the system's default owner)
    bool taken;
};

const OwnerCase kOwnerCases[] = {
    {"this account", "", true},
    {"SYSTEM", "S-1-5-18", true},
    {"Administrators", "S-1-5-32-544", true},
    {"the Users group", "S-1-5-32-545", false},
    {"another user", testsupport::kForeignSid, false},
    {"Everyone", "S-1-1-0", false},
};

TEST(OwnerCheck, AnExistingObjectIsTakenOnlyFromATrustedOwner) {
    for (bool mutex : {true, false}) {
        for (const OwnerCase& c : kOwnerCases) {
            SCOPED_TRACE(std::string(mutex ? "mutex" : "event") + " owned by " + c.what);
            std::string name = std::string("VarnekOwnerTest") + (mutex ? "Mtx" : "Evt");
            HANDLE planted = static_cast<HANDLE>(testsupport::PlantObject(mutex, name, c.ownerSid));
            ASSERT_NE(planted, nullptr) << "the system refused the owner: " << GetLastError();
            if (*c.ownerSid != '\0') {
                ASSERT_EQ(OwnerOf(planted), c.ownerSid) << "the owner did not stick";
            }

            uint32_t lastError = 12345;
            kernel::Handle created =
                mutex ? kernel::CreateNamedMutex(name.c_str(), true, &lastError)
                      : kernel::CreateNamedEvent(name.c_str(), true, false, &lastError);
            kernel::Handle opened =
                mutex ? kernel::OpenNamedMutex(name.c_str()) : kernel::OpenNamedEvent(name.c_str());
            ASSERT_NE(opened, nullptr);
            std::string problem = kernel::OwnerProblem(opened);
            if (c.taken) {
                EXPECT_NE(created, nullptr);
                EXPECT_EQ(lastError, kernel::kErrorAlreadyExists);
                EXPECT_EQ(problem, "");
            } else {
                EXPECT_EQ(created, nullptr);
                EXPECT_EQ(lastError, kernel::kErrorInvalidOwner);
                EXPECT_NE(problem.find(std::string("owned by ")), std::string::npos) << problem;
                EXPECT_NE(problem.find(c.ownerSid), std::string::npos) << problem;
                // A refused event is left as it was: still signalled.
                if (!mutex) {
                    EXPECT_EQ(WaitForSingleObject(planted, 0), WAIT_OBJECT_0);
                }
            }
            kernel::CloseHandle(created);
            kernel::CloseHandle(opened);
            CloseHandle(planted);
        }
    }
}

TEST(OwnerCheck, ANewObjectIsTheCreatorsAndPassesTheCheck) {
    uint32_t lastError = 12345;
    kernel::Handle event = kernel::CreateNamedEvent("VarnekOwnerTestNew", true, true, &lastError);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(lastError, 0u);
    EXPECT_EQ(kernel::OwnerProblem(event), "");
    kernel::CloseHandle(event);
    EXPECT_NE(kernel::OwnerProblem(nullptr), "");
}

// The access list of a file as text ("D:P(A;;FA;;;SY)..."), or empty.
std::string AccessListOf(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    char* sddl = nullptr;
    std::string text;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
        text = sddl;
        LocalFree(sddl);
    }
    LocalFree(descriptor);
    return text;
}

// Whether the file system under `dir` keeps a protected access list given to a file: Wine
// derives a file's list from its Unix mode bits and keeps none of its own.
bool KeepsAccessLists(const std::string& dir) {
    std::string probe = dir + "\\probe";
    HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;BA)", SDDL_REVISION_1,
                                                         &descriptor, nullptr);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    SetNamedSecurityInfoA(probe.data(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, acl, nullptr);
    LocalFree(descriptor);
    bool kept = AccessListOf(probe) == "D:P(A;;FA;;;BA)";
    DeleteFileA(probe.c_str());
    return kept;
}

TEST(FileRights, ANewAppendFileHasItsOwnProtectedAccessList) {
    testsupport::TempDir dir;
    if (!KeepsAccessLists(dir.path()))
        GTEST_SKIP() << "only a real Windows host checks a new file's own access list: this file "
                        "system keeps none (Wine derives it from the Unix mode); the installer's "
                        "round under Wine (tests/windows/check_msi.sh) still runs";
    std::string path = dir.path() + "\\MSGIN.LOG";
    std::FILE* stream = kernel::OpenAppendStream(path.c_str());
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    std::string text = AccessListOf(path);
    // Protected (nothing inherited), full control for SYSTEM and the Administrators, and one
    // more entry, modify for this account; nobody else.
    EXPECT_EQ(text.rfind("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;S-", 0), 0u) << text;
    EXPECT_EQ(text.find(")(", text.find("0x1301bf")), std::string::npos) << text;
}

}  // namespace
