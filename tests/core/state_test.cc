/*
 * Checks how the agent state record in kStateFile is loaded, written and repaired, each case in
 * its own simulated machine. LoadState matches keys in any case and order and ignores unknown
 * ones. On any failure it returns an error together with a default-constructed AgentState.
 * CommitState writes the four keys in a fixed order, compactly, with HTML characters escaped.
 * FixState rewrites an unknown update channel to production, logs that once, and returns the
 * repaired record even when the commit fails.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include "core/locations.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"

namespace orvak::core {
namespace {

using testing::SimMachine;

TEST(LoadState, DecodesKeysInAnyCaseAndOrder) {
  struct Case {
    const char* file;
    AgentState want;
  } cases[] = {
      {R"({"MachineID":"m-1"})", {"m-1", false, "", ""}},
      {R"({"machineid":"m-2","ENABLED":true,"extra":[1]})", {"m-2", true, "", ""}},
      {R"({"UpdateChannel":"beta","Name":null,"MachineID":"m-3","Enabled":false,"Name":"n"})", {"m-3", false, "n", "beta"}},
  };
  for (const auto& c : cases) {
    SimMachine m;
    m.WriteFile(kStateFile, c.file);
    auto loaded = LoadState();
    ASSERT_FALSE(loaded.error) << c.file << ": " << loaded.error->text();
    EXPECT_EQ(loaded.state, c.want) << c.file;
  }
}

TEST(LoadState, FailuresYieldTheZeroRecord) {
  // Empty text, a non-object, a string where Enabled needs a bool, and truncated JSON each fail.
  for (const char* file : {"", "[1,2]", R"({"MachineID":"m","Enabled":"true"})", "{\"MachineID\":"}) {
    SimMachine m;
    m.WriteFile(kStateFile, file);
    auto loaded = LoadState();
    EXPECT_TRUE(loaded.error.has_value()) << file;
    EXPECT_EQ(loaded.state, AgentState{}) << file;
  }
  SimMachine m;
  EXPECT_TRUE(LoadState().error.has_value());  // no file
}

TEST(CommitState, WritesTheFourKeysCompactlyAndEscaped) {
  SimMachine m;
  m.InstallAgentDirs();
  ASSERT_FALSE(CommitState({"id<1>", true, "a&b", "quality"}));
  EXPECT_EQ(m.ReadFile(kStateFile),
            R"({"MachineID":"id\u003c1\u003e","Enabled":true,"Name":"a\u0026b","UpdateChannel":"quality"})");
}

TEST(FixState, KnownChannelsStayAndOthersBecomeProduction) {
  struct Case {
    const char* channel;
    bool rewritten;
  } cases[] = {{"quality", false}, {"beta", false}, {"production", false},
               {"", true},         {"Production", true}, {"nightly", true}};
  for (const auto& c : cases) {
    SimMachine m;
    m.InstallAgentDirs();
    AgentState s{"m", true, "n", c.channel};
    m.WriteState(s);
    // Compared byte for byte, so a channel that is kept must cause no rewrite at all.
    const std::string before = m.ReadFile(kStateFile);
    auto fixed = FixState(s);
    EXPECT_FALSE(fixed.error);
    if (c.rewritten) {
      EXPECT_EQ(fixed.state.UpdateChannel, "production") << c.channel;
      EXPECT_EQ(m.ReadFile(kStateFile), R"({"MachineID":"m","Enabled":true,"Name":"n","UpdateChannel":"production"})");
    } else {
      EXPECT_EQ(fixed.state, s);
      EXPECT_EQ(m.ReadFile(kStateFile), before);
    }
  }
}

TEST(FixState, LogsTheRepairWithTheRecordAsItWas) {
  SimMachine m;
  m.InstallAgentDirs();
  testing::CoreLogCapture capture;
  FixState({"m-9", true, "n", "nightly"});
  FixState({"m-9", true, "n", "beta"});
  auto lines = capture.Lines();
  // Only the first call logs, and its entry shows the record as it was, with channel nightly, not
  // the repaired value.
  ASSERT_EQ(lines.size(), 1u);
  for (const char* member : {R"("level":"info")", R"("msg":"Fixing UpdateChannel state")",
                             R"("agent_module":"orvakagent-core")", R"("UpdateChannel":"nightly")"}) {
    EXPECT_NE(lines[0].find(member), std::string::npos) << member << " in " << lines[0];
  }
}

TEST(FixState, ReturnsTheRepairedRecordEvenWhenTheCommitFails) {
  SimMachine m;  // no data directory: the commit cannot be written
  auto fixed = FixState({"m", false, "", "weird"});
  EXPECT_EQ(fixed.state.UpdateChannel, "production");
  EXPECT_TRUE(fixed.error.has_value());
}

}  // namespace
}  // namespace orvak::core
