#pragma once

// The system's temporary directory and uniquely named new directories.
//
// POSIX stand-in: the temporary directory is "C:\Windows\Temp" unless the machine's
// environment file $ORVAK_SIM_ROOT/machine/environment.json names another,
// {"TEMP": "C:\\Users\\Jo Doe\\AppData\\Local\\Temp"}, as a user's TEMP variable would; it is
// created when missing, since Windows always has it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::platform {

// The system's temporary directory as a Windows path text, without a trailing separator.
std::string TempDirectory();

// Creates a new directory inside `parent` (a Windows path) whose name is `prefix` followed by
// a random decimal number, never an existing entry, and returns its Windows path (joined
// with the parent's own separator).
Result<std::string> MakeUniqueDirectory(std::string_view parent, std::string_view prefix);

// Creates exactly this directory (a Windows path); an error when anything exists there or
// the parent is missing.
MaybeError CreateDirectoryExclusive(std::string_view windows_path);

}  // namespace orvak::platform
