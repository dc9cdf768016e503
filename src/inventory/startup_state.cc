#include "inventory/startup_state.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace orvak::inventory {

json::Value ToJson(const StartupInfoState& s) {
  json::Value v = json::Value::object();
  v["LastStartupSubmit"] = s.LastStartupSubmit;
  v["Software"] = s.Software;
  v["IP"] = s.IP;
  v["KB"] = s.KB;
  v["Roles"] = s.Roles;
  return v;
}

MaybeError FromJson(const json::Value& o, StartupInfoState& out) {
  if (auto e = json::DecodeField(o, "LastStartupSubmit", out.LastStartupSubmit)) return e;
  if (auto e = json::DecodeField(o, "Software", out.Software)) return e;
  if (auto e = json::DecodeField(o, "IP", out.IP)) return e;
  if (auto e = json::DecodeField(o, "KB", out.KB)) return e;
  if (auto e = json::DecodeField(o, "Roles", out.Roles)) return e;
  return std::nullopt;
}

StartupStateResult LoadStartupState() {
  auto text = platform::ReadFile(platform::MapPath(kStartupStateFile));
  if (!text) return {StartupInfoState{}, text.error()};
  auto state = json::DecodeText<StartupInfoState>(*text);
  if (!state) return {StartupInfoState{}, state.error()};
  return {*state, std::nullopt};
}

MaybeError CommitStartupState(const StartupInfoState& state) {
  return platform::WriteFileAtomic(platform::MapPath(kStartupStateFile), json::EncodeRecord(state));
}

}  // namespace orvak::inventory
