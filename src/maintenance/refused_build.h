#pragma once

// The memory of a published build that was refused (its signature, its publisher or its
// start), kept by the published digest beside the machine state. While the digest file
// still names that build, later runs do not download it again; a different published
// digest clears the memory.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace orvak::maintenance {

inline constexpr char kRefusedBuildFile[] = "C:/ProgramData/OrvakAgent/.refused_build";

struct RefusedBuild {
  std::string MD5;  // the published digest of the refused build
  std::string Reason;
};

constexpr auto DescribeRecord(std::type_identity<RefusedBuild>) {
  return record::Describe("maintenance.RefusedBuild", record::Field{"MD5", "MD5", &RefusedBuild::MD5},
                          record::Field{"Reason", "Reason", &RefusedBuild::Reason});
}

// The remembered refusal of `published_md5` (digests compared without regard to case).
// Any other remembered build is forgotten here; an unreadable memory counts as none.
std::optional<RefusedBuild> RecallRefusal(std::string_view published_md5);

// Remembers the refusal, replacing the file whole.
MaybeError RememberRefusal(const RefusedBuild& refused);

}  // namespace orvak::maintenance
