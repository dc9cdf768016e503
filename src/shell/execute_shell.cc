#include "shell/execute_shell.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/powershell_session.h"

namespace orvak::shell {
namespace {

std::atomic<size_t> running_workers{0};

// Room for exactly one result, so that the worker can always deliver and end, whether
// or not anybody still waits. Shared by the caller and the worker.
struct ResultSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ShellResult> result;
  std::shared_ptr<PowerShellSession> session;  // while its command runs
  bool timed_out = false;  // a session started after this is ended at once
};

// executeShellCMD, whose session the caller can end from its own thread through `slot`.
ShellResult RunCommand(std::string_view command, ResultSlot* slot) {
  auto started = PowerShellSession::Start();
  if (!started) return ShellResult{false, started.error(), ""};
  std::shared_ptr<PowerShellSession> session = std::move(*started);
  if (slot != nullptr) {
    std::lock_guard lock(slot->mutex);
    if (slot->timed_out) session->Kill();
    slot->session = session;
  }
  PowerShellSession::Output output = session->Execute(command);
  session->Exit();
  if (slot != nullptr) {
    std::lock_guard lock(slot->mutex);
    slot->session.reset();
  }
  if (output.error) return ShellResult{false, output.error, ""};
  if (!output.err.empty()) return ShellResult{false, std::nullopt, ""};
  return ShellResult{true, std::nullopt, std::move(output.out)};
}

}  // namespace

ShellResult executeShellCMD(std::string_view command) { return RunCommand(command, nullptr); }

ShellResult ExecuteShell(std::string_view command, std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<ResultSlot>();
  std::string owned_command(command);
  try {
    ++running_workers;
    // Detached on purpose: after a time-out nobody joins it, and the process may end
    // (without running destructors) while it still runs. It touches only `slot`.
    std::thread([slot, owned_command] {
      ShellResult result;
      try {
        result = RunCommand(owned_command, slot.get());
      } catch (const std::exception& e) {
        result = ShellResult{false, Error(e.what()), ""};
      }
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
      }
      slot->ready.notify_all();
      --running_workers;
    }).detach();
  } catch (const std::exception& e) {
    --running_workers;
    return ShellResult{false, Error(e.what()), ""};
  }

  std::unique_lock lock(slot->mutex);
  if (slot->ready.wait_for(lock, timeout, [&] { return slot->result.has_value(); })) {
    return std::move(*slot->result);
  }
  // The shell and whatever its command started end now, so that nothing of the call outlives
  // it; the worker then sees its session end and finishes.
  slot->timed_out = true;
  if (slot->session) slot->session->Kill();
  return ShellResult{false, Error("Shell command command '" + owned_command + "' timed out"), ""};
}

size_t RunningShellWorkers() { return running_workers.load(); }

std::string PowerShellLiteral(std::string_view text) {
  // PowerShell also ends a single-quoted literal at the typographic single quotes U+2018 to
  // U+201B (UTF-8 E2 80 98 to E2 80 9B); doubling any of them keeps it as one character.
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

}  // namespace orvak::shell
