// The shell runner's PowerShell session under Wine, against the project's fake PowerShell in
// the place Windows keeps PowerShell. Like Windows PowerShell, the fake reads and writes its
// piped streams in the console's code page (an OEM page) until a session switches its output
// to UTF-8, so what crosses here in UTF-8 crosses a real code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "platform/paths.h"
#include "platform/pipe_process.h"
#include "platform/win_text.h"
#include "shell/execute_shell.h"
#include "shell/session_protocol.h"

namespace orvak::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kProductQuery[] = "Get-CimInstance Win32_Processor | Select-Object -ExpandProperty Name";
constexpr char kProduct[] = "Intel\u00ae Core\u2122 i7-8650U CPU @ 1.90GHz";

class ShellSessionUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing to show on a machine whose code page is UTF-8 already.
    ASSERT_NE(::GetOEMCP(), static_cast<UINT>(CP_UTF8));
    wchar_t system[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    powershell_ = fs::path(std::wstring(system, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    fs::create_directories(powershell_.parent_path());
    if (fs::exists(powershell_)) fs::rename(powershell_, Aside());
    fs::copy_file(platform::ExecutablePath().value().parent_path() / "powershell.exe", powershell_);

    root_ = fs::temp_directory_path() /
            ("orvak-shell-wine-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "machine" / "fake-powershell");
    // The fake finds its scenario and records under this folder; children inherit it.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"ORVAK_SIM_ROOT", root_.wstring().c_str()));
  }

  void TearDown() override {
    for (int i = 0; i < 600 && RunningShellWorkers() > 0; ++i) ::Sleep(50);
    std::error_code ec;
    ::SetEnvironmentVariableW(L"ORVAK_SIM_ROOT", nullptr);
    fs::remove(powershell_, ec);
    if (fs::exists(Aside(), ec)) fs::rename(Aside(), powershell_, ec);
    fs::remove_all(root_, ec);
  }

  fs::path Aside() const { return fs::path(powershell_) += L".orvak-aside"; }

  void Answer(const json::Value& answers) const {
    std::ofstream(root_ / "machine" / "fake-powershell" / "scenario.json", std::ios::binary)
        << json::Value{{"answers", answers}}.dump();
  }

  // The commands the fake received, as it decoded them.
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    std::ifstream in(root_ / "machine" / "fake-powershell" / "events.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      auto event = json::Parse(line);
      if (event && event->value("event", "") == "command") commands.push_back(event->value("text", ""));
    }
    return commands;
  }

  fs::path powershell_;
  fs::path root_;
};

TEST_F(ShellSessionUnderWine, NonAsciiPathAndProductNameCrossTheConsoleCodePage) {
  // A real file in a folder outside ASCII, whose version the shell reads.
  const fs::path folder = root_ / L"Donn\u00e9es" / L"Intel\u00ae";
  fs::create_directories(folder);
  std::ofstream(folder / L"\u00e9t\u00e9.exe", std::ios::binary) << "MZ\norvak-image: tool 5.2.1\n";
  const std::string path = platform::Narrow(folder.wstring()) + "\\\u00e9t\u00e9.exe";
  const std::string version_query = "[System.Diagnostics.FileVersionInfo]::GetVersionInfo('" + path + "').FileVersion";
  const std::string quoted = "Write-Output " + PowerShellLiteral("l\u2019\u00e9t\u00e9");
  Answer({{kProductQuery, {{"stdout", std::string(kProduct) + "\r\n"}}}, {quoted, {{"stdout", "ok\r\n"}}}});

  auto version = ExecuteShell(version_query, 60s);
  EXPECT_TRUE(version.rvalue) << (version.err ? version.err->text() : "");
  EXPECT_EQ(version.stdout_text, "5.2.1\r\n");

  auto product = ExecuteShell(kProductQuery, 60s);
  EXPECT_TRUE(product.rvalue) << (product.err ? product.err->text() : "");
  EXPECT_EQ(product.stdout_text, std::string(kProduct) + "\r\n");

  auto literal = ExecuteShell(quoted, 60s);
  EXPECT_TRUE(literal.rvalue) << (literal.err ? literal.err->text() : "");
  EXPECT_EQ(literal.stdout_text, "ok\r\n");

  EXPECT_EQ(Commands(), (std::vector<std::string>{version_query, kProductQuery, quoted}));
}

// What the session mends: a command sent in raw UTF-8 reaches the shell garbled, and output
// comes in the console's code page until the session's opening line.
TEST_F(ShellSessionUnderWine, WithoutTheOpeningLineAndBase64TheCodePageGarbles) {
  const std::string command = "Get-Item -LiteralPath 'C:\\Donn\u00e9es\\\u00e9t\u00e9.txt'";
  Answer({{command, {{"stdout", "found\r\n"}}}, {kProductQuery, {{"stdout", std::string(kProduct) + "\r\n"}}}});
  auto process = platform::PipeProcess::Start({.program = "powershell.exe", .args = {"-NoExit", "-Command", "-"}, .hidden = true});
  ASSERT_TRUE(process) << process.error().text();

  // Sends `line` as it is, then the marker line; returns (stdout, stderr).
  auto run = [&](const std::string& line) {
    const std::string marker = "orvak-end-0123456789abcdef01234567";
    EXPECT_FALSE((*process)->Write(line + FrameCommand("", marker)).has_value());
    std::string texts[2];
    const platform::OutputStream streams[2] = {platform::OutputStream::kStderr, platform::OutputStream::kStdout};
    for (int i = 0; i < 2; ++i) {
      while (!texts[i].ends_with(MarkerTail(marker))) {
        auto chunk = (*process)->Read(streams[i]);
        if (!chunk || chunk->empty()) break;
        texts[i] += *chunk;
      }
      if (texts[i].ends_with(MarkerTail(marker))) texts[i].resize(texts[i].size() - MarkerTail(marker).size());
    }
    return std::pair(texts[1], texts[0]);
  };

  auto [raw_out, raw_err] = run(command);
  EXPECT_EQ(raw_out, "");
  EXPECT_NE(raw_err, "");
  auto [oem_out, oem_err] = run(kProductQuery);
  EXPECT_EQ(oem_err, "");
  EXPECT_TRUE(oem_out.starts_with("Intel")) << oem_out;
  EXPECT_NE(oem_out, std::string(kProduct) + "\r\n");

  ASSERT_FALSE((*process)->Write(kStartLine).has_value());
  auto [out, err] = run(CommandLine(command));
  EXPECT_EQ(out, "found\r\n");
  auto [utf8_out, utf8_err] = run(kProductQuery);
  EXPECT_EQ(utf8_out, std::string(kProduct) + "\r\n");

  ASSERT_FALSE((*process)->Write(kExitLine).has_value());
  EXPECT_EQ((*process)->Wait().value_or(-1), 0);
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_NE(commands[0], command);
  EXPECT_EQ(commands[2], command);
}

}  // namespace
}  // namespace orvak::shell
