#pragma once

// Shared by the Win32 side of this folder only.

#include <windows.h>

namespace orvak::platform {

// Whether a failure's code is one that another program holding the file open causes:
// a sharing violation, an access denial (a file open without delete sharing, or being
// deleted) or a lock violation.
bool IsBusyError(DWORD code);

}  // namespace orvak::platform
