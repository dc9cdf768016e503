/*
 * Module log files: each ModuleLogger writes records both to a rolling, compressed file and to
 * stdout, in UTC or in JSON form. Open must run before records reach a file; InitModuleLoggers
 * opens five named loggers, each created once on first use. A panic record is written and then
 * thrown as ModuleAbort, and a fatal record ends the process at once. LogLocal's panic pause
 * prints a notice and waits for a line only when a person is at the console, which is probed once
 * or set by SetOperatorPresent. The mutex guards the console streams and the current file.
 */
#include "modules/module_logger.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "core/line_writer.h"
#include "core/settings.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace orvak::modules {
namespace {

std::shared_ptr<const core::Formatter> FormatterFor(LogShape shape) {
  // Every shape other than kUtc gets the JSON formatter with RFC 1123 times.
  if (shape == LogShape::kUtc) return std::make_shared<core::UTCFormatter>();
  return std::make_shared<core::JsonFormatter>([](const CivilTime& t) { return FormatRfc1123(t); });
}

// Each logger is allocated once and never freed, so the references returned below stay valid until
// the process ends.
ModuleLogger* Make(ModuleLogSpec spec) { return new ModuleLogger(std::move(spec)); }

}  // namespace

// The console defaults to the standard streams, and records below info are dropped.
ModuleLogger::ModuleLogger(ModuleLogSpec spec) : spec_(std::move(spec)), console_in_(&std::cin), console_out_(&std::cout) {
  logger_.SetThreshold(core::kInfo);
  logger_.SetFormatter(FormatterFor(spec_.shape));
}

MaybeError ModuleLogger::Open(std::function<std::chrono::system_clock::time_point()> clock) {
  const std::filesystem::path dir = platform::MapPath(spec_.directory);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing directory is not an error; `ec` is set only when creation fails.
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());

  auto file = std::make_shared<core::RollingFile>(core::RollingFileOptions{
      .path = platform::MapPath(spec_.file),
      .max_size = spec_.max_size,
      .max_backups = spec_.max_backups,
      .max_age_days = kModuleLogMaxAgeDays,
      .compress = true,
      .local_time_names = false,
      .clock = std::move(clock),
  });
  // Every record goes to both the file and stdout.
  logger_.SetOutputs({file, std::make_shared<core::StdoutWriter>()});
  std::shared_ptr<core::RollingFile> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(file_, file);
  }
  return std::nullopt;
}

void ModuleLogger::WaitForCleanup() {
  std::shared_ptr<core::RollingFile> file;
  {
    std::lock_guard lock(mu_);
    // The file is copied under the lock and waited on outside it, so a long cleanup does not hold
    // `mu_`.
    file = file_;
  }
  if (file) file->WaitForCleanup();
}

void ModuleLogger::SetConsole(std::istream* in, std::ostream* out) {
  std::lock_guard lock(mu_);
  console_in_ = in;
  console_out_ = out;
}

void ModuleLogger::WriteRecord(core::Level level, std::string_view message, json::Value fields) {
  logger_.Write(level, message, fields);
  if (level == core::kPanic) {
    // The panic record is written first, and the thrown ModuleAbort carries the same entry with
    // its fields.
    throw ModuleAbort{core::LogEntry{level, std::string(message), std::chrono::system_clock::now(), std::move(fields)}};
  }
  // Exits with status 1 without running destructors or exit handlers.
  if (level == core::kFatal) std::_Exit(1);  // abandoned module workers may still run
}

void ModuleLogger::Write(core::Level level, std::string_view message) {
  WriteRecord(level, message, json::Value::object());
}

void ModuleLogger::LogUtc(uint32_t level, std::string_view message, const std::source_location& where) {
  // Levels other than these four, including fatal, are dropped, so LogUtc never exits.
  if (level != core::kPanic && level != core::kError && level != core::kWarning && level != core::kInfo) return;
  json::Value fields = json::Value::object();
  fields["agent_version"] = core::GetSettings().version;
  fields["calling_file"] = where.file_name();
  // The line is its own field here, whereas LogLocal joins file and line as "file:line".
  fields["calling_line"] = where.line();
  WriteRecord(static_cast<core::Level>(level), message, std::move(fields));
}

namespace {

std::atomic<int>& OperatorState() {
  // The values are -1 for not yet probed, 0 for no person and 1 for a person present.
  static std::atomic<int> state{-1};  // -1: not yet known
  return state;
}

bool OperatorPresent() {
  int state = OperatorState().load();
  if (state < 0) {
    state = platform::ConsoleHasPerson() ? 1 : 0;
    int unknown = -1;
    // When two threads probe at once, the first stored answer wins; a failed exchange loads that
    // answer into `unknown`.
    if (!OperatorState().compare_exchange_strong(unknown, state)) state = unknown;
  }
  return state == 1;
}

}  // namespace

// This replaces any value, whether or not it was probed before.
void SetOperatorPresent(bool present) { OperatorState() = present ? 1 : 0; }

void ModuleLogger::LogLocal(uint32_t level, std::string_view message, std::string_view machine_id,
                            const std::source_location& where, bool panic_aborts, bool pause) {
  bool writes = level == core::kError || level == core::kWarning || level == core::kInfo ||
                (level == core::kPanic && panic_aborts);
  if (!writes) return;
  if (level == core::kPanic && pause) {
    std::istream* in;
    // The streams are copied under the lock and used after it is released.
    std::ostream* out;
    {
      std::lock_guard lock(mu_);
      in = console_in_;
      out = console_out_;
    }
    *out << "Something went really bad, now I'm going to panic, logs are here: " << spec_.file << std::flush;
    // Nobody at the console would leave the read waiting for the module's whole time limit.
    if (OperatorPresent()) {
      std::string line;
      // Waits for one line of input and then discards it.
      std::getline(*in, line);
    }
  }
  json::Value fields = json::Value::object();
  fields["agent_version"] = core::GetSettings().version;
  fields["calling_file"] = std::string(where.file_name()) + ":" + std::to_string(where.line());
  fields["machine_id"] = std::string(machine_id);
  WriteRecord(static_cast<core::Level>(level), message, std::move(fields));
}

ModuleLogger& TarnivexAgentLogger() {
  // kLocalTime is not kUtc, so this logger writes JSON, in files of 5 MB with one backup.
  static ModuleLogger* logger = Make({"C:/ProgramData/OrvakAgent/TarnivEX-Agent/",
                                      "C:/ProgramData/OrvakAgent/TarnivEX-Agent/TarnivEX_Agent.txt",
                                      LogShape::kLocalTime, 5 * core::kMegabyte, 1});
  return *logger;
}

ModuleLogger& SystemMonitorLogger() {
  static ModuleLogger* logger = Make({"C:/ProgramData/OrvakAgent/TarnivEX-Sysmon/",
                                      "C:/ProgramData/OrvakAgent/TarnivEX-Sysmon/system-monitor.log",
                                      LogShape::kLocalTime, 5 * core::kMegabyte, 1});
  return *logger;
}

ModuleLogger& NSClientLogger() {
  // The UTC loggers roll at 1 MB and keep three backups.
  static ModuleLogger* logger = Make({"C:/ProgramData/OrvakAgent/nsclient/",
                                      "C:/ProgramData/OrvakAgent/nsclient/nsclient.log", LogShape::kUtc,
                                      1 * core::kMegabyte, 3});
  return *logger;
}

ModuleLogger& VabLogger() {
  static ModuleLogger* logger = Make({"C:/ProgramData/OrvakAgent/vab/", "C:/ProgramData/OrvakAgent/vab/vab.log",
                                      LogShape::kUtc, 1 * core::kMegabyte, 3});
  return *logger;
}

ModuleLogger& WinRMLogger() {
  static ModuleLogger* logger = Make({"C:/ProgramData/OrvakAgent/winrm/", "C:/ProgramData/OrvakAgent/winrm/winrm.log",
                                      LogShape::kUtc, 1 * core::kMegabyte, 3});
  return *logger;
}

MaybeError InitModuleLoggers() {
  for (ModuleLogger* logger :
       {&TarnivexAgentLogger(), &SystemMonitorLogger(), &NSClientLogger(), &VabLogger(), &WinRMLogger()}) {
    // The loggers are opened in order and the loop stops at the first failure, which leaves the
    // later ones unopened.
    if (auto err = logger->Open()) return err;
  }
  return std::nullopt;
}

}  // namespace orvak::modules
