#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pipe_process.h"

namespace orvak::shell {

// One PowerShell process that reads its commands from standard input
// ("powershell.exe -NoExit -Command -"), with all three streams piped to us. It and every
// process it starts run as one group, with PATH of the system folders only and System32 as
// the current folder.
class PowerShellSession {
 public:
  struct Output {
    std::string out;  // standard output without the end marker
    std::string err;  // standard error without the end marker
    MaybeError error;  // set when the command could not be sent or wrote on standard error
  };

  // Errors: a pipe could not be created or the program could not be started.
  static Result<std::unique_ptr<PowerShellSession>> Start();

  // Runs one command and reads both streams, each on its own thread, up to the command's
  // end marker. Text on standard error sets `error` to that text, ": " and the command.
  // A stream that ends before its marker (the shell went away) also sets `error`.
  Output Execute(std::string_view command);

  // Asks the shell to exit, closes its input and waits for it to end.
  void Exit();

  // Ends the shell and every process it started, at once; a running Execute then returns with
  // the session's end as its error. Safe from any thread while the session lives.
  void Kill();

 private:
  explicit PowerShellSession(std::unique_ptr<platform::PipeProcess> process);
  std::unique_ptr<platform::PipeProcess> process_;
};

}  // namespace orvak::shell
