#include "maintenance/update_self.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "core/file_digest.h"
#include "core/locations.h"
#include "core/log.h"
#include "core/settings.h"
#include "http/download.h"
#include "maintenance/refused_build.h"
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

std::optional<std::string> PinnedPublisher(const std::filesystem::path& running_image) {
  if (auto signer = platform::VerifiedSigner(running_image); signer && !signer->empty()) return *signer;
  const std::string& configured = core::GetSettings().update_publisher;
  if (!configured.empty()) return configured;
  return std::nullopt;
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

  // Whatever refusal is remembered for another digest is forgotten here.
  auto refused_before = RecallRefusal(published->MD5);
  // An installed executable that cannot be hashed counts as different. Hexadecimal digits
  // name the same digest in either case.
  std::string local = core::HashFileMD5(platform::MapPath(kInstalledUpdater)).value_or("");
  if (EqualFoldAscii(local, published->MD5)) return std::nullopt;
  if (refused_before) {
    return Error("the published build " + published->MD5 + " was refused before and is not downloaded again: " +
                 refused_before->Reason);
  }

  core::Log(core::kInfo, "Found new agent version!!", core::kCoreModule, state);
  const auto build_file = platform::MapPath(kDownloadedBuild);
  if (auto err = http::DownloadFile(build_file, BuildUrl(channel))) return err;
  // The build is read once, before the check, and exactly those bytes are applied: reading
  // the file again afterwards would apply whatever the path holds by then.
  auto build = platform::ReadFile(build_file);
  if (!build) return build.error();
  auto refuse = [&published](const Error& why) -> Error {
    if (auto err = RememberRefusal(RefusedBuild{.MD5 = published->MD5, .Reason = why.text()})) {
      return Error(why.text() + " (the refusal cannot be remembered: " + err->text() + ")");
    }
    return why;
  };
  // Nothing downloaded is applied unless its publisher is one the machine trusts...
  auto signer = platform::VerifiedSigner(build_file);
  if (!signer) return refuse(signer.error());

  std::filesystem::path target = options.target;
  if (target.empty()) {
    auto running = platform::ExecutablePath();
    if (!running) return running.error();
    target = *running;
  }
  // ...and it is the publisher of this program.
  if (auto pinned = PinnedPublisher(target)) {
    if (*signer != *pinned) {
      return refuse(Error("the build is signed by \"" + *signer + "\", not by this program's publisher \"" +
                          *pinned + "\""));
    }
  } else {
    core::Log(core::kWarning, "No publisher is pinned for new builds: any publisher the machine trusts is accepted",
              core::kCoreModule, state);
  }

  platform::SelfReplaceOptions replace;
  replace.target = target;
  std::optional<Error> did_not_start;
  replace.start_gate = [&did_not_start, &options](const std::filesystem::path& image) -> MaybeError {
    if (auto why = CheckStart(image, options.start_limit)) {
      did_not_start = Error("the new build did not start: " + why->text());
      return did_not_start;
    }
    return std::nullopt;
  };
  size_t offset = 0;
  platform::ByteSource source = [&build, &offset](char* buffer, size_t size) -> Result<size_t> {
    const size_t n = std::min(size, build->size() - offset);
    std::copy_n(build->data() + offset, n, buffer);
    offset += n;
    return n;
  };
  auto replaced = platform::ReplaceExecutable(source, replace);
  if (replaced && did_not_start) {
    Error remembered = refuse(*did_not_start);
    // A failed roll-back adds to the text; the reason alone is what is remembered.
    return replaced->text() == did_not_start->text() ? remembered : *replaced;
  }
  return replaced;
}

}  // namespace orvak::maintenance
