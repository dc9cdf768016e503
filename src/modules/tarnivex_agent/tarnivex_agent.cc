/*
 * Runs the log-shipping module. ModuleInit fetches the backend document, decodes one configuration
 * and passes it to either the endpoint component path (ApplyVondo) or the td-agent path
 * (ApplyTdAgent). The td-agent path writes a temporary copy of the configuration in a unique
 * directory under kUpdateParent, compares it with the live one by MD5 in requireUpdate, and only
 * on a difference moves it in and reloads through TestAndReload. Each step's failure maps to its
 * own ModuleResult code.
 */
#include "modules/tarnivex_agent/tarnivex_agent.h"

#include <filesystem>
#include <stdexcept>

#include "backend/agent_conf.h"
#include "base/base64.h"
#include "base/zlib_text.h"
#include "core/certificate.h"
#include "core/file_digest.h"
#include "modules/tarnivex_agent/log.h"
#include "modules/tarnivex_agent/td_agent.h"
#include "modules/tarnivex_agent/vondo.h"
#include "platform/directories.h"
#include "platform/file_streams.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"

namespace orvak::modules {
namespace tarnivex_agent {
namespace {

namespace fs = std::filesystem;

// Removes the update's temporary directory whichever way the update ends.
struct TempDirCleanup {
  fs::path path;
  std::string id;
  // Runs at scope exit of UpdateTdAgent, including early returns; a failed removal is only logged,
  // never returned.
  ~TempDirCleanup() {
    if (auto err = platform::RemoveTree(path)) Log(2, "cannot delete update temp path: " + err->text(), id, false);
  }
};

}  // namespace

UpdateNeed requireUpdate(const fs::path& new_file, const std::string& id) {
  // A live file that cannot be hashed aborts the update with an error, since there is nothing to
  // compare against.
  auto live = core::HashFileMD5(platform::MapPath(kTdAgentLiveConfig));
  if (!live) {
    Log(2, "Cannot create checksum of old config file", id, false);
    return {false, live.error()};
  }
  auto fresh = core::HashFileMD5(new_file);
  std::string fresh_digest;
  if (fresh) {
    fresh_digest = *fresh;
  } else {
    Log(2,
        "cannot create checksum of new td-agent config file, safely setting hash as old one to not reload working "
        "td-agent",
        id, false);
    Log(2, fresh.error().text(), id, false);
    // Using the live digest makes the comparison below equal, so an unreadable new file never
    // triggers a reload.
    fresh_digest = *live;
  }
  // `needed` is true only when both digests were read and differ.
  return {*live != fresh_digest, std::nullopt};
}

MaybeError UpdateTdAgent(const std::string& conf, const std::string& id) {
  auto directory = platform::MakeUniqueDirectory(kUpdateParent, "tarnivex-agent-update");
  if (!directory) {
    Log(2, "cannot create update temp dir", id, false);
    return directory.error();
  }
  // The guard is made as soon as the directory exists, so every later return removes it.
  TempDirCleanup cleanup{platform::MapPath(*directory), id};
  const fs::path temp_file = cleanup.path / "td-config-temp.conf";

  MaybeError written;
  if (auto file = platform::OutputFile::Create(temp_file); !file) {
    written = file.error();
  } else {
    written = (*file)->Write(conf);
    // Close always runs; an error from Write wins, and a close error is kept only when the write
    // succeeded.
    if (auto closed = (*file)->Close(); !written) written = closed;
  }
  if (written) {
    // Half a configuration is never loaded: the running one stays.
    Log(2, "cannot write updated conf temp file: " + written->text(), id, false);
    Log(4, "Cacao", id, false);
    return std::nullopt;
  }

  auto need = requireUpdate(temp_file, id);
  if (need.error) return need.error;
  // Only a changed configuration is moved into place and the service restarted.
  if (need.needed) TestAndReload(temp_file, id);
  Log(4, "Cacao", id, false);
  return std::nullopt;
}

}  // namespace tarnivex_agent

namespace {

using namespace tarnivex_agent;

Result<std::string> PelagoraId() {
  auto id = core::GetPelagoraIDFromCert();
  if (!id) {
    std::string text = "Error retrieving PelagoraID from certificate: " + id.error().text();
    Log(2, text, "", false);
    return Fail(text);
  }
  return *id;
}

ModuleResult ApplyVondo(const std::string& conf, const std::string& id) {
  // Switching to the component first removes any td-agent install, so the two shippers never run
  // together.
  if (IsTdAgentInstalled()) TdAgentUninstall(id);
  auto status = IsVondoCorrectlyInstalled(id);
  switch (status.state) {
    case kVondoRunning:
      // A running component gets its configuration applied before its own update; either failure
      // stops the rest.
      if (auto err = UpdateVondoConf(conf, id)) return {err, 7};
      if (auto err = UpdateVondo(id)) return {err, 8};
      break;
    case kVondoStopped:
      if (auto err = RestartVondo(id)) return {err, 11};
      break;
    case kVondoAbsent:
      if (auto err = InstallVondo(conf, id)) return {err, 9};
      break;
    default:
      return {status.error, 1};
  }
  return {std::nullopt, 0};
}

ModuleResult ApplyTdAgent(const std::string& conf, const std::string& id) {
  auto health = IsTdAgentInstallationOK();
  if (health.error) {
    Log(2, "installation is corrupted: " + health.error->text(), id, false);
    return {health.error, 1};
  }
  // Remembered so that a service installed in this run is started only after its first
  // configuration update.
  const bool fresh = !health.ok;
  if (fresh) {
    if (auto err = InstallTdAgent(id)) return {err, 1};
    Log(4, "installation completed, going for first update", id, false);
  } else if (auto err = SecureTdAgentFolder(id, false)) {
    // The update works in the folder and restarts the service that runs from it.
    Log(2, err->text(), id, false);
    return {err, 1};
  }
  if (auto err = UpdateTdAgent(conf, id)) return {err, 1};
  Log(4, "update completed", id, false);
  // Started only after a fresh install; an existing service was already restarted by the update
  // when needed.
  if (fresh) StartTreasure(id);
  return {std::nullopt, 0};
}

}  // namespace

ModuleResult TarnivexAgentModule::ModuleInit(SubmoduleConfig config) {
  auto id = PelagoraId();
  if (!id) return {id.error(), 4};

  auto fetched = backend::RetriveModuleConfig(config.ModuleConfigURL, json::Value{{"conf", ""}});
  if (fetched.error) {
    std::string text = "Error retrieving config from lodestar: " + fetched.error->text();
    Log(2, text, *id, false);
    return {Error(text), 5};
  }
  const json::Value& doc = fetched.document;
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) {
    throw std::runtime_error("log shipping configuration: data is not an object");
  }
  const json::Value& data = doc["data"];
  // When both members are present, vondoconf wins and tdagentconf is ignored.
  const bool vondo = data.contains("vondoconf");
  if (!vondo && !data.contains("tdagentconf")) {
    Log(2, "Error retrieving config from lodestar", *id, false);
    return {Error("Error retrieving config from lodestar"), 5};
  }
  const json::Value& member = data[vondo ? "vondoconf" : "tdagentconf"];
  // A non-text member ends the run by an exception rather than by a result code.
  if (!member.is_string()) throw std::runtime_error("log shipping configuration: the configuration is not a text");

  auto decoded = Base64Decode(member.get<std::string>());
  if (!decoded) {
    std::string text = "Error decoding conf: " + decoded.error().text();
    Log(2, text, *id, false);
    return {Error(text), 6};
  }
  auto conf = DecompressZlibToString(*decoded);
  if (!conf) {
    std::string text = "Error decompress conf: " + conf.error().text();
    Log(2, text, *id, false);
    return {Error(text), 6};
  }
  return vondo ? ApplyVondo(*conf, *id) : ApplyTdAgent(*conf, *id);
}

ModuleResult TarnivexAgentModule::ModuleUninstall(SubmoduleConfig) {
  auto id = PelagoraId();
  if (!id) return {id.error(), 4};
  Log(4, "Vondo ModuleUninstall called", *id, false);
  // td-agent is removed first, then the component if it is running or stopped; an absent component
  // counts as success.
  if (IsTdAgentInstalled()) TdAgentUninstall(*id);
  auto status = IsVondoCorrectlyInstalled(*id);
  switch (status.state) {
    case kVondoRunning:
    case kVondoStopped:
      if (auto err = UninstallVondo(*id)) return {err, 10};
      return {std::nullopt, 0};
    case kVondoAbsent:
      return {std::nullopt, 0};
    default:
      return {status.error, 1};
  }
}

}  // namespace orvak::modules
