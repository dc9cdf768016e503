#include "platform/self_replace.h"

#include <string>

#include "platform/paths.h"
#include "platform/self_replace_system.h"

namespace orvak::platform {

std::filesystem::path NewSideFile(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".new");
}

std::filesystem::path OldSideFile(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".old");
}

MaybeError ReplaceExecutable(const ByteSource& content, const SelfReplaceOptions& options) {
  std::string data;
  char buffer[4096];
  while (true) {
    auto n = content(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(buffer, *n);
  }

  std::filesystem::path target = options.target;
  if (target.empty()) {
    auto running = ExecutablePath();
    if (!running) return running.error();
    target = *running;
  }
  const MoveFile move = options.move_file ? options.move_file : MoveFile(RenameFile);
  const MoveFile move_aside = options.move_file ? options.move_file : MoveFile(RenameAside);
  const std::filesystem::path new_path = NewSideFile(target);
  const std::filesystem::path old_path = OldSideFile(target);

  if (auto err = WriteNewImage(new_path, data)) return err;
  if (options.start_gate) {
    if (auto refused = options.start_gate(new_path)) {
      TryDelete(new_path);
      return refused;
    }
  }

  // A hidden leftover of an earlier replacement; if it cannot go, the move below says so.
  TryDelete(old_path);
  // A running image cannot be overwritten or deleted, but it can be renamed. From here to
  // the next move the target path is empty: nothing else happens in between.
  if (auto err = move_aside(target, old_path)) return err;

  if (auto err = move(new_path, target)) {
    if (auto rollback = move(old_path, target)) {
      return Error("replacing " + target.string() + " failed: " + err->text() +
                   "; moving the old executable back failed too: " + rollback->text());
    }
    return err;
  }
  if (options.start_gate) {
    if (auto refused = options.start_gate(target)) {
      // One rename puts the old image back over the new one: the path is never empty.
      if (auto rollback = move(old_path, target)) {
        return Error(refused->text() + "; moving the old executable back failed: " + rollback->text());
      }
      return refused;
    }
  }
  RetireOldImage(old_path);
  return std::nullopt;
}

}  // namespace orvak::platform
