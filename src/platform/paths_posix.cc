/*
 * Maps Windows-style paths under the simulated machine root taken from ORVAK_SIM_ROOT, or under
 * "/" when that variable is unset or empty. A drive letter becomes an upper-case directory. Each
 * element is appended on its own, so "." and ".." are dropped rather than followed.
 */
#include "platform/paths.h"
#include "platform/sim_machine.h"

#include <unistd.h>

#include <cstdlib>

namespace orvak::platform {
namespace {

// The simulated machine's root; the host's root when none is set.
std::filesystem::path SimRoot() {
  const char* root = std::getenv("ORVAK_SIM_ROOT");
  if (root == nullptr || *root == '\0') return "/";
  return root;
}

}  // namespace

std::filesystem::path MapPath(std::string_view windows_path) { return MapPathUnder(SimRoot(), windows_path); }

std::filesystem::path MapPathUnder(const std::filesystem::path& root, std::string_view windows_path) {
  std::string p(windows_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::filesystem::path out = root;
  size_t rest = 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    // "c:/x" and "C:/x" both land in the directory "C" under the root.
    out /= std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
    rest = 2;
  }
  // Element by element, so that ".." cannot climb out of the machine root.
  size_t pos = rest;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    std::string part = p.substr(pos, next - pos);
    // Dot elements are dropped, not resolved: under root /sim, "C:\\a\\..\\b" maps to /sim/C/a/b.
    if (!part.empty() && part != "." && part != "..") out /= part;
    pos = next + 1;
  }
  // Appending an empty element keeps a trailing separator in the result.
  if (!p.empty() && p.back() == '/') out /= "";
  return out;
}

std::filesystem::path MachineDir() { return SimRoot() / "machine"; }

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  // The path is read from the /proc/self/exe link, so it needs a mounted procfs.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("cannot determine the running executable: " + ec.message());
  return p;
}

}  // namespace orvak::platform
