/*
 * Checks machine path mapping, whole-file replacement and process runs against the simulated
 * machine's root. Drive paths map to a folder named by the upper-case drive letter, and ".." parts
 * never leave it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

TEST(MapPath, DrivePathsLandUnderTheMachineRoot) {
  testing::SimMachine m;
  EXPECT_EQ(MapPath("C:/ProgramData/OrvakAgent/.machine_state"), m.root() / "C/ProgramData/OrvakAgent/.machine_state");
  EXPECT_EQ(MapPath("C:\\Program Files\\OrvakAgent\\x.exe"), m.root() / "C/Program Files/OrvakAgent/x.exe");
  // Here the ".." parts are dropped rather than resolved, leaving C/a/etc/passwd.
  EXPECT_EQ(MapPath("c:/a/../../../etc/passwd"), m.root() / "C/a/etc/passwd");
  EXPECT_EQ(MapPath("C:/ProgramData/OrvakAgent/log/"), m.root() / "C/ProgramData/OrvakAgent/log/");
}

// WriteFileAtomic returns an empty result on success; the file ends up mode 0644 and holds only
// the last content.
TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  testing::SimMachine m;
  auto path = m.root() / "f.json";
  ASSERT_FALSE(WriteFileAtomic(path, "first, longer content"));
  ASSERT_FALSE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // The root holds just C, machine and f.json, so no temporary file was left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(m.root())) ++files;
  EXPECT_EQ(files, 3);  // C, machine and f.json
  // Writing into a missing folder returns an error instead of creating the folder.
  EXPECT_TRUE(WriteFileAtomic(m.root() / "missing-dir" / "f", "x").has_value());
  EXPECT_FALSE(ReadFile(m.root() / "missing").has_value());
}

// Arguments with spaces and quotes arrive whole, input reaches the tool's standard input, the two
// output streams stay apart, and the exit code is kept; "echoer.exe" finds the tool added as
// "echoer".
TEST(RunProcess, ArgumentsInputOutputAndStatus) {
  testing::SimMachine m;
  m.AddTool("echoer", "#!/bin/sh\necho \"args:$#:$1|$2\"\ncat\necho oops >&2\nexit 3\n");
  auto r = RunProcess({.program = "echoer.exe", .args = {"a b", "it's"}, .input = "in\n"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "args:2:a b|it's\nin\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
  // Programs by name come from the machine's folder only, never the host's PATH.
  EXPECT_FALSE(RunProcess({.program = "sh"}).has_value());
}

}  // namespace
}  // namespace orvak::platform
