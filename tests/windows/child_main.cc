// A small child program for the Windows platform tests; what it does is chosen by its
// first argument.
//   args ARG...        prints each argument as "<length>:<argument>\n"
//   cat CODE           copies its input to its output, writes "done" to its error stream,
//                      exits with CODE
//   exit CODE          exits with CODE at once, reading nothing
//   wait-input         reads its input to the end, then exits 0 (a running image)
//   touch FILE MS      waits MS milliseconds, then creates FILE
//   leave FILE CODE    starts `hold FILE` holding its output, then exits with CODE (-1: hangs)
//   hold FILE          writes its process id to FILE and sleeps ten minutes
//   where NAME         prints its current folder, its PATH and where a search as Windows makes
//                      it finds NAME ("none"), a line each
//   in-job OK|FORBID FILE  joins a job that lets children break away (or not), starts itself
//                      detached (`touch FILE.touched 3000`) and writes "<left job> <processes in
//                      the job>" to FILE
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%zu:%s\n", std::strlen(argv[i]), argv[i]);
    return 0;
  }
  if (mode == "cat" && argc == 3) {
    // Unbuffered and untranslated, so that each piece comes back as soon as it arrives.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    char buf[65536];
    int n;
    while ((n = _read(0, buf, sizeof buf)) > 0) {
      for (int off = 0; off < n;) {
        int w = _write(1, buf + off, static_cast<unsigned>(n - off));
        if (w <= 0) return 65;
        off += w;
      }
    }
    std::fputs("done", stderr);
    return std::atoi(argv[2]);
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "wait-input") {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    return 0;
  }
  if (mode == "touch" && argc == 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    std::ofstream(argv[2]) << "touched";
    return 0;
  }
  if (mode == "leave" && argc == 4) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"child hold \"";
    for (const char* c = argv[2]; *c; ++c) line += static_cast<wchar_t>(*c);
    line += L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Inherits this process's output, as a tool's helper would.
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 66;
    for (int i = 0; i < 500 && !std::ifstream(argv[2]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::puts("left");
    std::fflush(stdout);
    if (std::atoi(argv[3]) < 0) std::this_thread::sleep_for(std::chrono::minutes(10));
    return std::atoi(argv[3]);
  }
  if (mode == "in-job" && argc == 4) {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (std::string(argv[2]) == "OK") limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!::AssignProcessToJobObject(job, ::GetCurrentProcess())) return 67;
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    char narrow[MAX_PATH * 3];
    ::WideCharToMultiByte(CP_UTF8, 0, self, -1, narrow, sizeof narrow, nullptr, nullptr);
    auto started = orvak::platform::StartDetached(
        {.program = narrow, .args = {"touch", std::string(argv[3]) + ".touched", "3000"}});
    if (!started) return 68;
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[16];
    } ids{};
    ::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr);
    std::ofstream(argv[3]) << started->left_job << " " << ids.list.NumberOfProcessIdsInList;
    return 0;
  }
  if (mode == "where" && argc == 3) {
    auto narrow = [](const wchar_t* text) {
      char out[32768];
      ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
      return std::string(out);
    };
    wchar_t folder[MAX_PATH], path[32767], found[MAX_PATH], name[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    if (::GetEnvironmentVariableW(L"PATH", path, 32767) == 0) path[0] = L'\0';
    ::MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, name, MAX_PATH);
    const bool hit = ::SearchPathW(nullptr, name, nullptr, MAX_PATH, found, nullptr) > 0;
    std::printf("%s\n%s\n%s\n", narrow(folder).c_str(), narrow(path).c_str(), hit ? narrow(found).c_str() : "none");
    return 0;
  }
  if (mode == "hold" && argc == 3) {
    std::ofstream(argv[2]) << ::GetCurrentProcessId();
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  return 64;
}
