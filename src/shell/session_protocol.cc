#include "shell/session_protocol.h"


#include "base/digest.h"
#include "base/uuid.h"

namespace orvak::shell {
namespace {

constexpr std::string_view kMarkerPrefix = "orvak-end-";
constexpr std::string_view kEchoOut = "echo '";
constexpr std::string_view kEchoErr = "'; [Console]::Error.WriteLine('";
constexpr std::string_view kClose = "')";

}  // namespace

Result<std::string> NewEndMarker() {
  unsigned char bytes[12];
  if (auto err = RandomBytes(bytes, sizeof bytes)) return std::unexpected(*err);
  return std::string(kMarkerPrefix) + HexLower(bytes, sizeof bytes);
}

std::string FrameCommand(std::string_view command, std::string_view marker) {
  std::string line(command);
  line += "\r\n";
  line += kEchoOut;
  line += marker;
  line += kEchoErr;
  line += marker;
  line += kClose;
  line += "\r\n";
  return line;
}

std::string MarkerTail(std::string_view marker) { return std::string(marker) + "\r\n"; }

std::optional<std::string> ParseMarkerLine(std::string_view line) {
  if (!line.starts_with(kEchoOut) || !line.ends_with(kClose)) return std::nullopt;
  line.remove_prefix(kEchoOut.size());
  line.remove_suffix(kClose.size());
  size_t err_pos = line.find(kEchoErr);
  if (err_pos == std::string_view::npos) return std::nullopt;
  std::string_view out_marker = line.substr(0, err_pos);
  if (out_marker.empty() || out_marker != line.substr(err_pos + kEchoErr.size())) return std::nullopt;
  return std::string(out_marker);
}

}  // namespace orvak::shell
