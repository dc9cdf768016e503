#include "maintenance/update_self.h"

#include <algorithm>
#include <system_error>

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
  // A digest file is a few dozen bytes; a huge one is not read into memory.
  std::error_code size_error;
  if (auto size = std::filesystem::file_size(digest_file, size_error); !size_error && size > kMaxDigestFileBytes) {
    return Error("digest file " + digest_file.string() + " is larger than " + std::to_string(kMaxDigestFileBytes) +
                 " bytes");
  }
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
  // The build is read once, before the check, and exactly those bytes are applied: reading
  // the file again afterwards would apply whatever the path holds by then.
  auto build = platform::ReadFile(build_file);
  if (!build) return build.error();
  // Nothing downloaded is applied unless its publisher is one the machine trusts.
  if (auto err = platform::VerifyFileSignature(build_file)) return err;

  platform::SelfReplaceOptions replace;
  replace.target = options.target;
  size_t offset = 0;
  platform::ByteSource source = [&build, &offset](char* buffer, size_t size) -> Result<size_t> {
    const size_t n = std::min(size, build->size() - offset);
    std::copy_n(build->data() + offset, n, buffer);
    offset += n;
    return n;
  };
  return platform::ReplaceExecutable(source, replace);
}

}  // namespace orvak::maintenance
