/*
 * Creates a file afresh on any platform: whatever RemoveTree finds at the path is cleared first,
 * then CreateNew makes the file.
 */
#include "platform/file_streams.h"

#include "platform/remove_tree.h"

namespace orvak::platform {

Result<std::unique_ptr<OutputFile>> OutputFile::CreateFresh(const std::filesystem::path& path) {
  if (auto err = RemoveTree(path)) return Fail("cannot clear the way for " + path.string() + ": " + err->text());
  return CreateNew(path);
}

}  // namespace orvak::platform
