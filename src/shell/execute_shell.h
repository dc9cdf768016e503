#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::shell {

// The outcome of one PowerShell command, in the order (rvalue, err, output), so that
// `auto [ok, err, out] = ExecuteShell(...)` reads as the triple it is.
struct ShellResult {
  bool rvalue = false;  // the command ran and wrote nothing on standard error
  MaybeError err;       // why it could not run, what it wrote on standard error, or the time-out
  // The command's standard output exactly as written (CR LF kept), empty unless rvalue.
  // Not called `stdout`: that name is a macro of the C library.
  std::string stdout_text;
};

// `text` as a single-quoted PowerShell literal (each ' and each typographic single quote
// U+2018 to U+201B doubled, as PowerShell reads all five as quotes), so that nothing in it (a path
// with spaces, quotes or `;`) is read as syntax when it goes into a command text.
std::string PowerShellLiteral(std::string_view text);

// Runs `command` in a fresh PowerShell session on a worker thread and waits for it at
// most `timeout`. At the time-out the shell and every process it started are ended; the
// worker then finishes on its own and its result is dropped. Never throws.
ShellResult ExecuteShell(std::string_view command, std::chrono::milliseconds timeout);

// Runs `command` in a fresh PowerShell session without a time-out.
ShellResult executeShellCMD(std::string_view command);
// The same, under the name the log-shipping module uses.
inline ShellResult ExecuteShellCMD(std::string_view command) { return executeShellCMD(command); }

// Workers of ExecuteShell that have not finished yet, abandoned ones included.
size_t RunningShellWorkers();

}  // namespace orvak::shell
