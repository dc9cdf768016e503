#pragma once

// The steps the installer-driven modules share: choosing the architecture's package,
// checking that it is there, and fetching it so that nothing unverified stays on disk.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "platform/held_file.h"

namespace orvak::modules {

// The first run of decimal digits in `text`, nothing when it holds none.
std::optional<std::string> FirstNumber(std::string_view text);

// `uri` with every "{{arch}}" replaced by "32bit" when `number` is exactly "32", else "64bit".
std::string ArchitectureUrl(std::string_view uri, std::string_view number);

struct PresenceCheck {
  MaybeError error;
  bool replied = false;  // with an error: the server answered, but not with 200
};
// HEAD `url` with the plain default client: no reply, or a status other than 200, is an error.
PresenceCheck CheckPresence(const std::string& url);

// A version text that becomes part of a file name and a command line: ASCII letters, digits,
// points, hyphens and underscores only (and not empty).
MaybeError CheckVersionText(std::string_view version);

// The module's configuration document from `url` over mutual TLS, decoded into `out`.
// 0 when fetched; otherwise the code both installer modules report: 5 no mutual-TLS client,
// 6 no (decodable) reply, 7 a status outside 200-299.
template <typename T>
int FetchModuleConfig(const std::string& url, T& out) {
  auto mtls = http::ConfigureMTLSClient();
  if (mtls.error) return 5;
  auto response = mtls.client.Send(http::Request{.url = url}, out);
  if (!response) return 6;
  if (response->status < 200 || response->status > 299) return 7;
  return 0;
}

// Where programs and packages that will run or install are downloaded: a folder inside the
// data folder, for SYSTEM and Administrators alone, made or repaired as the data folder is.
inline constexpr char kDownloadsFolder[] = "C:\\ProgramData\\OrvakAgent\\downloads";

// The downloads folder, made or repaired (what was mended goes to the core log), as a host path.
Result<std::filesystem::path> DownloadsFolder();

// A new held file in the downloads folder: `prefix`, sixteen random hexadecimal digits,
// `suffix`.
Result<std::unique_ptr<platform::HeldFile>> NewDownload(std::string_view prefix, std::string_view suffix);

// Downloads `url` into `file`, seals it and verifies its signature. The file stays held: what
// runs later is what was verified here.
MaybeError FetchVerified(platform::HeldFile& file, const std::string& url);

// The Windows path of a held download, for a command line.
std::string WindowsPathOf(const platform::HeldFile& file);

}  // namespace orvak::modules
