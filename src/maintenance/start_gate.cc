/*
 * Checks that a new image can start by running it hidden with "-version" and giving it no input.
 * Its stdout and stderr are read at the same time by two async tasks, and both waits share one
 * deadline. A run that overruns is killed, and then the exit status and the version line are
 * judged. Each error text completes the sentence "it ...", which UpdateSelf prefixes with "the new
 * build did not start: ".
 */
#include "maintenance/start_gate.h"

#include <cstdio>
#include <future>
#include <string>

#include "base/text.h"
#include "core/version_line.h"
#include "platform/pipe_process.h"

namespace orvak::maintenance {
namespace {

// Each stream stores at most this many bytes, but Drain goes on reading past it until the stream
// ends.
constexpr size_t kKeptOutput = 4096;

// Reads a stream to its end; keeps its beginning, which is all a report needs.
std::string Drain(platform::PipeProcess& child, platform::OutputStream stream) {
  std::string kept;
  while (true) {
    auto piece = child.Read(stream);
    // A failed read or an empty piece counts as the end of the stream.
    if (!piece || piece->empty()) return kept;
    // Example: with 4000 bytes kept and a 500-byte piece, 96 bytes are appended; after that,
    // pieces are read and dropped.
    if (kept.size() < kKeptOutput) kept += piece->substr(0, kKeptOutput - kept.size());
  }
}

// With no newline, find gives npos and substr takes the whole text.
std::string FirstLine(const std::string& text) { return TrimSpace(text.substr(0, text.find('\n'))); }

std::string LimitText(std::chrono::milliseconds limit) {
  // Example: 30000 ms gives "30 s", and 1500 ms gives "1500 ms".
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
}

// A Windows status that the loader or the system set (a missing DLL: 0xC0000135) reads best
// in hexadecimal, as Windows writes it.
std::string StatusText(int status) {
  if (status >= 0) return std::to_string(status);
  char hex[16];
  // A negative status is printed as its 32-bit pattern: -1073741515 becomes 0xC0000135.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  return hex;
}

}  // namespace

MaybeError CheckStart(const std::filesystem::path& image, std::chrono::milliseconds limit) {
  auto started = platform::PipeProcess::Start(
      platform::ProcessSpec{
          .program = image.string(), .args = {"-version"}, .hidden = true, .system_environment = true});
  if (!started) return Error("it cannot be started: " + started.error().text());
  platform::PipeProcess& child = **started;
  child.CloseInput();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto out = std::async(std::launch::async, Drain, std::ref(child), platform::OutputStream::kStdout);
  auto err = std::async(std::launch::async, Drain, std::ref(child), platform::OutputStream::kStderr);
  // Both waits end at the same deadline, so the whole wait is at most `limit`, not twice that.
  const bool in_time = out.wait_until(deadline) == std::future_status::ready &&
                       err.wait_until(deadline) == std::future_status::ready;
  // Killing the child ends its streams, which lets both Drain tasks return so that get() below
  // does not block.
  if (!in_time) child.Kill();
  // The results are collected even after an overrun, because the tasks hold a reference to `child`
  // and must finish before it goes away.
  const std::string out_text = out.get(), err_text = err.get();
  auto status = child.Wait();
  // An overrun is reported before the status, which only reflects the kill.
  if (!in_time) return Error("it did not end within " + LimitText(limit));
  if (!status) return status.error();
  if (*status != 0) {
    // Stderr is preferred; stdout is quoted only when stderr is empty.
    const std::string said = FirstLine(err_text.empty() ? out_text : err_text);
    return Error("it ended with status " + StatusText(*status) + (said.empty() ? "" : ": " + said));
  }
  if (!core::ParseVersionLine(out_text)) {
    return Error("it printed no version line (\"" + FirstLine(out_text) + "\")");
  }
  return std::nullopt;
}

}  // namespace orvak::maintenance
