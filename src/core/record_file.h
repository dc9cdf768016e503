#pragma once

// A record kept in a file of its own between runs (the machine state, the inventory state):
// JSON on disk, replaced whole through a temporary file so a kill never leaves half a record.

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvak::core {

template <typename T>
Result<T> LoadRecordFile(std::string_view windows_path) {
  auto text = platform::ReadFile(platform::MapPath(windows_path));
  if (!text) return std::unexpected(text.error());
  return json::DecodeText<T>(*text);
}

template <typename T>
MaybeError CommitRecordFile(std::string_view windows_path, const T& record) {
  return platform::WriteFileAtomic(platform::MapPath(windows_path), json::EncodeRecord(record));
}

}  // namespace orvak::core
