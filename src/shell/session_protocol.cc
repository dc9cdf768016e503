/*
 * Builds and reads back the text that frames one command on a PowerShell session's input.
 * NewEndMarker draws a random marker, and FrameCommand joins the command line from CommandLine
 * with the marker line. MarkerTail gives what each stream reader waits for. CommandOfLine and
 * ParseMarkerLine undo CommandLine and the marker line for readers of the input.
 */
#include "shell/session_protocol.h"


#include "base/base64.h"
#include "base/digest.h"
#include "base/uuid.h"

namespace orvak::shell {
namespace {

constexpr std::string_view kMarkerPrefix = "orvak-end-";
constexpr std::string_view kEchoOut = "echo '";
// Closes the first echo and starts the write to standard error, so that the marker line reads echo
// '<m>'; [Console]::Error.WriteLine('<m>').
constexpr std::string_view kEchoErr = "'; [Console]::Error.WriteLine('";
constexpr std::string_view kClose = "')";
constexpr std::string_view kDecodeOpen =
    "Invoke-Expression ([System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
constexpr std::string_view kDecodeClose = "')))";

}  // namespace

Result<std::string> NewEndMarker() {
  // 12 random bytes give 24 lowercase hex digits after the prefix; hex holds no quote, so the
  // marker cannot break the single-quoted literals around it.
  unsigned char bytes[12];
  if (auto err = RandomBytes(bytes, sizeof bytes)) return std::unexpected(*err);
  return std::string(kMarkerPrefix) + HexLower(bytes, sizeof bytes);
}

std::string CommandLine(std::string_view command) {
  // A single byte at or above 0x80 sends the whole command as base64; an all-ASCII command goes
  // unchanged.
  for (unsigned char c : command) {
    if (c >= 0x80) return std::string(kDecodeOpen) + Base64Encode(command) + std::string(kDecodeClose);
  }
  return std::string(command);
}

std::string CommandOfLine(std::string_view line) {
  if (line.starts_with(kDecodeOpen) && line.ends_with(kDecodeClose)) {
    std::string_view text = line.substr(kDecodeOpen.size(), line.size() - kDecodeOpen.size() - kDecodeClose.size());
    // A line that only looks like the base64 form but does not decode is returned as it is.
    if (auto command = Base64Decode(text)) return *command;
  }
  return std::string(line);
}

std::string FrameCommand(std::string_view command, std::string_view marker) {
  std::string line = CommandLine(command);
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
  // Both halves must hold the same nonempty marker, else the line is not a marker line.
  if (out_marker.empty() || out_marker != line.substr(err_pos + kEchoErr.size())) return std::nullopt;
  return std::string(out_marker);
}

}  // namespace orvak::shell
