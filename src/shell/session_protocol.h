#pragma once

// How a command travels through a PowerShell session that reads its standard input: one
// line holding the command, then a line of two statements that print a per-command end
// marker, one on each output stream. The reader of a stream knows the command is done when
// the stream's text ends with the marker and CR LF. The marker has a line of its own because
// a terminating error (throw, -ErrorAction Stop) abandons the rest of its line: on the
// command's line the marker would never come. The session and the test double both use these
// functions, so they cannot drift apart.
//
// Encoding: Windows PowerShell reads piped input and writes piped output in the console's
// code page (an OEM page such as 437 or 850), not UTF-8. The session therefore opens with a
// line that makes its output UTF-8 before anything is written (the shell keeps the writer it
// makes for its first output), and a command holding any non-ASCII byte travels as ASCII:
// its UTF-8 bytes in base64, decoded and run by Invoke-Expression in the session's own
// scope, so that its errors, exit code and `exit` act as if it had been typed. An all-ASCII
// command travels as it is, so that records of the input stay readable.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::shell {

// A fresh random marker, unlikely to occur in any command's output.
Result<std::string> NewEndMarker();

// The line that opens a session, CR LF included: UTF-8 output without a byte-order mark. A
// shell that cannot switch (no console) goes on in its code page rather than failing.
inline constexpr std::string_view kStartLine =
    "try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch { }\r\n";

// The line (without line end) that carries `command` on the session's input: the command
// itself when it is all ASCII, else the base64 form described above.
std::string CommandLine(std::string_view command);

// The command that a line of the session's input (without line end) carries: the inverse of
// CommandLine, for the test doubles and records; any other line is returned as it is.
std::string CommandOfLine(std::string_view line);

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
