#pragma once

// The steps the installer-driven modules share: choosing the architecture's package,
// checking that it is there, and fetching it so that nothing unverified stays on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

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

// Downloads `url` to `windows_path` and verifies its signature; a file that failed either is
// deleted.
MaybeError FetchVerified(const std::string& windows_path, const std::string& url);

}  // namespace orvak::modules
