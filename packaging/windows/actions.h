// What the installer's custom steps (varnek-setup.dll) share: telling the installer what they
// did or why they stop it, and reading the data they are given.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Need windows.h before them.
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace setup {

// One line into the installation's log; an error is also shown when the installation has a UI.
void Say(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text);

// A property's value ("CustomActionData" in a deferred step), empty when it has none.
std::string Property(MSIHANDLE install, const char* name);

// "a|b|c" as its fields; '|' can be part of no path and no account name.
std::vector<std::string> Fields(const std::string& data);

}  // namespace setup
