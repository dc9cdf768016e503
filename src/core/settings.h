#pragma once

#include <string>

namespace orvak::core {

// The values fixed when the program is built. The program uses the build's values;
// in-process tests put their own (servers on ephemeral ports) in place before they run.
struct Settings {
  std::string version;
  std::string environment;  // "LOCAL" turns error tracking off
  std::string dsn;
  std::string api_base_url;
  std::string update_base_url;
  // The signer new builds must carry where the running image is unsigned; empty: none.
  std::string update_publisher;
  std::string repository_base_url;
  std::string repository_short_name;
  std::string toolchain_name;
  std::string toolchain_version;
};

Settings BuildSettings();

// The process's settings: the build's unless replaced. Replace them only before other
// threads exist.
const Settings& GetSettings();
void SetSettings(Settings settings);

}  // namespace orvak::core
