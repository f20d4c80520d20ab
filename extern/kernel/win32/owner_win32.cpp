// Who may be trusted with a named object, the access list of the files the layer creates, and
// the Event Log entry of a refusal.
//
// Windows lets any local user create an object under a name before the gateway does, and the
// gateway's create call then hands over that object: its creator could hold "VARNEK_MTX" so
// that no gateway starts, or keep a handle to "StopVarnekEvent" and stop the gateway at will.
// So an object that existed is taken only when its owner is one that could stop the gateway
// anyway: the account it runs under, SYSTEM, the Administrators group (the owner of what an
// elevated administrator creates), or the account the service "VARNEK" is configured to run
// under (its own virtual account by default), so that an administrator's varnekctl and the
// installer's stop step accept the service's objects. The same rule as the Linux backend's
// runtime folder, which must belong to the effective user.
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <cstring>
#include <string>

#include "extern/kernel/win32/kernel_win32.h"

namespace kernel {
namespace win32 {
namespace {

// The owners trusted besides the process's own account: SYSTEM and the Administrators group.
constexpr const char* kTrustedSids[] = {"S-1-5-18", "S-1-5-32-544"};

// The source the installer registers for the gateway under the Application log.
constexpr const char kEventSource[] = "VARNEK";
// The message of the source's table: "%1", the text as given.
constexpr DWORD kEventId = 1;

// Modify for the service's account: read, write, execute and delete, but not the right to
// change the access list or the owner.
constexpr const char kModifyRights[] = "0x1301bf";

// One SID of the calling process's token in text form (TokenUser: its account; TokenOwner: the
// owner its new objects get, the account itself or, elevated, the Administrators; Wine gives
// the account's primary group), or empty.
std::string TokenSid(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::string text;
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size != 0 && ::GetTokenInformation(token, kind, buffer.data(), size, &size)) {
        PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                     : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
        text = SidText(sid);
    }
    ::CloseHandle(token);
    return text;
}

// Built once: the process's account does not change.
const std::string& ProcessSid() {
    static const std::string sid = TokenSid(TokenUser);
    return sid;
}

const std::string& DefaultOwnerSid() {
    static const std::string sid = TokenSid(TokenOwner);
    return sid;
}

// A service's virtual account "NT SERVICE\<name>": S-1-5-80 and the SHA-1 of the upper-case
// name in UTF-16LE read as five little-endian numbers. Computed rather than looked up, so that
// it is known before the service exists and where the system cannot look it up (Wine).
std::string VirtualAccountSid(const std::string& service) {
    std::wstring wide(service.size(), L'\0');
    int length = ::MultiByteToWideChar(CP_ACP, 0, service.data(), static_cast<int>(service.size()),
                                       wide.data(), static_cast<int>(wide.size()));
    if (length <= 0)
        return {};
    wide.resize(static_cast<size_t>(length));
    ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    HCRYPTPROV provider = 0;
    if (!::CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return {};
    std::string text;
    HCRYPTHASH hash = 0;
    unsigned char digest[20] = {};
    DWORD digestSize = sizeof digest;
    if (::CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash)) {
        if (::CryptHashData(hash, reinterpret_cast<const BYTE*>(wide.data()),
                            static_cast<DWORD>(wide.size() * sizeof(wchar_t)), 0) &&
            ::CryptGetHashParam(hash, HP_HASHVAL, digest, &digestSize, 0) &&
            digestSize == sizeof digest) {
            text = "S-1-5-80";
            for (int i = 0; i < 5; ++i) {
                unsigned long part = static_cast<unsigned long>(digest[4 * i]) |
                                     static_cast<unsigned long>(digest[4 * i + 1]) << 8 |
                                     static_cast<unsigned long>(digest[4 * i + 2]) << 16 |
                                     static_cast<unsigned long>(digest[4 * i + 3]) << 24;
                text += "-" + std::to_string(part);
            }
        }
        ::CryptDestroyHash(hash);
    }
    ::CryptReleaseContext(provider, 0);
    return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = std::strlen(prefix);
    return text.size() >= n &&
           ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.data(), static_cast<int>(n),
                            prefix, static_cast<int>(n)) == CSTR_EQUAL;
}

// The account the service "VARNEK" is configured to run under, as a SID, or empty when there
// is no such service or its settings cannot be read. Read once: a process sees one setting.
const std::string& ServiceAccountSid() {
    static const std::string sid = [] {
        SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr)
            return std::string();
        std::string account;
        bool known = false;
        if (SC_HANDLE service = ::OpenServiceA(manager, kEventSource, SERVICE_QUERY_CONFIG)) {
            DWORD size = 0;
            ::QueryServiceConfigA(service, nullptr, 0, &size);
            std::string buffer(size, '\0');
            auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
            if (size != 0 && ::QueryServiceConfigA(service, config, size, &size)) {
                known = true;
                if (config->lpServiceStartName != nullptr)
                    account = config->lpServiceStartName;
            }
            ::CloseServiceHandle(service);
        }
        ::CloseServiceHandle(manager);
        return known ? AccountSid(account) : std::string();
    }();
    return sid;
}

std::string ProcessAccountText() {
    PSID sid = nullptr;
    if (ProcessSid().empty() || !::ConvertStringSidToSidA(ProcessSid().c_str(), &sid))
        return "this account";
    std::string text = AccountText(sid);
    ::LocalFree(sid);
    return text;
}

}  // namespace

std::string SidText(PSID sid) {
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text))
        return "an unreadable SID";
    std::string result(text);
    ::LocalFree(text);
    return result;
}

// "DOMAIN\name (S-1-...)", or the SID alone when it names no account this host knows.
std::string AccountText(PSID sid) {
    char name[256] = {};
    char domain[256] = {};
    DWORD nameSize = sizeof name;
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    std::string sidText = SidText(sid);
    if (!::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return sidText;
    std::string account = domain[0] != '\0' ? std::string(domain) + "\\" + name : name;
    return account + " (" + sidText + ")";
}

std::string UserSid() {
    return ProcessSid();
}

std::string AccountSid(const std::string& account) {
    // The service manager's names of the system's own accounts.
    if (account.empty() || ::lstrcmpiA(account.c_str(), "LocalSystem") == 0)
        return "S-1-5-18";
    if (StartsWithNoCase(account, "NT SERVICE\\"))
        return VirtualAccountSid(account.substr(std::strlen("NT SERVICE\\")));
    // ".\name" is an account of this host, which the lookup knows by the host's name.
    std::string name = account;
    if (name.rfind(".\\", 0) == 0) {
        char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD hostSize = sizeof host;
        if (::GetComputerNameA(host, &hostSize))
            name = std::string(host) + name.substr(1);
    }
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof sid;
    char domain[256] = {};
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    if (!::LookupAccountNameA(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use))
        return {};
    return SidText(sid);
}

std::string OwnerProblem(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &descriptor);
    // An owner that cannot be read is not trusted: the check fails closed.
    if (rc != ERROR_SUCCESS || owner == nullptr) {
        if (descriptor != nullptr)
            ::LocalFree(descriptor);
        return "its owner cannot be read (system error " + std::to_string(rc) + ")";
    }
    // This account's objects carry the account or the owner the account gives its objects.
    std::string ownerSid = SidText(owner);
    bool trusted = (!ProcessSid().empty() && ownerSid == ProcessSid()) ||
                   (!DefaultOwnerSid().empty() && ownerSid == DefaultOwnerSid()) ||
                   (!ServiceAccountSid().empty() && ownerSid == ServiceAccountSid());
    for (const char* sid : kTrustedSids)
        trusted = trusted || ownerSid == sid;
    std::string problem;
    if (!trusted) {
        problem = "owned by " + AccountText(owner) + ", not by " + ProcessAccountText() +
                  ", the service's account, SYSTEM or the Administrators";
    }
    ::LocalFree(descriptor);
    return problem;
}

bool ReportToEventLog(const std::string& text) {
    HANDLE source = ::RegisterEventSourceA(nullptr, kEventSource);
    if (source == nullptr)
        return false;
    const char* strings[] = {text.c_str()};
    bool written =
        ::ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
    return written;
}

SECURITY_ATTRIBUTES* SecurityFromSddl(const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return nullptr;
    }
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
}

SECURITY_ATTRIBUTES* FileSecurity() {
    // Protected: nothing is inherited from the folder or the volume.
    static SECURITY_ATTRIBUTES* attributes =
        ProcessSid().empty() ? nullptr
                             : SecurityFromSddl(std::string("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;") +
                                                kModifyRights + ";;;" + ProcessSid() + ")");
    return attributes;
}

}  // namespace win32

}  // namespace kernel
