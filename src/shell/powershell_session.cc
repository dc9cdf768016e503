#include "shell/powershell_session.h"

#include <thread>

#include "shell/session_protocol.h"

namespace orvak::shell {
namespace {

struct StreamText {
  std::string text;
  bool complete = false;  // the marker arrived
};

// Reads `stream` until its text ends with `tail`; stops early when the stream ends.
StreamText ReadToMarker(platform::PipeProcess& process, platform::OutputStream stream, const std::string& tail) {
  StreamText result;
  while (!result.text.ends_with(tail)) {
    auto chunk = process.Read(stream);
    if (!chunk || chunk->empty()) return result;
    result.text += *chunk;
  }
  result.text.resize(result.text.size() - tail.size());
  result.complete = true;
  return result;
}

}  // namespace

PowerShellSession::PowerShellSession(std::unique_ptr<platform::PipeProcess> process) : process_(std::move(process)) {}

Result<std::unique_ptr<PowerShellSession>> PowerShellSession::Start() {
  auto process = platform::PipeProcess::Start(platform::ProcessSpec{
      .program = "powershell.exe",
      .args = {"-NoExit", "-Command", "-"},
      .hidden = true,
      // The programs its commands name (wmic, msiexec, sc.exe) come from the system folders.
      .system_environment = true,
  });
  if (!process) return std::unexpected(process.error());
  // Before the shell writes anything, as it keeps the encoding of its first output. A failed
  // write means the shell is gone, which the first command reports.
  (void)(*process)->Write(kStartLine);
  return std::unique_ptr<PowerShellSession>(new PowerShellSession(std::move(*process)));
}

PowerShellSession::Output PowerShellSession::Execute(std::string_view command) {
  Output output;
  auto marker = NewEndMarker();
  if (!marker) {
    output.error = marker.error();
    return output;
  }
  if (auto err = process_->Write(FrameCommand(command, *marker))) {
    output.error = err;
    return output;
  }

  const std::string tail = MarkerTail(*marker);
  StreamText out, err;
  {
    std::jthread out_reader([&] { out = ReadToMarker(*process_, platform::OutputStream::kStdout, tail); });
    std::jthread err_reader([&] { err = ReadToMarker(*process_, platform::OutputStream::kStderr, tail); });
  }
  output.out = std::move(out.text);
  output.err = std::move(err.text);

  if (!output.err.empty()) {
    output.error = Error(output.err + ": " + std::string(command));
  } else if (!out.complete || !err.complete) {
    // The shell went away mid-command; its marker can never come.
    output.error = Error("the PowerShell session ended before the command finished: " + std::string(command));
  }
  return output;
}

void PowerShellSession::Kill() { process_->Kill(); }

void PowerShellSession::Exit() {
  // Nothing to do about failures here: the shell is gone or will go with its input.
  (void)process_->Write(kExitLine);
  (void)process_->Wait();
}

}  // namespace orvak::shell
