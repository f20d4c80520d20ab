// Windows tests only: a named object planted by the system's own call with the owner of the
// test's choice, as another account would leave it for the gateway or varnekctl to find; and
// what the Event Viewer would make of the gateway's entries.
// (No windows.h here: the gateway's own header declares WinMain its own way.)
#pragma once

#include <string>

namespace testsupport {

// An account of nobody the gateway trusts: a user of another domain.
inline constexpr const char kForeignSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

// A mutex, or a manual-reset event in signalled state, named `name`, owned by `ownerSid` (empty:
// the system's default owner) and open to everyone: a system handle, held by the caller until
// ClosePlanted. Null when the system refuses that owner (Windows itself asks for the restore
// privilege; Wine does not).
void* PlantObject(bool mutex, const std::string& name, const std::string& ownerSid);

// The planted object is signalled: an event set, a mutex owned by nobody (the look takes the
// mutex and gives it back).
bool PlantedSignalled(void* object);

void ClosePlanted(void* object);

// The text the Event Viewer shows for an entry of event id `id` with the one string `text`,
// from the message table of the program `module` (its message file); empty when it has none.
std::string EventMessage(const std::string& module, unsigned long id, const std::string& text);

}  // namespace testsupport
