#include "shell/execute_shell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/powershell_session.h"
#include "shell/session_protocol.h"
#include "tests/support/machine_tools.h"
#include "tests/support/real_powershell.h"
#include "tests/support/sim_machine.h"

namespace orvak::shell {
namespace {

using namespace std::chrono_literals;
using testing::SimMachine;

// The shell runner against real PowerShell as the machine's powershell.exe, with the console
// code page of a Western European Windows (850), in which Windows PowerShell reads and writes
// piped streams. Every call starts a PowerShell (about a second), so each test makes few calls.
class ExecuteShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallRealPowerShell(machine_);
    testing::SetConsoleCodePage(machine_, 850);
  }
  // Abandoned workers must be done before the machine folder goes away.
  void TearDown() override { WaitForWorkers(); }

  static void WaitForWorkers() {
    for (int i = 0; i < 600 && RunningShellWorkers() > 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(RunningShellWorkers(), 0u);
  }

  std::vector<std::string> Starts() const {
    std::vector<std::string> starts;
    std::ifstream in(machine_.MachineDir() / "powershell-starts.log");
    for (std::string line; std::getline(in, line);) starts.push_back(line);
    return starts;
  }

  SimMachine machine_;
};

TEST_F(ExecuteShellTest, ReturnsStandardOutputExactlyAsWritten) {
  struct Case {
    const char* command;
    std::string out;
  } cases[] = {
      {"Write-Output a", "a\r\n"},
      {"$null = 1", ""},
      // Lines written by .NET end in LF on Linux: the machine's shell gives CR LF, as Windows does.
      {"[Console]::Out.Write(\" two`n`nlines `n\")", " two\r\n\r\nlines \r\n"},
      {"[Console]::Out.Write('no line end')", "no line end"},
      // Non-ASCII text arrives as UTF-8 both ways.
      {"Write-Output 'Intel(R) \u00ae Caf\u00e9'", "Intel(R) \u00ae Caf\u00e9\r\n"},
  };
  for (const auto& c : cases) {
    auto [ok, err, out] = ExecuteShell(c.command, 60s);
    EXPECT_TRUE(ok) << c.command;
    EXPECT_FALSE(err.has_value()) << err->text();
    EXPECT_EQ(out, c.out) << c.command;
  }
  // One fresh session per command, started the documented way.
  EXPECT_EQ(Starts(), std::vector<std::string>(std::size(cases), "-NoExit -Command -"));
}

TEST_F(ExecuteShellTest, NonAsciiPathsAndNamesTravelAsUtf8BothWays) {
  // A folder and a file name outside ASCII, with a typographic quote inside the literal, and a
  // product name as inventories report it.
  const std::string path = "C:\\Donn\u00e9es\\l\u2019\u00e9t\u00e9.txt";
  const std::string name = "Intel\u00ae Core\u2122 i7-8650U";
  machine_.WriteFile("C:/Donn\u00e9es/placeholder", "");
  auto written = ExecuteShell("Set-Content -LiteralPath " + PowerShellLiteral(path) + " -Value " + PowerShellLiteral(name) +
                                  " -Encoding UTF8; Get-Content -LiteralPath " + PowerShellLiteral(path) + " -Encoding UTF8",
                              60s);
  EXPECT_TRUE(written.rvalue) << (written.err ? written.err->text() : "");
  EXPECT_EQ(written.stdout_text, name + "\r\n");
  EXPECT_TRUE(machine_.Exists("C:/Donn\u00e9es/l\u2019\u00e9t\u00e9.txt"));

  // Text made inside the shell, and an error that quotes the path: UTF-8 on both streams.
  auto made = ExecuteShell("Write-Output ('Intel' + [char]0xAE + ' Core' + [char]0x2122)", 60s);
  EXPECT_EQ(made.stdout_text, "Intel\u00ae Core\u2122\r\n");
  const std::string missing = "Get-Item -LiteralPath 'C:\\Donn\u00e9es\\absent\u00e9.txt'";
  auto failed = ExecuteShell(missing, 60s);
  EXPECT_FALSE(failed.rvalue);
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_NE(failed.err->text().find("absent\u00e9.txt"), std::string::npos) << failed.err->text();
  EXPECT_TRUE(failed.err->text().ends_with(": " + missing)) << failed.err->text();

  // Bytes that are no UTF-8 at all come back as they were written.
  auto raw = ExecuteShell("$o = [Console]::OpenStandardOutput(); $o.Write([byte[]](0xFF, 0x41, 0xC3), 0, 3); $o.Flush()", 60s);
  EXPECT_TRUE(raw.rvalue) << (raw.err ? raw.err->text() : "");
  EXPECT_EQ(raw.stdout_text, "\xFF\x41\xC3");
}

TEST_F(ExecuteShellTest, CommandsThatTravelInBase64ActAsIfTyped) {
  // The exit code of a native program stays for the next statement, and `exit` ends the shell.
  auto code = ExecuteShell("powershell -NoProfile -Command 'exit 7'; Write-Output \"caf\u00e9 $LASTEXITCODE\"", 60s);
  EXPECT_TRUE(code.rvalue) << (code.err ? code.err->text() : "");
  EXPECT_EQ(code.stdout_text, "caf\u00e9 7\r\n");
  auto ended = ExecuteShell("Write-Output caf\u00e9; exit 3", 60s);
  ASSERT_TRUE(ended.err.has_value());
  EXPECT_EQ(ended.err->text(), "the PowerShell session ended before the command finished: Write-Output caf\u00e9; exit 3");
  // A terminating error abandons the rest of the command, not the session.
  auto thrown = ExecuteShell("throw 'caf\u00e9'; Write-Output after", 60s);
  ASSERT_TRUE(thrown.err.has_value());
  EXPECT_NE(thrown.err->text().find("caf\u00e9"), std::string::npos) << thrown.err->text();
  EXPECT_FALSE(thrown.err->text().starts_with("the PowerShell session ended")) << thrown.err->text();

  // What the shell received: the opening line, then the command in ASCII.
  testing::RealPowerShell shell(machine_);
  EXPECT_EQ(shell.Commands().back(), "throw 'caf\u00e9'; Write-Output after");
  std::ifstream in(machine_.MachineDir() / "powershell-input.log", std::ios::binary);
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(input.starts_with(std::string(kStartLine))) << input;
  EXPECT_TRUE(std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST_F(ExecuteShellTest, AnythingOnStandardErrorFailsAndDropsTheOutput) {
  const std::string written = "Write-Output partial; [Console]::Error.WriteLine('it broke')";
  auto [ok, err, out] = ExecuteShell(written, 60s);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "it broke\r\n: " + written);
  EXPECT_EQ(out, "");

  // A cmdlet's error, and a terminating one that abandons the rest of its line: both reach
  // the caller at once, not at the time-out.
  for (const char* command : {"Get-Item C:/nothere; Write-Output after", "throw 'boom'; Write-Output after",
                              "Get-Item C:/nothere -ErrorAction Stop; Write-Output after"}) {
    auto start = std::chrono::steady_clock::now();
    auto failed = ExecuteShell(command, 120s);
    EXPECT_FALSE(failed.rvalue) << command;
    ASSERT_TRUE(failed.err.has_value()) << command;
    EXPECT_NE(failed.err->text().find(command), std::string::npos) << failed.err->text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100s) << command;
  }
}

TEST_F(ExecuteShellTest, WarningsAndVerboseTextAreOutputNotErrors) {
  // As Windows PowerShell does under redirection: prefixed lines on standard output, and no
  // progress display at all.
  auto [ok, err, out] =
      ExecuteShell("Write-Progress -Activity a -Status b; Write-Warning w; Write-Verbose v -Verbose; 'done'", 60s);
  EXPECT_TRUE(ok) << (err ? err->text() : "");
  EXPECT_EQ(out, "WARNING: w\r\nVERBOSE: v\r\ndone\r\n");
}

TEST_F(ExecuteShellTest, ReadsLargeOutputOnBothStreamsAtOnce) {
  auto [ok, err, out] = ExecuteShell("[Console]::Out.Write('o' * 300000)", 60s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, std::string(300'000, 'o'));

  auto both = ExecuteShell("[Console]::Out.Write('o' * 300000); [Console]::Error.Write('e' * 300000)", 60s);
  EXPECT_FALSE(both.rvalue);
  ASSERT_TRUE(both.err.has_value());
  EXPECT_TRUE(both.err->text().starts_with(std::string(300'000, 'e') + ": ")) << both.err->text().substr(0, 100);
}

// The processes that run for this machine (its root in their environment), this one aside.
std::vector<std::string> MachineProcesses(const SimMachine& machine) {
  const std::string self = std::filesystem::read_symlink("/proc/self").string();
  const std::string mark = "ORVAK_SIM_ROOT=" + machine.root().string();
  std::vector<std::string> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);  // empty once it has ended
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == mark) pids.push_back(pid);
    }
  }
  return pids;
}

// Waits until no process of the machine is left: a killed process may take a moment to go.
std::vector<std::string> LeftProcesses(const SimMachine& machine) {
  auto left = MachineProcesses(machine);
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = MachineProcesses(machine);
  }
  return left;
}

TEST_F(ExecuteShellTest, TimeOutEndsTheShellAndEverythingItStarted) {
  const std::string command = "Start-Sleep -Seconds 600; Write-Output late";
  auto [ok, err, out] = ExecuteShell(command, 200ms);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "Shell command command '" + command + "' timed out");
  EXPECT_EQ(out, "");

  // The worker ends with its session, long before the command could have.
  WaitForWorkers();
  EXPECT_EQ(LeftProcesses(machine_), std::vector<std::string>{});

  auto zero = ExecuteShell("Write-Output x", 0ms);
  EXPECT_FALSE(zero.rvalue);
  ASSERT_TRUE(zero.err.has_value());
  EXPECT_EQ(zero.err->text(), "Shell command command 'Write-Output x' timed out");
}

// A helper that the command started holds the shell's output (through the machine's line-end
// filter) and would sleep ten minutes: ending the session ends it too, and the running command
// returns at once.
TEST_F(ExecuteShellTest, KillEndsTheSessionWithAHelperHoldingItsOutput) {
  auto session = PowerShellSession::Start();
  ASSERT_TRUE(session) << session.error().text();
  const std::string command =
      "$helper = [Diagnostics.Process]::Start('/bin/sleep', '600'); "
      "Set-Content -LiteralPath C:/pids.txt -Value \"$PID $($helper.Id)\"; Start-Sleep -Seconds 600";
  PowerShellSession::Output output;
  std::jthread running([&] { output = (*session)->Execute(command); });
  std::string shell_pid, helper_pid;
  for (int i = 0; i < 1200 && helper_pid.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream(machine_.Path("C:/pids.txt")) >> shell_pid >> helper_pid;
  }
  ASSERT_FALSE(helper_pid.empty()) << "the command never started its helper";
  (*session)->Kill();
  const auto left = LeftProcesses(machine_);
  EXPECT_EQ(left, std::vector<std::string>{});
  for (const auto& pid : left) ::kill(std::stoi(pid), SIGKILL);  // a failure must not hang the test
  running.join();
  ASSERT_TRUE(output.error.has_value());
  EXPECT_EQ(output.error->text(), "the PowerShell session ended before the command finished: " + command);
  (*session)->Exit();
}

// Programs named inside commands are looked up by PowerShell itself: a decoy first on this
// process's PATH, or in its current folder, never runs, and the shell works in the system
// folder (the machine's bin folder stands in for it).
TEST_F(ExecuteShellTest, ProgramsNamedInCommandsComeFromTheSystemFolders) {
  testing::InstallMachineTools(machine_);
  const auto decoys = machine_.Path("C:/Users/Public/tools");
  const auto marker = machine_.Path("C:/decoy-ran.txt");
  std::filesystem::create_directories(decoys);
  for (const char* name : {"wmic", "wmic.exe", "sc.exe"}) {
    std::ofstream(decoys / name) << "#!/bin/sh\necho " << name << " >>" << marker.string() << "\n";
    std::filesystem::permissions(decoys / name, std::filesystem::perms::owner_all);
  }
  const std::string previous_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto previous_folder = std::filesystem::current_path();
  ::setenv("PATH", (decoys.string() + ":" + previous_path).c_str(), 1);
  std::filesystem::current_path(decoys);
  auto architecture = ExecuteShell("wmic OS get OSArchitecture", 60s);
  auto service = ExecuteShell("powershell sc.exe query Spooler", 60s);
  auto folder = ExecuteShell("[Environment]::CurrentDirectory", 60s);
  ::setenv("PATH", previous_path.c_str(), 1);
  std::filesystem::current_path(previous_folder);

  EXPECT_FALSE(std::filesystem::exists(marker)) << "a decoy ran";
  EXPECT_TRUE(architecture.rvalue) << (architecture.err ? architecture.err->text() : "");
  EXPECT_NE(architecture.stdout_text.find("64-bit"), std::string::npos) << architecture.stdout_text;
  EXPECT_TRUE(service.err || service.rvalue);  // whatever the machine's sc said, it was the machine's
  EXPECT_EQ(folder.stdout_text, (machine_.MachineDir() / "bin").string() + "\r\n");
}

TEST_F(ExecuteShellTest, MissingPowerShellIsAStartError) {
  for (const char* name : {"powershell.exe", "powershell"}) std::filesystem::remove(machine_.MachineDir() / "bin" / name);
  auto [ok, err, out] = ExecuteShell("Get-Anything", 10s);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "exec: \"powershell.exe\": executable file not found in %PATH%");
  EXPECT_EQ(out, "");
}

TEST_F(ExecuteShellTest, ShellEndingMidCommandFailsAtOnce) {
  auto quiet = ExecuteShell("Write-Output bye; exit", 60s);
  EXPECT_FALSE(quiet.rvalue);
  ASSERT_TRUE(quiet.err.has_value());
  EXPECT_EQ(quiet.err->text(), "the PowerShell session ended before the command finished: Write-Output bye; exit");
  EXPECT_EQ(quiet.stdout_text, "");

  auto loud = ExecuteShell("[Console]::Error.WriteLine('fatal'); exit 3", 60s);
  ASSERT_TRUE(loud.err.has_value());
  EXPECT_EQ(loud.err->text(), "fatal\r\n: [Console]::Error.WriteLine('fatal'); exit 3");
}

TEST_F(ExecuteShellTest, ConcurrentCallsEachGetTheirOwnShell) {
  const int kCalls = 3;
  std::vector<ShellResult> results(kCalls);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&results, i] { results[i] = ExecuteShell("Write-Output " + std::to_string(i) + "; $PID", 120s); });
    }
  }
  std::vector<std::string> pids;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(results[i].rvalue);
    const std::string& out = results[i].stdout_text;
    ASSERT_TRUE(out.starts_with(std::to_string(i) + "\r\n")) << out;
    pids.push_back(out.substr(3));
  }
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::unique(pids.begin(), pids.end()), pids.end());
  EXPECT_EQ(Starts().size(), static_cast<size_t>(kCalls));
}

TEST(PowerShellLiteral, EveryQuoteCharacterIsDoubled) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"Jo O'Doe; rm x", "'Jo O''Doe; rm x'"},
      {"\u2018a\u2019b\u201ac\u201bd", "'\u2018\u2018a\u2019\u2019b\u201a\u201ac\u201b\u201bd'"},
      // Near neighbours of those quotes are left alone.
      {"\u2017\u201c\u00e9", "'\u2017\u201c\u00e9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellLiteral(c.text), c.literal) << c.text;
}

TEST(SessionProtocol, OnlyCommandsOutsideAsciiTravelInBase64) {
  struct Case {
    std::string command;
    bool as_is;
  } cases[] = {
      {"Get-Service | Where-Object {$_.Name -like 'x*'}", true},
      {"", true},
      {"Get-Item 'C:\\Donn\u00e9es'", false},
      {"Write-Output '\u2019'", false},
      {std::string("bad \xFF\xC3 bytes"), false},
  };
  for (const auto& c : cases) {
    const std::string line = CommandLine(c.command);
    EXPECT_EQ(line == c.command, c.as_is) << c.command;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; })) << line;
    EXPECT_EQ(CommandOfLine(line), c.command);
    EXPECT_TRUE(FrameCommand(c.command, "orvak-end-0").starts_with(line + "\r\n"));
  }
}

TEST(SessionProtocol, FramedCommandCarriesAFreshMarkerOnALineOfItsOwn) {
  auto m1 = NewEndMarker();
  auto m2 = NewEndMarker();
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(*m1, *m2);

  const std::string command = "echo 'x'; [Console]::Error.WriteLine('y')";
  std::string lines = FrameCommand(command, *m1);
  ASSERT_TRUE(lines.starts_with(command + "\r\n"));
  ASSERT_TRUE(lines.ends_with("\r\n"));
  std::string marker_line = lines.substr(command.size() + 2, lines.size() - command.size() - 4);
  EXPECT_EQ(marker_line.find('\n'), std::string::npos);
  EXPECT_EQ(ParseMarkerLine(marker_line), *m1);
  EXPECT_EQ(ParseMarkerLine(command), std::nullopt);
  EXPECT_EQ(ParseMarkerLine("Get-Date"), std::nullopt);
}

}  // namespace
}  // namespace orvak::shell
