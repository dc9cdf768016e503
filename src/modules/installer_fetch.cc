#include "modules/installer_fetch.h"

#include <cctype>
#include <system_error>

#include "http/download.h"
#include "platform/http_transport.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "platform/signature.h"

namespace orvak::modules {

std::optional<std::string> FirstNumber(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && !std::isdigit(static_cast<unsigned char>(text[begin]))) ++begin;
  if (begin == text.size()) return std::nullopt;
  size_t end = begin;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return std::string(text.substr(begin, end - begin));
}

std::string ArchitectureUrl(std::string_view uri, std::string_view number) {
  const std::string arch = number == "32" ? "32bit" : "64bit";
  constexpr std::string_view kMark = "{{arch}}";
  std::string out;
  size_t from = 0;
  for (size_t at = uri.find(kMark); at != std::string_view::npos; at = uri.find(kMark, from)) {
    out.append(uri.substr(from, at - from)).append(arch);
    from = at + kMark.size();
  }
  out.append(uri.substr(from));
  return out;
}

PresenceCheck CheckPresence(const std::string& url) {
  auto response = platform::PerformHttp({.method = "HEAD", .url = url});
  if (!response) {
    return {Error("http head error downloading module from url:" + url + " - " + response.error().text()), false};
  }
  if (response->status != 200) {
    return {Error("error check presence of chk. HTTP status code is: " + std::to_string(response->status) +
                  " from url:" + url),
            true};
  }
  return {std::nullopt, true};
}

MaybeError CheckVersionText(std::string_view version) {
  bool ok = !version.empty();
  for (char c : version) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u < 0x80 && (std::isalnum(u) || c == '.' || c == '-' || c == '_'))) ok = false;
  }
  if (ok) return std::nullopt;
  return Error("latest version \"" + std::string(version) +
               "\" holds characters other than letters, digits, points, hyphens and underscores");
}

MaybeError FetchVerified(const std::string& windows_path, const std::string& url) {
  const auto host = platform::MapPath(windows_path);
  MaybeError err = http::DownloadFile(host, url);
  if (!err) err = platform::VerifyFileSignature(host);
  if (err) {
    (void)platform::RemoveTree(host);
  }
  return err;
}

}  // namespace orvak::modules
