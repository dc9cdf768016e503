/*
 * Sets up the process in a fixed order: execution identifier, data folder protection, core
 * logging, error tracking, module logs, then switches. After that it prints the version or info
 * and exits, or performs one guarded run. A set-up failure writes to stderr and ends the process
 * with status 1, because the log may not be open yet.
 */
#include "driver/run.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/notation.h"
#include "base/wait.h"
#include "core/build_settings.h"
#include "core/error_tracking.h"
#include "core/execution.h"
#include "core/locations.h"
#include "core/process_end.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/version_line.h"
#include "core/state.h"
#include "driver/run_sequence.h"
#include "modules/module_logger.h"
#include "driver/switches.h"
#include "platform/paths.h"
#include "platform/protected_folder.h"

namespace orvak::driver {
int Main(int argc, char** argv) {
  // Uses a fixed program name when argv is empty.
  std::string invocation = argc > 0 ? argv[0] : "orvakagent-updater.exe";
  if constexpr (build::kWaitPercent != 100) {
    // A development build that spends only part of each specified wait (the demo's).
    SetSleeper([](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait * build::kWaitPercent / 100); });
  }
  if (auto err = core::InitExecution()) {
    std::cerr << "cannot create the execution identifier: " << err->text() << "\n";
    core::EndProcess(1);
  }
  // Before anything in the data folder is read or written: only SYSTEM and Administrators
  // may change what this program keeps, trusts and runs there.
  auto mended = platform::ProtectFolder(platform::MapPath(core::kDataDir));
  if (!mended) {
    std::cerr << mended.error().text() << "\n";
    core::EndProcess(1);
  }
  if (auto err = core::InitCoreLogging(invocation)) {
    std::cerr << "cannot set up logging: " << err->text() << "\n";
    core::EndProcess(1);
  }
  // The repairs that ProtectFolder reported are held until here, because the log is opened only by
  // InitCoreLogging.
  for (const auto& line : *mended) core::LogPlain(core::kWarning, "data folder: " + line);

  // A client that rejects its settings has already written the fatal entry.
  if (core::InitErrorTracking()) core::EndProcess(1);
  if (auto err = modules::InitModuleLoggers()) {
    std::cerr << "cannot set up the module logs: " << err->text() << "\n";
    core::EndProcess(1);
  }

  std::string program = invocation;
  // Strips any directory so the usage text names just the executable, e.g. C:\x\a.exe gives a.exe.
  if (size_t slash = program.find_last_of("/\\"); slash != std::string::npos) program = program.substr(slash + 1);
  // Skips argv[0] when it exists; with argc of 0 the range passed is empty.
  auto parsed = ParseSwitches(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.exit_status) {
    std::cerr << parsed.stderr_text;
    core::EndProcess(*parsed.exit_status);
  }

  const std::string version_text = core::VersionLine(core::GetSettings().version);
  if (parsed.switches.version) {
    // Printed without a line end; ParseVersionLine accepts output either with or without one.
    std::cout << version_text;
    core::EndProcess(0);
  }
  if (parsed.switches.show_info) {
    std::cout << version_text << "\n";
    auto loaded = core::LoadState();
    if (!loaded.error) std::cout << DefaultNotation(loaded.state) << "\n";
    // Status 1 means the loaded record has no machine ID. A failed load also gets 1, since its
    // record is then the zero record.
    core::EndProcess(loaded.state.MachineID.empty() ? 1 : 0);
  }

  if (parsed.switches.interactive) modules::SetOperatorPresent(true);
  int status = RunGuarded(RealOperations(), RunOptions{.interactive = parsed.switches.interactive}, std::cin, std::cout);
  // Gives queued error-tracking events up to five seconds to be sent before the process ends.
  core::FlushEvents(std::chrono::seconds(5));
  core::EndProcess(status);
}

}  // namespace orvak::driver
