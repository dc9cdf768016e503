#include "shell/execute_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "shell/session_protocol.h"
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

TEST_F(ExecuteShellTest, TimeOutReturnsWhileTheCommandGoesOn) {
  const std::string command = "Start-Sleep -Seconds 3; Set-Content -LiteralPath C:/late.txt -Value late";
  auto [ok, err, out] = ExecuteShell(command, 200ms);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "Shell command command '" + command + "' timed out");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(machine_.Exists("C:/late.txt"));

  // The abandoned worker finishes the command and closes its session normally.
  WaitForWorkers();
  EXPECT_TRUE(machine_.Exists("C:/late.txt"));

  auto zero = ExecuteShell("Write-Output x", 0ms);
  EXPECT_FALSE(zero.rvalue);
  ASSERT_TRUE(zero.err.has_value());
  EXPECT_EQ(zero.err->text(), "Shell command command 'Write-Output x' timed out");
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
