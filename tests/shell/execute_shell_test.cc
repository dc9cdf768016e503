#include "shell/execute_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "shell/session_protocol.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/sim_machine.h"

namespace orvak::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakePowerShell;
using testing::PowerShellReply;
using testing::SimMachine;

bool Contains(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

class ExecuteShellTest : public ::testing::Test {
 protected:
  // Abandoned workers must be done before the machine folder goes away.
  void TearDown() override { WaitForWorkers(); }

  static void WaitForWorkers() {
    for (int i = 0; i < 600 && RunningShellWorkers() > 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(RunningShellWorkers(), 0u);
  }

  SimMachine machine_;
};

TEST_F(ExecuteShellTest, ReturnsStandardOutputExactlyAsWritten) {
  FakePowerShell shell(machine_);
  const std::vector<std::string> outputs = {"a\r\n", "", " two\r\n\r\nlines \r\n", "no line end"};
  for (const auto& text : outputs) {
    shell.Answer("Get-Thing", PowerShellReply{.out = text});
    auto [ok, err, out] = ExecuteShell("Get-Thing", 10s);
    EXPECT_TRUE(ok) << text;
    EXPECT_FALSE(err.has_value()) << err->text();
    EXPECT_EQ(out, text);
  }
  // One fresh session per command, started the documented way and told to exit.
  auto events = shell.Events();
  ASSERT_EQ(events.size(), 4 * outputs.size());
  EXPECT_EQ(events[0], "start -NoExit -Command -");
  EXPECT_EQ(events[1], "command Get-Thing");
  EXPECT_EQ(events[2], "answered Get-Thing");
  EXPECT_EQ(events[3], "exit");
}

TEST_F(ExecuteShellTest, AnythingOnStandardErrorFailsAndDropsTheOutput) {
  FakePowerShell shell(machine_);
  shell.Answer("Get-Broken", PowerShellReply{.out = "partial\r\n", .err = "it broke\r\n"});
  auto [ok, err, out] = ExecuteShell("Get-Broken", 10s);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "it broke\r\n: Get-Broken");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Contains(shell.Events(), "exit"));
}

TEST_F(ExecuteShellTest, ReadsLargeOutputOnBothStreamsAtOnce) {
  FakePowerShell shell(machine_);
  std::string big_out(300'000, 'o'), big_err(300'000, 'e');
  big_out += "\r\n";
  shell.Answer("Get-Big", PowerShellReply{.out = big_out});
  shell.Answer("Get-BigBoth", PowerShellReply{.out = big_out, .err = big_err});

  auto [ok, err, out] = ExecuteShell("Get-Big", 30s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, big_out);

  auto both = ExecuteShell("Get-BigBoth", 30s);
  EXPECT_FALSE(both.rvalue);
  ASSERT_TRUE(both.err.has_value());
  EXPECT_EQ(both.err->text(), big_err + ": Get-BigBoth");
}

TEST_F(ExecuteShellTest, TimeOutReturnsWhileTheCommandGoesOn) {
  FakePowerShell shell(machine_);
  shell.Answer("Start-Sleep 3", PowerShellReply{.out = "late\r\n", .delay_ms = 3000});
  auto [ok, err, out] = ExecuteShell("Start-Sleep 3", 200ms);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "Shell command command 'Start-Sleep 3' timed out");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(Contains(shell.Events(), "answered Start-Sleep 3"));

  // The abandoned worker finishes the command and closes its session normally.
  WaitForWorkers();
  auto events = shell.Events();
  EXPECT_TRUE(Contains(events, "answered Start-Sleep 3"));
  EXPECT_TRUE(Contains(events, "exit"));
}

TEST_F(ExecuteShellTest, ZeroTimeOutTimesOutWhenNoResultIsWaiting) {
  FakePowerShell shell(machine_);
  shell.Answer("Get-Slow", PowerShellReply{.out = "x\r\n", .delay_ms = 500});
  auto [ok, err, out] = ExecuteShell("Get-Slow", 0ms);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "Shell command command 'Get-Slow' timed out");
  EXPECT_EQ(out, "");
}

TEST_F(ExecuteShellTest, MissingPowerShellIsAStartError) {
  auto [ok, err, out] = ExecuteShell("Get-Anything", 10s);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "exec: \"powershell.exe\": executable file not found in %PATH%");
  EXPECT_EQ(out, "");
}

TEST_F(ExecuteShellTest, ShellEndingMidCommandFailsAtOnce) {
  FakePowerShell shell(machine_);
  shell.Answer("Stop-Shell", PowerShellReply{.out = "bye\r\n", .end_session = true});
  shell.Answer("Stop-ShellLoudly", PowerShellReply{.err = "fatal\r\n", .end_session = true});

  auto quiet = ExecuteShell("Stop-Shell", 30s);
  EXPECT_FALSE(quiet.rvalue);
  ASSERT_TRUE(quiet.err.has_value());
  EXPECT_EQ(quiet.err->text(), "the PowerShell session ended before the command finished: Stop-Shell");
  EXPECT_EQ(quiet.stdout_text, "");

  auto loud = ExecuteShell("Stop-ShellLoudly", 30s);
  ASSERT_TRUE(loud.err.has_value());
  EXPECT_EQ(loud.err->text(), "fatal\r\n: Stop-ShellLoudly");
}

TEST_F(ExecuteShellTest, ConcurrentCallsEachGetTheirOwnShell) {
  FakePowerShell shell(machine_);
  const int kCalls = 4;
  for (int i = 0; i < kCalls; ++i) {
    shell.Answer("Get-Item " + std::to_string(i), PowerShellReply{.out = std::to_string(i) + "\r\n", .delay_ms = 200});
  }
  std::vector<ShellResult> results(kCalls);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&results, i] { results[i] = ExecuteShell("Get-Item " + std::to_string(i), 30s); });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(results[i].rvalue);
    EXPECT_EQ(results[i].stdout_text, std::to_string(i) + "\r\n");
  }
  auto events = shell.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("start "); }),
            kCalls);
}

TEST(SessionProtocol, FramedCommandRoundTripsWithAFreshMarkerEachTime) {
  auto m1 = NewEndMarker();
  auto m2 = NewEndMarker();
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(*m1, *m2);

  const std::string command = "echo 'x'; [Console]::Error.WriteLine('y')";
  std::string line = FrameCommand(command, *m1);
  ASSERT_TRUE(line.ends_with("\r\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
  auto parsed = ParseFramedCommand(std::string_view(line).substr(0, line.size() - 2));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->command, command);
  EXPECT_EQ(parsed->marker, *m1);
  EXPECT_FALSE(ParseFramedCommand("Get-Date").has_value());
}

}  // namespace
}  // namespace orvak::shell
