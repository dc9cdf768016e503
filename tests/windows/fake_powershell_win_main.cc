// The project's fake PowerShell, cross-built as powershell.exe. The session protocol counts
// CR LF line ends, so the standard streams must carry bytes as they are, not text-mode
// translations of them. As Windows PowerShell does with piped streams, it reads its input in
// the console's input code page and writes in the console's output code page (the OEM page
// where it has no console) until told to write UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

UINT CodePageOr(UINT console_page) { return console_page != 0 ? console_page : ::GetOEMCP(); }

// The output page is fixed at the first write, as the shell's writer is; only the session's
// opening line changes it.
UINT output_page = 0;

std::string Recode(const std::string& bytes, UINT from, UINT to) {
  if (bytes.empty() || from == to) return bytes;
  int n = ::MultiByteToWideChar(from, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(n, L'\0');
  ::MultiByteToWideChar(from, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  int m = ::WideCharToMultiByte(to, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(m, '\0');
  ::WideCharToMultiByte(to, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

std::string FromConsole(std::string bytes) { return Recode(bytes, CodePageOr(::GetConsoleCP()), CP_UTF8); }

std::string ToConsole(std::string text) {
  if (output_page == 0) output_page = CodePageOr(::GetConsoleOutputCP());
  return Recode(text, CP_UTF8, output_page);
}

// What [Console]::OutputEncoding = UTF-8 does: the console's output page too, and nothing
// when that fails (no console), as the opening line swallows the error.
void UseUtf8Output() {
  if (::SetConsoleOutputCP(CP_UTF8)) output_page = CP_UTF8;
}

}  // namespace

#define ORVAK_FAKE_POWERSHELL_CODE_PAGES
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
