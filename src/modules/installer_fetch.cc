/*
 * Helpers that the installer modules chain together. They pick the architecture from a number in a
 * text and fill it into a URL template, then check the package with a HEAD request and vet a
 * version text before it enters file names. Downloads go only into the downloads folder, and only
 * after that folder's protection has succeeded. FetchVerified writes, seals and signature-checks a
 * held file in that order, and WindowsPathOf gives its path for a command line.
 */
#include "modules/installer_fetch.h"

#include <cctype>
#include <system_error>

#include "core/log.h"
#include "http/download.h"
#include "platform/http_transport.h"
#include "platform/paths.h"
#include "platform/protected_folder.h"
#include "platform/remove_tree.h"
#include "platform/signature.h"

namespace orvak::modules {

std::optional<std::string> FirstNumber(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && !std::isdigit(static_cast<unsigned char>(text[begin]))) ++begin;
  // Examples: "Windows 10 Pro" gives "10", "x64" gives "64", and a text with no digit gives
  // nothing.
  if (begin == text.size()) return std::nullopt;
  size_t end = begin;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return std::string(text.substr(begin, end - begin));
}

std::string ArchitectureUrl(std::string_view uri, std::string_view number) {
  // Only exactly "32" picks 32bit: "64", "" or "320" all give "64bit".
  const std::string arch = number == "32" ? "32bit" : "64bit";
  constexpr std::string_view kMark = "{{arch}}";
  std::string out;
  size_t from = 0;
  // The search resumes after each replaced mark. Example: "a/{{arch}}/b{{arch}}" with "32" gives
  // "a/32bit/b32bit".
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
    // `replied` is false here because no status came back at all.
    return {Error("http head error downloading module from url:" + url + " - " + response.error().text()), false};
  }
  // Any other status, including other 2xx codes, counts as absent, with `replied` true.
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
    // The ASCII test comes first, so no byte of 0x80 or above can pass. For example, "1.2.3-rc_1"
    // passes, while "1 2" or an empty text fails.
    if (!(u < 0x80 && (std::isalnum(u) || c == '.' || c == '-' || c == '_'))) ok = false;
  }
  if (ok) return std::nullopt;
  return Error("latest version \"" + std::string(version) +
               "\" holds characters other than letters, digits, points, hyphens and underscores");
}

Result<std::filesystem::path> DownloadsFolder() {
  const auto folder = platform::MapPath(kDownloadsFolder);
  auto mended = platform::ProtectFolder(folder);
  // A folder that cannot be protected is never used for downloads.
  if (!mended) return Fail(std::string(kDownloadsFolder) + " cannot be made private: " + mended.error().text());
  for (const auto& line : *mended) core::LogPlain(core::kWarning, "downloads folder: " + line);
  return folder;
}

Result<std::unique_ptr<platform::HeldFile>> NewDownload(std::string_view prefix, std::string_view suffix) {
  auto folder = DownloadsFolder();
  if (!folder) return std::unexpected(folder.error());
  return platform::HeldFile::Create(*folder, prefix, suffix);
}

MaybeError FetchVerified(platform::HeldFile& file, const std::string& url) {
  // Sealing comes before verification, so the bytes that are checked are the ones that stay held
  // for running.
  if (auto err = http::DownloadFile(file, url)) return err;
  if (auto err = file.Seal()) return err;
  return platform::VerifyFileSignature(file.path());
}

std::string WindowsPathOf(const platform::HeldFile& file) {
  // The folder constant is used instead of the mapped host path, so the result is always the
  // C:\ProgramData form.
  return std::string(kDownloadsFolder) + "\\" + file.path().filename().string();
}

}  // namespace orvak::modules
