#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "modules/submodule.h"

namespace orvak::modules {

namespace tarnivex_agent {

inline constexpr char kUpdateParent[] = "C:/opt/td-agent/";

// Brings the live td-agent configuration up to `conf` and reloads the service when it
// changed. A configuration that could not be written whole is never loaded.
MaybeError UpdateTdAgent(const std::string& conf, const std::string& id);

struct UpdateNeed {
  bool needed = false;
  MaybeError error;
};
// Whether `new_file` (a host path) differs from the live configuration by MD5.
UpdateNeed requireUpdate(const std::filesystem::path& new_file, const std::string& id);

}  // namespace tarnivex_agent

// Keeps one of the two log shippers (td-agent or the endpoint component) in line with the
// backend's configuration, and removes both when disabled.
// Codes: 0 done, 1 service manager or td-agent failure, 4 no Pelagora identifier,
// 5 configuration fetch, 6 configuration decoding, 7 component configuration, 8 component
// update, 9 component installation, 10 component removal, 11 component start.
class TarnivexAgentModule : public Submodule {
 public:
  static constexpr const char kName[] = "tarnivex-agent";

  ModuleResult ModuleInit(SubmoduleConfig config) override;
  std::string ModuleName() const override { return kName; }
  ModuleResult ModuleUninstall(SubmoduleConfig config) override;
};

}  // namespace orvak::modules
