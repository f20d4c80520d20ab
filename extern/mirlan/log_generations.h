// The service log's rotated generations, the same for every backend: their names and the order
// of the renames that shift them. Pure C++ without a system call; the portable log.cpp
// (RotateLocked) makes the renames, each through the backend's os::Rename.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mirlan::log {

// Rotated generations kept beside the log: "<log>.1" (the newest) to "<log>.5". Why five:
// docs/mirlan.md, Decisions.
inline constexpr int kGenerations = 5;

// "<log>.<generation>", generation 1 … kGenerations.
std::string GenerationName(const std::string& log, int generation);

// The renames that turn the log into generation 1, in the order to be made: the oldest kept
// generation is replaced first ("<log>.4" -> "<log>.5"), the log itself last ("<log>" ->
// "<log>.1"). A rename whose source is missing fails and the shift goes on with the next: it
// has a gap less to close; only a failed rename of the log itself ends it.
std::vector<std::pair<std::string, std::string>> RotationRenames(const std::string& log);

}  // namespace mirlan::log
