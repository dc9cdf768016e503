#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace orvak::platform {

enum class OutputStream { kStdout, kStderr };

// A child process whose standard input, output and error are pipes owned by this object,
// for conversations with long-lived tools (a PowerShell session). The child and whatever it
// starts run as one group (a process group on POSIX, a job object on Windows), which Kill ends
// as a whole; otherwise the child ends when it decides to, typically once its input is closed.
//
// Threading: Write/CloseInput from one thread; each output stream may be read by its own
// thread at the same time. Wait must not overlap any other call but Kill.
class PipeProcess {
 public:
  // Starts `spec.program` (resolved as RunProcess does) with `spec.args`. `spec.input` is
  // not used; write with Write instead. Errors: pipe creation or start failure.
  static Result<std::unique_ptr<PipeProcess>> Start(const ProcessSpec& spec);

  // Closes whatever pipes are still open. A child that has not been waited for is reaped
  // when it has already ended, otherwise left alone.
  ~PipeProcess();
  PipeProcess(const PipeProcess&) = delete;
  PipeProcess& operator=(const PipeProcess&) = delete;

  // Writes all of `data` to the child's standard input. A child that has closed its
  // input gives an error, never a signal.
  MaybeError Write(std::string_view data);

  // Closes the child's standard input (end of input). Idempotent.
  void CloseInput();

  // Blocks until some bytes of `stream` arrive and returns them; an empty text means
  // the stream has ended.
  Result<std::string> Read(OutputStream stream);

  // Waits for the child to end and returns its exit code (128 + signal number when it
  // was killed). Closes the input first so that the child can see its end.
  Result<int> Wait();

  // Ends the child and every process of its group at once (a start or a command that overran
  // its time); their ends of the pipes close with them, so that blocked reads end. Safe from
  // any thread at any time while this object lives; without effect once the child was waited
  // for.
  void Kill();

  struct Handles;

 private:
  explicit PipeProcess(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace orvak::platform
