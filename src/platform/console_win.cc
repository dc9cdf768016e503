/*
 * Needs a visible console window and a standard input that GetConsoleMode accepts as a console; a
 * redirected input fails that check.
 */
#include "platform/console.h"

#include <windows.h>

namespace orvak::platform {

bool ConsoleHasPerson() {
  DWORD mode = 0;
  HWND window = ::GetConsoleWindow();
  return window != nullptr && ::IsWindowVisible(window) && ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode);
}

}  // namespace orvak::platform
