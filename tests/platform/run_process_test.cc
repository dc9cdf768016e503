#include <gtest/gtest.h>

#include <csignal>

#include "platform/process.h"

namespace orvak::platform {
namespace {

// A child that ends without reading its input broke the pipe under the writer; the run
// must still give the child's status, and the child must start with the default handling
// of SIGPIPE even though this process ignores it.
TEST(RunProcess, ChildThatReadsNoInputGivesItsStatusAndThisProcessLives) {
  const std::string input(4 << 20, 'x');  // far beyond a pipe's buffer
  for (int code : {0, 3}) {
    auto result = RunProcess({.program = "/bin/sh", .args = {"-c", "exit " + std::to_string(code)}, .input = input});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, code);
  }
  auto child = RunProcess({.program = "/bin/sh", .args = {"-c", "yes | head -c 1"}});
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->out, "y");  // `yes` ended by SIGPIPE, as with a default disposition
  EXPECT_EQ(child->err, "");
}

TEST(RunProcess, ChildReadsAllOfItsInput) {
  const std::string input(1 << 20, 'z');
  auto result = RunProcess({.program = "/bin/sh", .args = {"-c", "wc -c"}, .input = input});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(std::stoul(result->out), input.size());
}

}  // namespace
}  // namespace orvak::platform
