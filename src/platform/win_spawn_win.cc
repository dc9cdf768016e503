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
                               const SpawnStreams& streams, bool hidden, bool detached) {
  std::wstring command_line = Widen(BuildCommandLine(Narrow(exe.wstring()), args));

  std::vector<HANDLE> inherit;
  for (HANDLE h : {streams.in, streams.out, streams.err}) {
    if (h == nullptr) continue;
    // Only the handles named below reach the child, so marking them inheritable is safe
    // even while other threads start children of their own.
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return Fail(LastError("pipe"));
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  std::vector<unsigned char> attributes;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size)) return Fail(LastError("exec"));
    if (!::UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(info.lpAttributeList);
      return Fail(LastError("exec"));
    }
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

  PROCESS_INFORMATION pi{};
  std::wstring app = exe.wstring();
  BOOL ok = ::CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                             nullptr, nullptr, &info.StartupInfo, &pi);
  DWORD error = ::GetLastError();
  if (info.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(info.lpAttributeList);
  for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  if (!ok) return Fail(SystemErrorText(error));
  ::CloseHandle(pi.hThread);
  return OwnedHandle(pi.hProcess);
}

Result<int> WaitChild(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return Fail(LastError("wait"));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return Fail(LastError("wait"));
  return static_cast<int>(code);
}

Result<PipedChild> SpawnPiped(const std::string& program, const std::vector<std::string>& args, bool hidden) {
  auto exe = ResolveProgram(program);
  if (!exe) return std::unexpected(exe.error());
  auto in = MakePipe(), out = MakePipe(), err = MakePipe();
  for (auto* p : {&in, &out, &err}) {
    if (!*p) return std::unexpected(p->error());
  }
  auto child = SpawnChild(*exe, args, SpawnStreams{in->read.get(), out->write.get(), err->write.get()}, hidden);
  if (!child) return Fail("exec: \"" + program + "\": " + child.error().text());
  return PipedChild{std::move(*child), std::move(in->write), std::move(out->read), std::move(err->read)};
}

}  // namespace orvak::platform
