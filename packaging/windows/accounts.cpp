// The accounts the installer's steps name (packaging/windows/actions.h), in wide calls: the
// installer's own platform file, so that it needs nothing of the gateway's kernel layer.
#include "packaging/windows/actions.h"
// Need windows.h before them.
#include <sddl.h>
#include <wincrypt.h>

namespace setup {
namespace {

// A service's virtual account "NT SERVICE\<name>": S-1-5-80 and the SHA-1 of the upper-case
// name in UTF-16LE read as five little-endian numbers. Computed rather than looked up, so that
// it is known before the service exists and where the system cannot look it up (Wine).
std::wstring VirtualAccountSid(std::wstring service) {
    if (service.empty())
        return {};
    ::CharUpperBuffW(service.data(), static_cast<DWORD>(service.size()));
    HCRYPTPROV provider = 0;
    if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return {};
    std::wstring text;
    HCRYPTHASH hash = 0;
    unsigned char digest[20] = {};
    DWORD digestSize = sizeof digest;
    if (::CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash)) {
        if (::CryptHashData(hash, reinterpret_cast<const BYTE*>(service.data()),
                            static_cast<DWORD>(service.size() * sizeof(wchar_t)), 0) &&
            ::CryptGetHashParam(hash, HP_HASHVAL, digest, &digestSize, 0) &&
            digestSize == sizeof digest) {
            text = L"S-1-5-80";
            for (int i = 0; i < 5; ++i) {
                unsigned long part = static_cast<unsigned long>(digest[4 * i]) |
                                     static_cast<unsigned long>(digest[4 * i + 1]) << 8 |
                                     static_cast<unsigned long>(digest[4 * i + 2]) << 16 |
                                     static_cast<unsigned long>(digest[4 * i + 3]) << 24;
                text += L"-" + std::to_wstring(part);
            }
        }
        ::CryptDestroyHash(hash);
    }
    ::CryptReleaseContext(provider, 0);
    return text;
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() &&
           ::CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                  static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return L"an unreadable SID";
    std::wstring result(text);
    ::LocalFree(text);
    return result;
}

std::wstring AccountText(PSID sid) {
    wchar_t name[256] = {};
    wchar_t domain[256] = {};
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    const std::wstring sidText = SidText(sid);
    if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return sidText;
    const std::wstring account = domain[0] != L'\0' ? std::wstring(domain) + L"\\" + name : name;
    return account + L" (" + sidText + L")";
}

std::wstring UserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::wstring text;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        text = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    ::CloseHandle(token);
    return text;
}

std::wstring AccountSid(const std::wstring& account) {
    // The service manager's names of the system's own accounts.
    if (account.empty() ||
        ::CompareStringOrdinal(account.c_str(), -1, L"LocalSystem", -1, TRUE) == CSTR_EQUAL) {
        return L"S-1-5-18";
    }
    const std::wstring virtualPrefix = L"NT SERVICE\\";
    if (StartsWithNoCase(account, virtualPrefix))
        return VirtualAccountSid(account.substr(virtualPrefix.size()));
    // ".\name" is an account of this host, which the lookup knows by the host's name.
    std::wstring name = account;
    if (name.rfind(L".\\", 0) == 0) {
        wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD hostSize = MAX_COMPUTERNAME_LENGTH + 1;
        if (::GetComputerNameW(host, &hostSize))
            name = std::wstring(host) + name.substr(1);
    }
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof sid;
    wchar_t domain[256] = {};
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountNameW(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use))
        return {};
    return SidText(sid);
}

}  // namespace setup
