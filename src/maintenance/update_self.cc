#include "maintenance/update_self.h"

#include "core/file_digest.h"
#include "core/locations.h"
#include "core/log.h"
#include "core/settings.h"
#include "http/download.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/self_replace.h"
#include "platform/signature.h"

namespace orvak::maintenance {
namespace {

std::string ArtefactUrl(std::string_view channel) {
  return core::GetSettings().update_base_url + "/windows/orvakagent/" + std::string(channel) +
         "/orvakagent-updater.exe";
}

}  // namespace

json::Value ToJson(const MD5Check& check) {
  json::Value v = json::Value::object();
  v["FileName"] = check.FileName;
  v["MD5"] = check.MD5;
  return v;
}

MaybeError FromJson(const json::Value& object, MD5Check& out) {
  if (auto err = json::DecodeField(object, "FileName", out.FileName)) return err;
  return json::DecodeField(object, "MD5", out.MD5);
}

std::string UpdateChannel(const core::AgentState& state) {
  return state.UpdateChannel.empty() ? kDefaultUpdateChannel : state.UpdateChannel;
}

std::string BuildUrl(std::string_view channel) { return ArtefactUrl(channel); }

std::string DigestUrl(std::string_view channel) { return ArtefactUrl(channel) + ".md5"; }

MaybeError UpdateSelf(const core::AgentState& state, const UpdateSelfOptions& options) {
  core::TraceScope trace("UpdateSelf");
  const std::string channel = UpdateChannel(state);

  const auto digest_file = platform::MapPath(kDownloadedDigest);
  if (auto err = http::DownloadFile(digest_file, DigestUrl(channel))) return err;
  auto digest_text = platform::ReadFile(digest_file);
  if (!digest_text) return digest_text.error();
  auto published = json::DecodeText<MD5Check>(*digest_text);
  if (!published) return published.error();

  // An installed executable that cannot be hashed counts as different.
  std::string local = core::HashFileMD5(platform::MapPath(kInstalledUpdater)).value_or("");
  if (local == published->MD5) return std::nullopt;

  core::Log(core::kInfo, "Found new agent version!!", core::kCoreModule, state);
  const auto build_file = platform::MapPath(kDownloadedBuild);
  if (auto err = http::DownloadFile(build_file, BuildUrl(channel))) return err;
  // Nothing downloaded is applied unless its publisher is one the machine trusts.
  if (auto err = platform::VerifyFileSignature(build_file)) return err;

  auto build = platform::InputFile::Open(build_file);
  if (!build) return build.error();
  platform::SelfReplaceOptions replace;
  replace.target = options.target;
  platform::ByteSource source = [&build](char* buffer, size_t size) { return (*build)->Read(buffer, size); };
  return platform::ReplaceExecutable(source, replace);
}

}  // namespace orvak::maintenance
