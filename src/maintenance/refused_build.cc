#include "maintenance/refused_build.h"

#include "base/text.h"
#include "core/record_file.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvak::maintenance {

std::optional<RefusedBuild> RecallRefusal(std::string_view published_md5) {
  const auto path = platform::MapPath(kRefusedBuildFile);
  if (!platform::PathExists(path)) return std::nullopt;
  auto remembered = core::LoadRecordFile<RefusedBuild>(kRefusedBuildFile);
  if (remembered && !published_md5.empty() && EqualFoldAscii(remembered->MD5, published_md5)) return *remembered;
  // Another build is published now (or the memory is unreadable): it gets its own chance.
  (void)platform::RemoveFile(path);
  return std::nullopt;
}

MaybeError RememberRefusal(const RefusedBuild& refused) {
  return core::CommitRecordFile(kRefusedBuildFile, refused);
}

}  // namespace orvak::maintenance
