#pragma once

// How a command travels through a PowerShell session that reads its standard input: one
// line holding the command, then a line of two statements that print a per-command end
// marker, one on each output stream. The reader of a stream knows the command is done when
// the stream's text ends with the marker and CR LF. The marker has a line of its own because
// a terminating error (throw, -ErrorAction Stop) abandons the rest of its line: on the
// command's line the marker would never come. The session and the test double both use these
// functions, so they cannot drift apart.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::shell {

// A fresh random marker, unlikely to occur in any command's output.
Result<std::string> NewEndMarker();

// The lines to write for `command`, CR LF included.
std::string FrameCommand(std::string_view command, std::string_view marker);

// What each stream ends with once the framed command has run.
std::string MarkerTail(std::string_view marker);

// The line that ends the session, CR LF included.
inline constexpr std::string_view kExitLine = "exit\r\n";

// The marker that a line (read without its line end) asks to print, when it is the marker
// line of FrameCommand; nullopt for any other line.
std::optional<std::string> ParseMarkerLine(std::string_view line);

}  // namespace orvak::shell
