#include "core/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/sim_machine.h"

namespace orvak::core {
namespace {

using testing::SimMachine;

// A commit killed at any moment leaves either the old or the new record, never a file that
// fails to load.
TEST(CommitState, KilledMidWriteNeverLeavesAnUnloadableFile) {
  SimMachine m;
  m.InstallAgentDirs();
  m.WriteState({"initial", true, "", "production"});
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        std::string name(static_cast<size_t>(i % 5000), 'x');
        CommitState({"m-" + std::to_string(i), i % 2 == 0, name, "beta"});
      }
    }
    ::usleep(static_cast<useconds_t>(1000 + (round * 997) % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto loaded = LoadState();
    ASSERT_FALSE(loaded.error) << "round " << round << ": " << loaded.error->text();
    EXPECT_FALSE(loaded.state.MachineID.empty());
  }
}

}  // namespace
}  // namespace orvak::core
