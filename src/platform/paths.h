#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::platform {

// The host path of a Windows path such as "C:/ProgramData/OrvakAgent/.machine_state" or
// "C:\\Program Files\\OrvakAgent". Every file the program touches goes through here.
std::filesystem::path MapPath(std::string_view windows_path);

// The running executable, as the operating system reports it.
Result<std::filesystem::path> ExecutablePath();

}  // namespace orvak::platform
