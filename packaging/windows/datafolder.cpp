// The installer's data-folder steps (varnek-setup.dll, entries CheckDataFolder and
// TakeDataFolder): before any file is installed into COMMDIR and before the service exists, the
// folder and everything in it are made the administrators'. A folder that is not there is created
// with its access list, and so are its missing parents; one that is there is taken over only when
// nothing in it belongs to a stranger, else the installation stops with a message that names the
// item and its owner (docs/operators-guide.md, "Access lists", says why).
//
// The access list: owner the Administrators; SYSTEM and the Administrators full control, the
// service's account modify, nobody else; protected, so nothing comes from the volume. Everything
// inside gets the owner and the inherited list alone, so no explicit entry of anybody survives.
//
// What is checked is what is changed: COMMDIR is opened once, folder by folder from its drive's
// root, each below the handle of the one before, and held without delete sharing, so that it
// cannot be renamed or replaced while the step runs; every item inside is opened below its open
// folder by the name the listing gave, held the same way, and its owner read and set on that
// handle. Nothing is ever looked up by a path built anew. A link (a reparse point, or a name
// that leads elsewhere) is never entered: what it leads to is not the folder's to give. A file
// with more than one name is refused too: its other name may be outside the folder.
//
// The check runs first, before anything changes, as the installing administrator; the taking
// runs deferred, as SYSTEM, with CustomActionData "COMMDIR|SERVICEACCOUNT" ('|' can be part of
// neither), and checks once more.
#include "packaging/windows/actions.h"
// Need windows.h before them.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cwctype>
#include <utility>

namespace setup {

void Say(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
    PMSIHANDLE record = ::MsiCreateRecord(1);
    ::MsiRecordSetStringW(record, 0, L"[1]");
    ::MsiRecordSetStringW(record, 1, text.c_str());
    ::MsiProcessMessage(install, kind, record);
}

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
    DWORD size = 0;
    wchar_t empty[1] = {};
    if (::MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA)
        return {};
    std::wstring value(size + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (::MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS)
        return {};
    value.resize(size);
    return value;
}

std::vector<std::wstring> Fields(const std::wstring& data) {
    std::vector<std::wstring> fields;
    size_t start = 0;
    for (size_t bar = data.find(L'|'); bar != std::wstring::npos; bar = data.find(L'|', start)) {
        fields.push_back(data.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(data.substr(start));
    return fields;
}

}  // namespace setup

namespace {

using setup::Say;

constexpr const wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr const wchar_t kSystem[] = L"S-1-5-18";
// Modify: read, write, execute and delete, not the right to change the list or the owner.
constexpr const wchar_t kModifyRights[] = L"0x1301bf";
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kNotAFolder = static_cast<NTSTATUS>(0xC0000103);

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != nullptr)
            ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HANDLE handle_ = nullptr;
};

struct Step {
    std::wstring serviceSid;
    std::wstring self;  // the account the step runs as
    bool change = false;
    std::wstring problem;  // the first refusal, or empty
};

// One item held open: the folder's contents, each on the handle it was checked on.
struct Item {
    Handle handle;
    std::wstring path;  // as the system names it, for messages
    bool folder = false;
};

std::wstring SystemError(DWORD error) {
    return L"system error " + std::to_wstring(error);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    return path;
}

// The path the system gives for the open object ("D:\COMM", "D:\"), without "\\?\", or empty.
std::wstring FinalPath(HANDLE handle) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD size = ::GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
    if (size == 0)
        return {};
    std::wstring path(size, L'\0');
    size = ::GetFinalPathNameByHandleW(handle, path.data(), size, flags);
    if (size == 0 || size >= path.size())
        return {};
    path.resize(size);
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

// Whether the open folder is a drive's root or a volume's mount point: the volume its final
// path lies on starts where the folder is.
bool IsVolumeRoot(const std::wstring& finalPath) {
    std::wstring volume(finalPath.size() + MAX_PATH, L'\0');
    if (!::GetVolumePathNameW((finalPath + L"\\").c_str(), volume.data(),
                              static_cast<DWORD>(volume.size()))) {
        return false;
    }
    volume.resize(::lstrlenW(volume.c_str()));
    if (volume.rfind(L"\\\\?\\", 0) == 0)
        volume = volume.substr(4);
    return SameName(WithoutTrailingSeparators(volume), WithoutTrailingSeparators(finalPath));
}

// Opens (or, with FILE_CREATE, creates with `descriptor`) `name` below the open folder `parent`,
// the link itself rather than what it leads to, shared for reading and writing but never for
// deleting, so that it keeps its name while it is held. Backup intent: with the privileges the
// deferred step enables, SYSTEM reaches an item whose list leaves it out.
NTSTATUS OpenBelow(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                   ULONG options, PSECURITY_DESCRIPTOR descriptor, Handle* opened) {
    UNICODE_STRING text{};
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, descriptor);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
                       options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                           FILE_SYNCHRONOUS_IO_NONALERT,
                       nullptr, 0);
    if (NT_SUCCESS(status))
        *opened = Handle(handle);
    return status;
}

// What an item opened as `path` below a folder the system names `expected` is: empty when it is
// itself, with one name; else why it is refused.
std::wstring NotItself(HANDLE handle, const std::wstring& path, const std::wstring& expected,
                       bool folder, const BY_HANDLE_FILE_INFORMATION& info) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return path + L" is a link";
    const std::wstring final = FinalPath(handle);
    if (!SameName(final, expected))
        return path + L" is a link or another name of " + (final.empty() ? L"an item" : final);
    if (!folder && info.nNumberOfLinks > 1) {
        return path + L" has " + std::to_wstring(info.nNumberOfLinks) +
               L" names (a hard link): another of them may lie outside the folder";
    }
    return {};
}

// Empty when the open item belongs to SYSTEM, the Administrators, the account this step runs as
// or the service's account; else what is wrong with it.
std::wstring OwnerProblem(const Step& step, HANDLE handle, const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS || owner == nullptr) {
        if (descriptor != nullptr)
            ::LocalFree(descriptor);
        return path + L": its owner cannot be read (" + SystemError(rc) +
               L"; a volume without access lists cannot hold the data folder)";
    }
    const std::wstring sid = setup::SidText(owner);
    std::wstring problem;
    if (sid != kSystem && sid != kAdministrators && sid != step.self && sid != step.serviceSid)
        problem = path + L" belongs to " + setup::AccountText(owner);
    ::LocalFree(descriptor);
    return problem;
}

// The list of the folder itself (protected) or, with `inherited`, what its contents get from it.
std::wstring Sddl(const Step& step, bool inherited, bool folder) {
    const std::wstring flags = !inherited ? L"OICI" : folder ? L"OICIID" : L"ID";
    std::wstring sddl = std::wstring(L"O:BAD:") + (inherited ? L"AI" : L"PAI");
    sddl += L"(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
    sddl += L"(A;" + flags + L";" + kModifyRights + L";;;" + step.serviceSid + L")";
    return sddl;
}

// A descriptor built from text, freed with the object.
class Descriptor {
  public:
    explicit Descriptor(const std::wstring& sddl) {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &descriptor_, nullptr)) {
            descriptor_ = nullptr;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ != nullptr)
            ::LocalFree(descriptor_);
    }
    PSECURITY_DESCRIPTOR get() const { return descriptor_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

bool Apply(Step& step, HANDLE handle, const std::wstring& path, bool top, bool folder) {
    Descriptor descriptor(Sddl(step, !top, folder));
    if (descriptor.get() == nullptr) {
        step.problem = L"the access list cannot be built (" + SystemError(::GetLastError()) + L")";
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted);
    ::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
    // The owner first: taking ownership is what the privilege allows on an item whose list
    // leaves SYSTEM out, and the new owner may then change the list.
    const SECURITY_INFORMATION list =
        DACL_SECURITY_INFORMATION |
        (top ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                                 nullptr, nullptr);
    if (rc == ERROR_SUCCESS)
        rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT, list, nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
        step.problem =
            path + L": its owner and access list cannot be set (" + SystemError(rc) + L")";
        return false;
    }
    return true;
}

// The owner and access list of the open item as the system reports them, in text form.
std::wstring Reported(HANDLE handle) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return L"nothing readable";
    }
    wchar_t* text = nullptr;
    std::wstring result = L"nothing readable";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what,
                                                               &text, nullptr)) {
        result = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return result;
}

ACCESS_MASK Access(const Step& step, bool folder) {
    return READ_CONTROL | FILE_READ_ATTRIBUTES | (step.change ? WRITE_DAC | WRITE_OWNER : 0) |
           (folder ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : 0);
}

// The names in the open folder, as the listing gives them.
bool List(Step& step, HANDLE folder, const std::wstring& path, std::vector<std::wstring>* names,
          std::vector<bool>* folders) {
    alignas(8) static thread_local char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND)
                return true;
            step.problem = path + L": cannot be listed (" + SystemError(error) + L")";
            return false;
        }
        kind = FileIdBothDirectoryInfo;
        for (size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                names->push_back(std::move(name));
                folders->push_back((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
}

// Every item below the open `folder` (which the system names `path`), depth first, folders
// before their contents, each opened below its folder, checked and held in `items`.
bool Walk(Step& step, HANDLE folder, const std::wstring& path, std::vector<Item>* items) {
    std::vector<std::wstring> names;
    std::vector<bool> folders;
    if (!List(step, folder, path, &names, &folders))
        return false;
    for (size_t i = 0; i < names.size(); ++i) {
        Item item{{}, path + L"\\" + names[i], folders[i]};
        const NTSTATUS status = OpenBelow(
            folder, names[i], Access(step, item.folder), FILE_OPEN,
            item.folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, nullptr, &item.handle);
        if (status == kNameNotFound)
            continue;  // gone since the listing: nothing to take
        if (!NT_SUCCESS(status)) {
            step.problem = item.path + L": cannot be opened (" +
                           SystemError(::RtlNtStatusToDosError(status)) + L")";
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(item.handle.get(), &info)) {
            step.problem = item.path + L": cannot be read (" + SystemError(::GetLastError()) + L")";
            return false;
        }
        step.problem = NotItself(item.handle.get(), item.path, item.path, item.folder, info);
        if (step.problem.empty())
            step.problem = OwnerProblem(step, item.handle.get(), item.path);
        if (!step.problem.empty())
            return false;
        // Copies: the walk below adds to `items`, which may move what it holds.
        const bool folder = item.folder;
        const HANDLE opened = item.handle.get();
        const std::wstring itemPath = item.path;
        items->push_back(std::move(item));
        if (folder && !Walk(step, opened, itemPath, items))
            return false;
    }
    return true;
}

// COMMDIR opened folder by folder from its drive's root, each below the one before; a missing
// folder is made with the data folder's list when `step.change`, else the look ends there
// (`exists` false). A link anywhere on the way is refused.
bool OpenDataFolder(Step& step, const std::wstring& drive, const std::vector<std::wstring>& parts,
                    std::vector<Handle>* parents, Handle* folder, std::wstring* folderPath,
                    bool* exists, bool* made) {
    Handle current(::CreateFileW(
        (L"\\\\?\\" + drive + L"\\").c_str(),
        READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!current) {
        step.problem = drive + L"\\ cannot be opened (" + SystemError(::GetLastError()) + L")";
        return false;
    }
    std::wstring path = WithoutTrailingSeparators(FinalPath(current.get()));
    *exists = true;
    *made = false;
    Descriptor own(Sddl(step, false, true));
    for (const std::wstring& part : parts) {
        const std::wstring next = path + L"\\" + part;
        Handle child;
        bool created = false;
        NTSTATUS status = OpenBelow(current.get(), part, Access(step, true), FILE_OPEN,
                                    FILE_DIRECTORY_FILE, nullptr, &child);
        if (status == kNameNotFound && !step.change) {
            *exists = false;
            return true;
        }
        if (status == kNameNotFound) {
            if (own.get() == nullptr) {
                step.problem = L"the access list cannot be built";
                return false;
            }
            status = OpenBelow(current.get(), part, Access(step, true), FILE_CREATE,
                               FILE_DIRECTORY_FILE, own.get(), &child);
            created = true;
        }
        if (status == kNotAFolder) {
            step.problem = next + L" is a file, not a folder";
            return false;
        }
        if (!NT_SUCCESS(status)) {
            step.problem = next + (created ? L": cannot be created (" : L": cannot be opened (") +
                           SystemError(::RtlNtStatusToDosError(status)) + L")";
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(child.get(), &info)) {
            step.problem = next + L": cannot be read (" + SystemError(::GetLastError()) + L")";
            return false;
        }
        step.problem = NotItself(child.get(), next, next, true, info);
        if (!step.problem.empty())
            return false;
        // Set once more: a creator's owner may be taken from its token rather than the list.
        if (created && !Apply(step, child.get(), next, true, true))
            return false;
        *made = created;
        // Held to the end, so that no folder on the way can be renamed or replaced meanwhile.
        parents->push_back(std::move(current));
        current = std::move(child);
        path = next;
    }
    *folder = std::move(current);
    *folderPath = path;
    return true;
}

// With `step.change` false only looks: would the folder be taken?
bool Take(Step& step, const std::wstring& drive, const std::vector<std::wstring>& parts,
          Handle* top, std::wstring* topPath) {
    bool exists = false;
    bool made = false;
    std::vector<Handle> parents;
    if (!OpenDataFolder(step, drive, parts, &parents, top, topPath, &exists, &made))
        return false;
    if (!exists)
        return true;
    if (IsVolumeRoot(*topPath)) {
        step.problem = L"it names a drive's root or a volume's mount point (the system names it " +
                       *topPath + L"), not a folder below a drive's root";
        return false;
    }
    if (made)
        return true;
    // Checked before anything changes, so that a refusal leaves the folder as it was; checked
    // again once the folder is closed to strangers, for what was added in between.
    std::vector<Item> items;
    step.problem = OwnerProblem(step, top->get(), *topPath);
    if (!step.problem.empty() || !Walk(step, top->get(), *topPath, &items))
        return false;
    if (!step.change)
        return true;
    items.clear();
    if (!Apply(step, top->get(), *topPath, true, true) ||
        !Walk(step, top->get(), *topPath, &items)) {
        return false;
    }
    for (const Item& item : items) {
        if (!Apply(step, item.handle.get(), item.path, false, item.folder))
            return false;
    }
    // A subfolder's own entries let others in until it was reset: once more, for what they
    // may have added meanwhile.
    items.clear();
    return Walk(step, top->get(), *topPath, &items);
}

// The privileges that let SYSTEM read, take ownership of and reset an item whose list leaves it
// out; without them such an item fails the step with its name.
void EnableOwnershipPrivileges() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
        return;
    for (const wchar_t* privilege :
         {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege", L"SeBackupPrivilege"}) {
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (::LookupPrivilegeValueW(nullptr, privilege, &wanted.Privileges[0].Luid))
            ::AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
    }
    ::CloseHandle(token);
}

// Why `folder` cannot be written in the system's ANSI code page, or empty: the gateway reads its
// parameter file in that code page, so it could never name such a folder.
std::wstring CodePageProblem(const std::wstring& folder) {
    const UINT codePage = ::GetACP();
    if (codePage == CP_UTF8)
        return {};
    BOOL lost = FALSE;
    const int size = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, folder.c_str(), -1,
                                           nullptr, 0, nullptr, &lost);
    if (size > 0 && !lost)
        return {};
    return L"its name holds characters the system's code page (ANSI code page " +
           std::to_wstring(codePage) +
           L") cannot write, and the gateway reads its parameter file in that code page, so it "
           L"could never name this folder; choose a name written in that code page";
}

// The folders of `folder` below its drive ("D:"), with "." and ".." resolved as the system
// resolves them; empty `problem` when the text names a folder as it stands.
std::vector<std::wstring> Parts(const std::wstring& folder, std::wstring* drive,
                                std::wstring* problem) {
    std::vector<std::wstring> parts;
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (folder.size() < 2 || !std::iswalpha(folder[0]) || folder[1] != L':' ||
        (folder.size() > 2 && !separator(folder[2]))) {
        *problem = L"it is not a folder below a drive's root";
        return parts;
    }
    *drive = folder.substr(0, 2);
    size_t start = 2;
    while (start < folder.size()) {
        size_t end = start;
        while (end < folder.size() && !separator(folder[end]))
            ++end;
        const std::wstring part = folder.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == L".")
            continue;
        if (part == L"..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        // The system drops them from a name it resolves, so every later step would find
        // another folder than this one.
        if (part.back() == L'.' || part.back() == L' ') {
            *problem = L"\"" + part +
                       L"\" ends with a dot or a blank, which Windows drops from a name, so it "
                       L"would be taken for another folder";
            return parts;
        }
        parts.push_back(part);
    }
    return parts;
}

constexpr const wchar_t kParameterFile[] = L"MIRLAN.INI";

// What the deferred steps and the administrator need to know once the folder passed the check:
// whether the example parameter file will be new (VARNEK_PARAMFILE_NEW: FitParameterFile then
// fits it to this folder), and what a folder other than D:\COMM means for the maintenance run.
void NoteForLaterSteps(MSIHANDLE install, const Handle& top, const std::wstring& drive,
                       const std::vector<std::wstring>& parts) {
    Handle existing;
    if (!top || OpenBelow(top.get(), kParameterFile, FILE_READ_ATTRIBUTES, FILE_OPEN,
                          FILE_NON_DIRECTORY_FILE, nullptr, &existing) == kNameNotFound) {
        ::MsiSetPropertyW(install, L"VARNEK_PARAMFILE_NEW", L"1");
    }
    std::wstring resolved = drive;
    for (const std::wstring& part : parts)
        resolved += L"\\" + part;
    if (!SameName(resolved, L"D:\\COMM")) {
        Say(install, INSTALLMESSAGE_INFO,
            L"VARNEK: COMMDIR is " + resolved +
                L", not D:\\COMM: the maintenance run marks the terminals it served in the fixed "
                L"file D:\\COMM\\TERMINAL.DAT, so unless that file exists and is the terminal "
                L"file the gateway is given, the marks fail (given up after five tries) and every "
                L"terminal gets its files again after each start of the gateway");
    }
}

// `given`: COMMDIR as the installation was given it, before the installer resolved it.
UINT Run(MSIHANDLE install, const std::wstring& folder, const std::wstring& account, bool change,
         const std::wstring& given = {}) {
    Step step{setup::AccountSid(account), setup::UserSid(), change, {}};
    if (change)
        EnableOwnershipPrivileges();
    std::wstring drive;
    // The installer drops what Windows drops from a name when it resolves the folder: the text
    // as given is what the administrator meant, and it must name the same folder.
    if (!given.empty() && given != folder) {
        Parts(given, &drive, &step.problem);
        if (!step.problem.empty()) {
            Say(install, INSTALLMESSAGE_ERROR,
                L"VARNEK cannot take the data folder " + given + L" for the administrators: " +
                    L"COMMDIR \"" + given + L"\": " + step.problem +
                    L". Nothing was changed. Give COMMDIR as the system names the folder.");
            return ERROR_INSTALL_FAILURE;
        }
    }
    const std::vector<std::wstring> parts = Parts(folder, &drive, &step.problem);
    Handle top;
    std::wstring topPath;
    if (step.problem.empty())
        step.problem = CodePageProblem(folder);
    if (!step.problem.empty()) {
        step.problem = L"COMMDIR \"" + folder + L"\": " + step.problem;
    } else if (step.serviceSid.empty()) {
        step.problem = L"the service account \"" + account + L"\" is not known on this host";
    } else if (Take(step, drive, parts, &top, &topPath)) {
        if (!change) {
            NoteForLaterSteps(install, top, drive, parts);
        } else {
            Say(install, INSTALLMESSAGE_INFO,
                L"VARNEK: the data folder " + folder +
                    L" and everything in it now belong to the Administrators; SYSTEM and the "
                    L"Administrators full control, " +
                    account + L" modify: set " + Sddl(step, false, true) +
                    L", the system reports " + Reported(top.get()));
        }
        return ERROR_SUCCESS;
    }
    Say(install, INSTALLMESSAGE_ERROR,
        L"VARNEK cannot take the data folder " + folder + L" for the administrators: " +
            step.problem + L". " +
            (change ? L"The installation is rolled back" : L"Nothing was changed") +
            L". Look at what is in the folder; once it is yours, make it the Administrators' "
            L"(docs\\operators-guide.md, \"Access lists\") or give another COMMDIR.");
    return ERROR_INSTALL_FAILURE;
}

}  // namespace

// Immediate, before anything changes (an upgrade's removal of the older version included):
// refuses a folder that the deferred step would refuse, so that a refusal leaves everything as
// it was.
extern "C" __declspec(dllexport) UINT __stdcall CheckDataFolder(MSIHANDLE install) {
    return Run(install, setup::Property(install, L"COMMDIR"),
               setup::Property(install, L"SERVICEACCOUNT"), false,
               setup::Property(install, L"COMMDIR_GIVEN"));
}

// Deferred, as SYSTEM, with CustomActionData "COMMDIR|SERVICEACCOUNT": takes the folder.
extern "C" __declspec(dllexport) UINT __stdcall TakeDataFolder(MSIHANDLE install) {
    const std::vector<std::wstring> data =
        setup::Fields(setup::Property(install, L"CustomActionData"));
    return Run(install, data[0], data.size() > 1 ? data[1] : std::wstring(), true);
}

namespace {

// The example's paths as the package lays it out, and where this installation put them.
std::string Fitted(const std::string& text, const std::string& folder,
                   const std::string& programs) {
    const std::string data = "D:\\COMM\\";
    const std::string home = "C:\\VARNEK\\";
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        // A path at the start of a line (the header's layout) or as a setting's value; the
        // comments that name the gateway's own fixed paths stay as they are.
        size_t at = line.find_first_not_of(' ');
        const size_t equals = line.find('=');
        if (at != std::string::npos && equals != std::string::npos &&
            line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789 ", at) == equals) {
            at = line.find_first_not_of(' ', equals + 1);
        }
        if (at != std::string::npos && line.compare(at, data.size(), data) == 0)
            line.replace(at, data.size(), folder);
        else if (at != std::string::npos && line.compare(at, home.size(), home) == 0)
            line.replace(at, home.size(), programs);
        out += line;
    }
    return out;
}

std::string InCodePage(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(),
                              size, nullptr, nullptr);
    }
    return bytes;
}

// Fits the example parameter file this installation put into COMMDIR; empty, or why not.
std::wstring Fit(const std::wstring& folder, const std::wstring& programs,
                 const std::wstring& account) {
    Step step{setup::AccountSid(account), setup::UserSid(), false, {}};
    EnableOwnershipPrivileges();
    std::wstring drive;
    const std::vector<std::wstring> parts = Parts(folder, &drive, &step.problem);
    if (!step.problem.empty())
        return step.problem;
    std::vector<Handle> parents;
    Handle top;
    std::wstring topPath;
    bool exists = false;
    bool made = false;
    if (!OpenDataFolder(step, drive, parts, &parents, &top, &topPath, &exists, &made))
        return step.problem;
    if (!exists)
        return folder + L" is not there";
    const std::wstring path = topPath + L"\\" + kParameterFile;
    Handle file;
    const NTSTATUS status =
        OpenBelow(top.get(), kParameterFile, FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_OPEN,
                  FILE_NON_DIRECTORY_FILE, nullptr, &file);
    if (!NT_SUCCESS(status))
        return path + L": cannot be opened (" + SystemError(::RtlNtStatusToDosError(status)) + L")";
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info))
        return path + L": cannot be read (" + SystemError(::GetLastError()) + L")";
    std::wstring problem = NotItself(file.get(), path, path, false, info);
    if (!problem.empty())
        return problem;
    // Only what the installation itself wrote (as SYSTEM, or as the one account Wine runs all
    // as): never a file of the service's account, which could have put anything there.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return path + L": its owner cannot be read";
    }
    const std::wstring sid = setup::SidText(owner);
    ::LocalFree(descriptor);
    if (sid != kSystem && sid != kAdministrators && sid != step.self)
        return path + L" belongs to " + sid + L", not to the installation";
    constexpr DWORD kBound = 1 << 20;
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kBound)
        return path + L" is larger than the example";
    std::string text(info.nFileSizeLow, '\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data(), info.nFileSizeLow, &got, nullptr) ||
        got != info.nFileSizeLow) {
        return path + L": cannot be read (" + SystemError(::GetLastError()) + L")";
    }
    std::wstring programsFolder = programs;
    if (!programsFolder.empty() && programsFolder.back() != L'\\')
        programsFolder += L'\\';
    std::wstring dataFolder = topPath + L"\\";
    const std::string fitted = Fitted(text, InCodePage(dataFolder), InCodePage(programsFolder));
    LARGE_INTEGER zero{};
    DWORD written = 0;
    if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) ||
        !::WriteFile(file.get(), fitted.data(), static_cast<DWORD>(fitted.size()), &written,
                     nullptr) ||
        written != fitted.size() || !::SetEndOfFile(file.get())) {
        return path + L": cannot be written (" + SystemError(::GetLastError()) + L")";
    }
    return {};
}

}  // namespace

// Deferred, as SYSTEM, after the files are installed, when the example parameter file was not
// there before (VARNEK_PARAMFILE_NEW), with CustomActionData "COMMDIR|INSTALLDIR|SERVICEACCOUNT":
// the example's log, journals and terminal file are put into COMMDIR and its header names the
// programs' folder. Not fatal: the file is the administrator's to edit anyway.
extern "C" __declspec(dllexport) UINT __stdcall FitParameterFile(MSIHANDLE install) {
    const std::vector<std::wstring> data =
        setup::Fields(setup::Property(install, L"CustomActionData"));
    if (data.size() != 3) {
        Say(install, INSTALLMESSAGE_INFO, L"VARNEK: the parameter file step got no folder");
        return ERROR_SUCCESS;
    }
    const std::wstring problem = Fit(data[0], data[1], data[2]);
    Say(install, INSTALLMESSAGE_INFO,
        problem.empty()
            ? L"VARNEK: the example parameter file names " + data[0] +
                  L" for the log, the journals and the terminal file"
            : L"VARNEK: the example parameter file is left as the package has it: " + problem);
    return ERROR_SUCCESS;
}
