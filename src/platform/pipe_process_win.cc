/*
 * Runs one child on Windows with piped standard streams that the caller drives step by step. Start
 * builds the child's environment, creates a job, spawns the program into it, and moves the job,
 * process and pipe handles into a PipeProcess that owns them all. Write feeds standard input and
 * Read returns one chunk of standard output or error at a time, with an empty string at the
 * stream's end. Wait closes input and collects the exit code once, and Kill ends the whole job
 * until that wait has succeeded.
 */
#include "platform/pipe_process.h"

#include <atomic>

#include "platform/win_spawn.h"

namespace orvak::platform {

struct PipeProcess::Handles {
  OwnedHandle job;  // the child and everything it starts
  OwnedHandle process;
  std::atomic<bool> waited{false};  // read by Kill from any thread
  OwnedHandle in;
  OwnedHandle out;
  OwnedHandle err;
};

PipeProcess::PipeProcess(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

Result<std::unique_ptr<PipeProcess>> PipeProcess::Start(const ProcessSpec& spec) {
  auto env = EnvironmentFor(spec);
  if (!env) return std::unexpected(env.error());
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return Fail(LastError("exec: job"));
  // A null environment pointer makes the child inherit this process's own; EnvironmentFor gives
  // nullopt unless the spec asks for the system environment.
  auto child = SpawnPiped(spec.program, spec.args, spec.hidden, job.get(), *env ? &**env : nullptr);
  if (!child) return std::unexpected(child.error());
  auto handles = std::make_unique<Handles>();
  handles->job = std::move(job);
  handles->process = std::move(child->process);
  handles->in = std::move(child->in);
  handles->out = std::move(child->out);
  handles->err = std::move(child->err);
  return std::unique_ptr<PipeProcess>(new PipeProcess(std::move(handles)));
}

PipeProcess::~PipeProcess() = default;

MaybeError PipeProcess::Write(std::string_view data) {
  if (!handles_->in) return Error("write |1: file already closed");
  while (!data.empty()) {
    // At most 1 MiB per call so the length fits a DWORD; for example, 2.5 MiB goes as 1, 1 and 0.5
    // MiB, and a short write just loops on the rest.
    DWORD chunk = data.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(handles_->in.get(), data.data(), chunk, &n, nullptr)) return Error(LastError("write |1"));
    data.remove_prefix(n);
  }
  return std::nullopt;
}

void PipeProcess::CloseInput() { handles_->in.Reset(); }

Result<std::string> PipeProcess::Read(OutputStream stream) {
  HANDLE pipe = stream == OutputStream::kStdout ? handles_->out.get() : handles_->err.get();
  if (pipe == nullptr) return Fail("read |0: file already closed");
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      // The writer's end is closed: the stream has ended.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return std::string();
      return Fail(LastError("read |0"));
    }
    if (n > 0) return std::string(buf, n);  // an empty write is no end
  }
}

Result<int> PipeProcess::Wait() {
  // Closing input first lets a child that reads to end of input reach its end instead of waiting
  // on this process.
  CloseInput();
  if (handles_->waited) return Fail("wait: process already waited for");
  auto code = WaitChild(handles_->process.get());
  if (!code) return std::unexpected(code.error());
  // Set only after a successful wait, so Kill keeps working if waiting failed.
  handles_->waited = true;
  return *code;
}

// The job's handle lives as long as this object, whoever calls: no lock is needed.
void PipeProcess::Kill() {
  if (!handles_->waited) ::TerminateJobObject(handles_->job.get(), 1);
}

}  // namespace orvak::platform
