#pragma once

namespace orvak::platform {

// Whether a person can see this process's console and type into it: standard input is a
// terminal (POSIX), or a console whose window is visible (Windows; never so under a
// scheduled task running as SYSTEM).
bool ConsoleHasPerson();

}  // namespace orvak::platform
