#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/sim_machine.h"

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

// Whether the process is gone: no entry, or a zombie nobody has reaped yet (it runs no more).
bool Gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

std::string ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string pid;
  in >> pid;
  return pid;
}

// Each tool leaves a grandchild that would sleep far beyond the test's own time limit; the
// call ends anyway, and the grandchild with it. A tool that hangs fails with a time-out; a
// tool that ended keeps its result although its grandchild still held the output pipe.
TEST(RunProcess, ATimeOutOrALeftoverHoldingThePipeEndsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    bool times_out;
  };
  const auto dir = std::filesystem::temp_directory_path() / ("orvak-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pid_file = (dir / "grandchild").string();
  const Case cases[] = {
      {"hung tool", "sleep 3000 & echo $! >" + pid_file + "; echo partial; sleep 3000", true},
      {"hung tool with closed streams", "sleep 3000 >/dev/null 2>&1 & echo $! >" + pid_file + "; exec >&- 2>&-; sleep 3000",
       true},
      {"leftover holds the output", "sleep 3000 & echo $! >" + pid_file + "; echo done; exit 4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = RunProcess({.program = "/bin/sh", .args = {"-c", c.script}, .timeout = std::chrono::milliseconds(300)});
    if (c.times_out) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), "exec: \"/bin/sh\": timed out after 300 ms");
    } else {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->exit_code, 4);
      EXPECT_EQ(result->out, "done\n");
    }
    const std::string grandchild = ReadPid(pid_file);
    ASSERT_FALSE(grandchild.empty());
    // SIGKILL is delivered at once, but the process may take a moment to become a zombie.
    for (int i = 0; i < 200 && !Gone(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Gone(grandchild)) << grandchild;
  }
  std::filesystem::remove_all(dir);
}

// A tool that looks programs up itself sees only the system folders (the machine's bin folder
// first, the host's own last) and works in the system folder; the rest of the environment is
// this process's.
TEST(RunProcess, SystemEnvironmentNamesOnlyTheSystemFolders) {
  testing::SimMachine m;
  const auto bin = m.MachineDir() / "bin";
  std::filesystem::create_directories(bin);
  ::setenv("ORVAK_TEST_MARK", "kept", 1);
  auto r = RunProcess({.program = "/bin/sh",
                       .args = {"-c", "echo \"$PATH\"; pwd; echo \"$ORVAK_TEST_MARK\""},
                       .system_environment = true});
  ::unsetenv("ORVAK_TEST_MARK");
  ASSERT_TRUE(r) << r.error().text();
  const std::string windows = (m.root() / "C" / "Windows").string();
  EXPECT_EQ(r->out, bin.string() + ":" + windows + "/System32:" + windows + "/System32/wbem:" + windows +
                        "/System32/WindowsPowerShell/v1.0:" + windows + ":/usr/bin:/bin\n" + bin.string() + "\nkept\n");
}

}  // namespace
}  // namespace orvak::platform
