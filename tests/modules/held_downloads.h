#pragma once

// Where the installer modules keep what they download: fresh names in a private folder.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "modules/installer_fetch.h"
#include "platform/signature.h"
#include "tests/support/sim_machine.h"

namespace orvak::modules {

// A regular expression for a held download named `prefix`, sixteen hexadecimal digits and
// `suffix` (both given as regular expressions) in the downloads folder, as a Windows path.
inline std::string HeldDownloadPattern(const std::string& prefix, const std::string& suffix) {
  return R"(C:\\ProgramData\\OrvakAgent\\downloads\\)" + prefix + "[0-9a-f]{16}" + suffix;
}

// Nothing downloaded is left in the downloads folder (or there is none).
inline bool NoDownloadLeft(const testing::SimMachine& machine) {
  std::error_code ec;
  return std::filesystem::is_empty(machine.Path(kDownloadsFolder), ec) || ec;
}

// Another account's file outside the machine, and a link to it planted at `name` (a Windows
// path): whatever the module does at that name must never reach the file.
class PlantedLink {
 public:
  static constexpr std::string_view kOutsideText = "someone else's";

  PlantedLink(const testing::SimMachine& machine, const std::string& name)
      : outside_(machine.root() / "outside-file") {
    std::ofstream(outside_) << kOutsideText;
    const auto planted = machine.Path(name);
    std::filesystem::create_directories(planted.parent_path());
    std::filesystem::create_symlink(outside_, planted);
  }
  std::string OutsideText() const {
    std::ifstream read(outside_);
    return std::string(std::istreambuf_iterator<char>(read), {});
  }

 private:
  std::filesystem::path outside_;
};

// While it lives, the machine's signature check of a download is followed by another
// account's attempt on the checked file: it is replaced by another file under the same name,
// or (`in_place`) its first bytes are rewritten.
class SwapAfterCheck {
 public:
  explicit SwapAfterCheck(const testing::SimMachine& machine, bool in_place = false)
      : script_(machine.root() / "swapping-verifier") {
    const std::string swap = in_place ? "printf 'MZ swapped' | dd of=\"$f\" conv=notrunc 2>/dev/null\n"
                                      : "printf 'MZ swapped' > \"$f.x\" && mv \"$f.x\" \"$f\"\n";
    std::ofstream(script_) << "#!/bin/sh\n"
                              "for v in /usr/bin/osslsigncode /usr/local/bin/osslsigncode; do [ -x \"$v\" ] && break; done\n"
                              "\"$v\" \"$@\"; rc=$?\n"
                              "for f; do :; done\n"
                              "case \"$f\" in */downloads/*) "
                           << swap << ";; esac\nexit $rc\n";
    ::chmod(script_.c_str(), 0755);
    previous_ = platform::SetSignatureVerifierForTesting(script_);
  }
  ~SwapAfterCheck() { platform::SetSignatureVerifierForTesting(previous_); }
  SwapAfterCheck(const SwapAfterCheck&) = delete;
  SwapAfterCheck& operator=(const SwapAfterCheck&) = delete;

 private:
  std::filesystem::path script_, previous_;
};

}  // namespace orvak::modules
