// What the installer's custom steps (varnek-setup.dll) share: telling the installer what they
// did or why they stop it, reading the data they are given, and the accounts they name. Every
// text is wide, as the installer keeps it: a name is never squeezed through a code page.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Need windows.h before them.
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace setup {

// One line into the installation's log; an error is also shown when the installation has a UI.
void Say(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text);

// A property's value ("CustomActionData" in a deferred step), empty when it has none.
std::wstring Property(MSIHANDLE install, const wchar_t* name);

// "a|b|c" as its fields; '|' can be part of no path and no account name.
std::vector<std::wstring> Fields(const std::wstring& data);

// accounts.cpp: the accounts the data folder's list names, in the same forms the gateway's
// service manager setting uses.

// A SID in text form ("S-1-5-18"), or "an unreadable SID".
std::wstring SidText(PSID sid);

// "DOMAIN\name (S-1-...)", or the SID alone when it names no account this host knows.
std::wstring AccountText(PSID sid);

// The calling process's account as a SID in text form, or empty.
std::wstring UserSid();

// The SID in text form of an account as the service manager names it: empty or "LocalSystem"
// (S-1-5-18), "NT SERVICE\<name>" (a service's virtual account, computed from the name, so
// known before the service exists), ".\name", "HOST\name", "DOMAIN\name" (looked up). Empty
// when the account is unknown.
std::wstring AccountSid(const std::wstring& account);

}  // namespace setup
