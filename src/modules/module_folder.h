#pragma once

// Folders of managed programs that the modules run from or leave behind (C:\QEXData,
// C:\orvakutils, C:\opt\td-agent). Made under C:\ by a vendor's installer, they may inherit
// "users may modify" from the drive's root; SYSTEM must not run what a user could change there.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvak::modules {

// Gives `windows_folder` the data folder's protection (platform/protected_folder.h): only
// SYSTEM and Administrators can change it, and what another account owns inside is removed.
// A folder that another account owns, or whose parent below the drive's root another account
// owns, is refused and left alone. Returns the lines to log; the error reads "<folder> cannot
// be made safe to run from: ...".
Result<std::vector<std::string>> SecureModuleFolder(std::string_view windows_folder);

}  // namespace orvak::modules
