#pragma once

// The program's own folders on a machine that ordinary users share. The program runs as
// SYSTEM; a folder it keeps keys in, writes to and runs from must be one that only SYSTEM
// and Administrators can change or read, and nothing inside may belong to anyone else.
//
// Windows: a protected access list (nothing inherited from the parent) granting full control
// to SYSTEM and Administrators alone, inherited by everything created inside; owner
// Administrators. POSIX stand-in: owned by this process's user, mode 0700, and nothing inside
// readable or writable by group or others.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

// Creates `folder` (a host path; missing parents too) or repairs it as above, then walks
// what it holds without following links: an entry that another account owns, a link, or a
// file with more than one name (a hard link to a file elsewhere) is removed as itself, never
// followed; loose permissions on the rest are tightened. Returns one line per thing found
// wrong and mended, for the log. An error when the folder cannot be made safe; the caller
// must then use nothing in it.
Result<std::vector<std::string>> ProtectFolder(const std::filesystem::path& folder);

// An error naming the owner when the entry at `path` (not followed) belongs to an account
// other than SYSTEM, Administrators or this process's own: a folder someone else made first
// is theirs to change whatever its access list says. None when nothing is there.
MaybeError CheckOwner(const std::filesystem::path& path);

}  // namespace orvak::platform
