#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "platform/files.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

// A write cut short by a kill or a power cut leaves its temporary file; the next write of
// the same file removes those of our own naming once they are clearly not in progress.
TEST(WriteFileAtomic, RemovesStaleTemporariesOfTheSameFile) {
  testing::SimMachine machine;
  const auto dir = machine.root() / "data";
  std::filesystem::create_directories(dir);
  const auto target = dir / ".machine_state";
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    std::ofstream(dir / name) << "partial";
    std::filesystem::last_write_time(dir / name, std::filesystem::file_time_type::clock::now() - age);
  };
  make(".machine_state.tmp-0123456789ab", std::chrono::minutes(5));   // stale: removed
  make(".machine_state.tmp-a1b2c3d4e5f6", std::chrono::minutes(-30));  // from the future: removed
  make(".machine_state.tmp-ffffffffffff", std::chrono::minutes(0));   // maybe in progress: kept
  make("agent.pem.tmp-0123456789ab", std::chrono::minutes(5));        // another file's: kept
  make(".machine_state.tmp-0123456789", std::chrono::minutes(5));     // not our naming: kept
  make(".machine_state.tmp-0123456789AB", std::chrono::minutes(5));   // not our naming: kept

  ASSERT_FALSE(WriteFileAtomic(target, "{}"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".machine_state", ".machine_state.tmp-0123456789",
                                            ".machine_state.tmp-0123456789AB", ".machine_state.tmp-ffffffffffff",
                                            "agent.pem.tmp-0123456789ab"}));
}

}  // namespace
}  // namespace orvak::platform
