// The installer's data-folder steps (varnek-setup.dll, entries CheckDataFolder and
// TakeDataFolder): before any file is installed into COMMDIR and before the service exists, the
// folder and everything in it are made the administrators'. A folder that is not there is created
// with its access list; one that is there is taken over only when nothing in it belongs to a
// stranger, else the installation stops with a message that names the item and its owner
// (docs/operators-guide.md, "Access lists", says why).
//
// The access list: owner the Administrators; SYSTEM and the Administrators full control, the
// service's account modify, nobody else; protected, so nothing comes from the volume. Everything
// inside gets the owner and the inherited list alone, so no explicit entry of anybody survives.
//
// The check runs first, before anything changes, as the installing administrator; the taking
// runs deferred, as SYSTEM, with CustomActionData "COMMDIR|SERVICEACCOUNT" ('|' can be part of
// neither), and checks once more.
#include "packaging/windows/actions.h"
// Need windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include "extern/kernel/win32/kernel_win32.h"

namespace setup {

void Say(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
    PMSIHANDLE record = ::MsiCreateRecord(1);
    ::MsiRecordSetStringA(record, 0, "[1]");
    ::MsiRecordSetStringA(record, 1, text.c_str());
    ::MsiProcessMessage(install, kind, record);
}

std::string Property(MSIHANDLE install, const char* name) {
    DWORD size = 0;
    char empty[1] = {};
    if (::MsiGetPropertyA(install, name, empty, &size) != ERROR_MORE_DATA)
        return {};
    std::string value(size + 1, '\0');
    size = static_cast<DWORD>(value.size());
    if (::MsiGetPropertyA(install, name, value.data(), &size) != ERROR_SUCCESS)
        return {};
    value.resize(size);
    return value;
}

std::vector<std::string> Fields(const std::string& data) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar = data.find('|'); bar != std::string::npos; bar = data.find('|', start)) {
        fields.push_back(data.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(data.substr(start));
    return fields;
}

}  // namespace setup

namespace {

using setup::Say;

constexpr const char kAdministrators[] = "S-1-5-32-544";
constexpr const char kSystem[] = "S-1-5-18";
// Modify: read, write, execute and delete, not the right to change the list or the owner.
constexpr const char kModifyRights[] = "0x1301bf";

struct Step {
    std::string serviceSid;
    std::string problem;  // the first refusal, or empty
};

using kernel::win32::AccountText;
using kernel::win32::SidText;

// Empty when `path` (never followed if it is a link) belongs to SYSTEM, the Administrators, the
// account this step runs as or the service's account; else what is wrong with it.
std::string OwnerProblem(const Step& step, const std::string& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = ::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       &owner, nullptr, nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS || owner == nullptr) {
        if (descriptor != nullptr)
            ::LocalFree(descriptor);
        return path + ": its owner cannot be read (system error " + std::to_string(rc) +
               "; a volume without access lists cannot hold the data folder)";
    }
    const std::string sid = SidText(owner);
    const std::string self = kernel::win32::UserSid();
    std::string problem;
    if (sid != kSystem && sid != kAdministrators && sid != self && sid != step.serviceSid)
        problem = path + " belongs to " + AccountText(owner);
    ::LocalFree(descriptor);
    return problem;
}

// The list of the folder itself (protected) or, with `inherited`, what its contents get from it.
std::string Sddl(const Step& step, bool inherited, bool folder) {
    const std::string flags = !inherited ? "OICI" : folder ? "OICIID" : "ID";
    std::string sddl = std::string("O:BAD:") + (inherited ? "AI" : "PAI");
    sddl += "(A;" + flags + ";FA;;;SY)(A;" + flags + ";FA;;;BA)";
    sddl += "(A;" + flags + ";" + kModifyRights + ";;;" + step.serviceSid + ")";
    return sddl;
}

bool Apply(Step& step, const std::string& path, bool top, bool folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(
            Sddl(step, !top, folder).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        step.problem = "the access list cannot be built (system error " +
                       std::to_string(::GetLastError()) + ")";
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    // The owner first: taking ownership is what the privilege allows on an item whose list
    // leaves SYSTEM out, and the new owner may then change the list.
    const SECURITY_INFORMATION list =
        DACL_SECURITY_INFORMATION |
        (top ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    char* name = const_cast<char*>(path.c_str());
    DWORD rc = ::SetNamedSecurityInfoA(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                       nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS)
        rc = ::SetNamedSecurityInfoA(name, SE_FILE_OBJECT, list, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    if (rc != ERROR_SUCCESS) {
        step.problem = path + ": its owner and access list cannot be set (system error " +
                       std::to_string(rc) + ")";
        return false;
    }
    return true;
}

// The owner and access list of `path` as the system reports them, in text form.
std::string Reported(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return "nothing readable";
    }
    char* text = nullptr;
    std::string result = "nothing readable";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, what,
                                                               &text, nullptr)) {
        result = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return result;
}

// Every item below `folder`, depth first, folders before their contents. A link (a reparse
// point) is never entered: it is a refusal, since what it leads to is not the folder's to give.
bool Walk(Step& step, const std::string& folder, std::vector<std::pair<std::string, bool>>* items) {
    WIN32_FIND_DATAA entry{};
    HANDLE find = ::FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES)
            return true;
        step.problem = folder + ": cannot be listed (system error " + std::to_string(error) + ")";
        return false;
    }
    bool ok = true;
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            step.problem = path + " is a link";
            ok = false;
            break;
        }
        const bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        items->emplace_back(path, isFolder);
        if (isFolder && !Walk(step, path, items)) {
            ok = false;
            break;
        }
    } while (::FindNextFileA(find, &entry));
    ::FindClose(find);
    return ok;
}

// Every item of the tree passes the owner check, or the first that does not is the refusal.
bool TreeOwnersTrusted(Step& step, const std::string& folder,
                       std::vector<std::pair<std::string, bool>>* items) {
    items->clear();
    if (!Walk(step, folder, items))
        return false;
    for (const auto& item : *items) {
        step.problem = OwnerProblem(step, item.first);
        if (!step.problem.empty())
            return false;
    }
    return true;
}

// With `change` false only looks: would the folder be taken?
bool Take(Step& step, std::string folder, bool change) {
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    const DWORD attributes = ::GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && !change)
        return true;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Not there: made with its list from the start, its missing parents as the volume
        // gives them.
        for (size_t at = folder.find('\\', 3); at != std::string::npos;
             at = folder.find('\\', at + 1)) {
            ::CreateDirectoryA(folder.substr(0, at).c_str(), nullptr);
        }
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(
                Sddl(step, false, true).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            step.problem = "the access list cannot be built";
            return false;
        }
        SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
        const bool made = ::CreateDirectoryA(folder.c_str(), &security) != 0;
        const DWORD error = ::GetLastError();
        ::LocalFree(descriptor);
        if (!made) {
            step.problem =
                folder + ": cannot be created (system error " + std::to_string(error) + ")";
            return false;
        }
        // Set once more: a creator's owner may be taken from its token rather than the list.
        return Apply(step, folder, true, true);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        step.problem = folder + " is a link";
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        step.problem = folder + " is a file, not a folder";
        return false;
    }
    // Checked before anything changes, so that a refusal leaves the folder as it was; checked
    // again once the folder is closed to strangers, for what was added in between.
    std::vector<std::pair<std::string, bool>> items;
    step.problem = OwnerProblem(step, folder);
    if (!step.problem.empty() || !TreeOwnersTrusted(step, folder, &items))
        return false;
    if (!change)
        return true;
    if (!Apply(step, folder, true, true) || !TreeOwnersTrusted(step, folder, &items))
        return false;
    for (const auto& item : items) {
        if (!Apply(step, item.first, false, item.second))
            return false;
    }
    // A subfolder's own entries let others in until it was reset: once more, for what they
    // may have added meanwhile.
    return TreeOwnersTrusted(step, folder, &items);
}

// The privileges that let SYSTEM take ownership of and reset an item whose list leaves it out;
// without them such an item fails the step with its name.
void EnableOwnershipPrivileges() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
        return;
    for (const char* privilege : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (::LookupPrivilegeValueA(nullptr, privilege, &wanted.Privileges[0].Luid))
            ::AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
    }
    ::CloseHandle(token);
}

UINT Run(MSIHANDLE install, const std::string& folder, const std::string& account, bool change) {
    Step step{kernel::win32::AccountSid(account), {}};
    if (change)
        EnableOwnershipPrivileges();
    std::string trimmed = folder;
    while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/'))
        trimmed.pop_back();
    if (trimmed.size() < 4 || trimmed[1] != ':' || trimmed[2] != '\\') {
        step.problem = "COMMDIR \"" + folder + "\" is not a folder below a drive's root";
    } else if (step.serviceSid.empty()) {
        step.problem = "the service account \"" + account + "\" is not known on this host";
    } else if (Take(step, folder, change)) {
        if (change) {
            Say(install, INSTALLMESSAGE_INFO,
                "VARNEK: the data folder " + folder +
                    " and everything in it now belong to the Administrators; SYSTEM and the "
                    "Administrators full control, " +
                    account + " modify: set " + Sddl(step, false, true) + ", the system reports " +
                    Reported(folder));
        }
        return ERROR_SUCCESS;
    }
    Say(install, INSTALLMESSAGE_ERROR,
        "VARNEK cannot take the data folder " + folder +
            " for the administrators: " + step.problem + ". " +
            (change ? "The installation is rolled back" : "Nothing was changed") +
            ". Look at what is in the folder; once it is yours, make it the Administrators' "
            "(docs\\operators-guide.md, \"Access lists\") or give another COMMDIR.");
    return ERROR_INSTALL_FAILURE;
}

}  // namespace

// Immediate, before anything changes (an upgrade's removal of the older version included):
// refuses a folder that the deferred step would refuse, so that a refusal leaves everything as
// it was.
extern "C" __declspec(dllexport) UINT __stdcall CheckDataFolder(MSIHANDLE install) {
    return Run(install, setup::Property(install, "COMMDIR"),
               setup::Property(install, "SERVICEACCOUNT"), false);
}

// Deferred, as SYSTEM, with CustomActionData "COMMDIR|SERVICEACCOUNT": takes the folder.
extern "C" __declspec(dllexport) UINT __stdcall TakeDataFolder(MSIHANDLE install) {
    const std::vector<std::string> data =
        setup::Fields(setup::Property(install, "CustomActionData"));
    return Run(install, data[0], data.size() > 1 ? data[1] : std::string(), true);
}
