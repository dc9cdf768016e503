/*
 * Starts child processes with CreateProcessW and passes stream handles through an explicit inherit
 * list, so only those handles reach the child. SpawnChild marks the given handles inheritable just
 * for the call, and a guard clears the flag again on every return. It then builds the attribute
 * list, the optional environment block and the job placement before creating the process.
 * SpawnPiped resolves a program, makes three pipes, spawns the child with the child's ends and
 * returns the parent's ends; MakePipe and WaitChild are the pipe and wait primitives around it.
 */
#include "platform/win_spawn.h"

#include <algorithm>

#include "platform/command_line.h"
#include "platform/process.h"

namespace orvak::platform {

Result<Pipe> MakePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return Fail(LastError("pipe"));
  return Pipe{OwnedHandle(r), OwnedHandle(w)};
}

Result<OwnedHandle> SpawnChild(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const SpawnStreams& streams, bool hidden, bool detached, JobPlace place, HANDLE job,
                               bool* broke_away, const ChildEnvironment* environment) {
  std::wstring command_line = Widen(BuildCommandLine(Narrow(exe.wstring()), args));

  std::vector<HANDLE> inherit;
  // Whatever way this ends, no handle stays inheritable.
  struct Uninherit {
    std::vector<HANDLE>& handles;
    ~Uninherit() {
      for (HANDLE h : handles) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
  } uninherit{inherit};
  for (HANDLE h : {streams.in, streams.out, streams.err}) {
    // A handle given for two streams, as when out and err share one, is listed once; null streams
    // are left out.
    if (h == nullptr || std::find(inherit.begin(), inherit.end(), h) != inherit.end()) continue;
    // Only the handles named below reach the child, so marking them inheritable is safe
    // even while other threads start children of their own.
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return Fail(LastError("pipe"));
    inherit.push_back(h);
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  std::vector<unsigned char> attributes;
  // With no handles to pass, no attribute list is built and bInheritHandles stays FALSE, so the
  // child inherits nothing and gets no standard handles from here.
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size)) return Fail(LastError("exec"));
    if (!::UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      Error err(LastError("exec"));  // before the clean-up below can change the last error
      ::DeleteProcThreadAttributeList(info.lpAttributeList);
      return std::unexpected(err);
    }
    // A stream given as nullptr reaches the child as a null standard handle.
    info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = streams.in;
    info.StartupInfo.hStdOutput = streams.out;
    info.StartupInfo.hStdError = streams.err;
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (hidden) {
    flags |= CREATE_NO_WINDOW;
    info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    info.StartupInfo.wShowWindow = SW_HIDE;
  }
  if (detached) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // Suspended until it is in its job, so that nothing it starts can slip out before.
  if (place == JobPlace::kOwnJob) flags |= CREATE_SUSPENDED;

  // A Unicode environment block: each "NAME=value" ends in a NUL, the block in one more.
  std::wstring env_block, folder;
  if (environment != nullptr) {
    // Example: variables {"A=1","B=2"} give A=1\0B=2\0\0.
    for (const std::string& variable : environment->variables) env_block += Widen(variable) + L'\0';
    env_block += L'\0';
    folder = environment->current_folder.wstring();
  }

  PROCESS_INFORMATION pi{};
  std::wstring app = exe.wstring();
  // The lambda lets the break-away path retry with other flags; CreateProcessW may write into the
  // command line, so it gets the string's own buffer.
  auto create = [&](DWORD with) {
    return ::CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, with,
                            environment != nullptr ? env_block.data() : nullptr,
                            environment != nullptr ? folder.c_str() : nullptr, &info.StartupInfo, &pi);
  };
  BOOL ok = FALSE;
  // A refusal for lack of access is retried without the break-away flag, so the child starts
  // inside the job; any other failure ends the spawn.
  if (place == JobPlace::kBreakAway) {
    ok = create(flags | CREATE_BREAKAWAY_FROM_JOB);
    // A job that forbids leaving it refuses the start itself; then the child stays in it.
    const bool refused = !ok && ::GetLastError() == ERROR_ACCESS_DENIED;
    // Set to true only when the first, break-away attempt started the child.
    if (broke_away != nullptr) *broke_away = ok;
    if (refused) ok = create(flags);
  } else {
    ok = create(flags);
  }
  // The error is read before the attribute list is deleted, since that call could change it.
  DWORD error = ::GetLastError();
  if (info.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!ok) return Fail(SystemErrorText(error));
  OwnedHandle thread(pi.hThread);
  OwnedHandle process(pi.hProcess);
  // The suspended child joins `job` before its first thread runs; if joining fails it is
  // terminated, so it never runs outside the job.
  if (place == JobPlace::kOwnJob) {
    if (!::AssignProcessToJobObject(job, process.get())) {
      Error err(LastError("exec: job"));
      ::TerminateProcess(process.get(), 1);
      return std::unexpected(err);
    }
    ::ResumeThread(thread.get());
  }
  return process;
}

Result<int> WaitChild(HANDLE process) {
  // Waits without a time limit; any wait result other than the process ending counts as a failure.
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return Fail(LastError("wait"));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return Fail(LastError("wait"));
  return static_cast<int>(code);
}

Result<PipedChild> SpawnPiped(const std::string& program, const std::vector<std::string>& args, bool hidden,
                              HANDLE job, const ChildEnvironment* environment) {
  auto exe = ResolveProgram(program);
  if (!exe) return std::unexpected(exe.error());
  // All three pipes are made before any of them is checked; on a failure, the pipes already made
  // are closed by their owners.
  auto in = MakePipe(), out = MakePipe(), err = MakePipe();
  for (auto* p : {&in, &out, &err}) {
    if (!*p) return std::unexpected(p->error());
  }
  // The child gets the read end of the input pipe and the write ends of the output and error
  // pipes; a non-null `job` selects kOwnJob.
  auto child = SpawnChild(*exe, args, SpawnStreams{in->read.get(), out->write.get(), err->write.get()}, hidden,
                          /*detached=*/false, job ? JobPlace::kOwnJob : JobPlace::kInherited, job,
                          /*broke_away=*/nullptr, environment);
  if (!child) return Fail("exec: \"" + program + "\": " + child.error().text());
  // Only the parent's ends are moved out. The child's ends close when the pipes leave scope, so a
  // read sees end of file once the child exits.
  return PipedChild{std::move(*child), std::move(in->write), std::move(out->read), std::move(err->read)};
}

}  // namespace orvak::platform
