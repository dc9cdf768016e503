#pragma once

// File downloads shared by the self-update and the modules: a size probe, the transfer
// streamed into the destination, and a check that the byte count matches the probe.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/held_file.h"

namespace orvak::http {

// Attempts of the size probe and of the transfer, made one right after the other.
inline constexpr int kDownloadAttempts = 4;

inline constexpr char kDownloadSizeMismatch[] =
    "written bytes mismatch expected file size, download may be corrupted";

// Fetches `url` into `destination` (a host path; map Windows paths first). The size probe
// (HEAD) announces the expected size: its Content-Length, -1 without one, 0 when no probe
// attempt got a 2xx reply. The destination is created or truncated only once a GET got a
// 2xx reply, and receives the bytes directly (no temporary file): a caller that needs the
// old content downloads elsewhere. Errors:
// - the URL cannot make a request: that error (destination untouched);
// - every GET attempt failed: the last transport error, or "not-2xx response during GET
//   request to <url>: <code> <reason>" (destination untouched);
// - the destination cannot be opened, the body breaks off or cannot be written: that error
//   (the file keeps what was written);
// - the byte count differs from the expected size: kDownloadSizeMismatch (file left as
//   written).
MaybeError DownloadFile(const std::filesystem::path& destination, std::string_view url);
// The same into a file held open from before the first byte (platform/held_file.h): for a
// program or package that will run. It is left unsealed.
MaybeError DownloadFile(platform::HeldFile& destination, std::string_view url);

// "<code> <reason>" of a status line ("HTTP/1.1 404 Not Found" -> "404 Not Found"); the
// standard reason when the line carries none, as HTTP/2 replies do.
std::string StatusText(long status, std::string_view status_line);

}  // namespace orvak::http
