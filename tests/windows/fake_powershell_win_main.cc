// The project's fake PowerShell, cross-built as powershell.exe. The session protocol counts
// CR LF line ends, so the standard streams must carry bytes as they are, not text-mode
// translations of them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#define main FakePowerShellMain
#include "tests/support/fake_powershell_main.cc"
#undef main

namespace orvak::platform {
// There is no simulated machine under Wine: the state that the handlers keep (services,
// products) lives in a "machine" folder beside this program.
std::filesystem::path MachineDir() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / "machine";
}
}  // namespace orvak::platform

int main(int argc, char** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return FakePowerShellMain(argc, argv);
}
