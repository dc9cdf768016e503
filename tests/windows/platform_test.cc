// The Win32 side of the platform seam, against the real facilities (under Wine in CI).
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/held_file.h"
#include "platform/installed_products.h"
#include "platform/local_time.h"
#include "platform/network_interfaces.h"
#include "platform/paths.h"
#include "platform/pipe_process.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "platform/protected_folder.h"
#include "platform/remove_tree.h"
#include "platform/registry.h"
#include "platform/self_replace.h"
#include "platform/signature.h"
#include "platform/stack_trace.h"
#include "platform/uptime.h"

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;

// The helper program is built beside this test program.
fs::path Child() { return ExecutablePath().value().parent_path() / ORVAK_TEST_CHILD; }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() / ("orvak-win-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "<length>:<text>" records, as the child prints its arguments.
std::vector<std::string> ParseArgs(const std::string& out) {
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < out.size()) {
    if (out[pos] == '\r' || out[pos] == '\n') {
      ++pos;
      continue;
    }
    size_t colon = out.find(':', pos);
    if (colon == std::string::npos) break;
    size_t len = std::stoul(out.substr(pos, colon - pos));
    args.push_back(out.substr(colon + 1, len));
    pos = colon + 1 + len;
  }
  return args;
}

TEST(WinCommandLine, ArgumentsArriveAsGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "two words", ""},
      {"say \"hi\"", "\"", "\\\"", "a\\\\\"b"},
      {"C:\\Program Files\\", "trailing\\\\", "\\", "dir\\sub\\"},
      {"tab\there", "a\"b c\"d", "\\\\server\\share"},
  };
  for (const auto& args : cases) {
    ProcessSpec spec{.program = Child().string(), .args = {"args"}};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto result = RunProcess(spec);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(ParseArgs(result->out), args) << BuildCommandLine("child", args);
  }
}

TEST(WinProcess, CapturesBothStreamsInputAndExitCode) {
  std::string input(3 << 20, 'x');  // more than any pipe buffer
  auto result = RunProcess({.program = Child().string(), .args = {"cat", "7"}, .input = input, .hidden = true});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exit_code, 7);
  EXPECT_EQ(result->out.size(), input.size());
  EXPECT_EQ(result->out, input);
  EXPECT_EQ(result->err, "done");
}

TEST(WinProcess, ChildThatReadsNothingGivesItsExitStatus) {
  std::string input(1 << 20, 'y');
  auto result = RunProcess({.program = Child().string(), .args = {"exit", "5"}, .input = input});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exit_code, 5);
}

TEST(WinProcess, MissingProgramsAreErrors) {
  auto by_path = RunProcess({.program = "C:\\no\\such\\program.exe"});
  ASSERT_FALSE(by_path);
  EXPECT_NE(by_path.error().text().find("exec: \"C:\\no\\such\\program.exe\""), std::string::npos);
  auto by_name = RunProcess({.program = "no-such-program-anywhere"});
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().text(), "exec: \"no-such-program-anywhere\": executable file not found in %PATH%");
}

TEST(WinProcess, BareNamesAreFoundOnTheSearchPath) {
  auto found = ResolveProgram("cmd");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(fs::path(*found).filename().string().size(), 7u);  // cmd.exe, in whatever case
}

TEST(WinProcess, DetachedChildOutlivesItsStart) {
  TempDir dir;
  fs::path marker = dir.path() / "touched";
  ASSERT_TRUE(StartDetached({.program = Child().string(), .args = {"touch", marker.string(), "200"}}));
  EXPECT_FALSE(PathExists(marker));  // it has not waited for the child
  for (int i = 0; i < 100 && !PathExists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(PathExists(marker));
}

TEST(WinPipeProcess, ConversationAndEndOfStreams) {
  auto p = PipeProcess::Start({.program = Child().string(), .args = {"cat", "3"}, .hidden = true});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_FALSE((*p)->Write("ping"));
  auto echoed = (*p)->Read(OutputStream::kStdout);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ping");
  (*p)->CloseInput();
  std::string rest;
  while (true) {
    auto chunk = (*p)->Read(OutputStream::kStdout);
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    rest += *chunk;
  }
  EXPECT_EQ(rest, "");
  auto err = (*p)->Read(OutputStream::kStderr);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "done");
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_FALSE((*p)->Wait());
  EXPECT_TRUE((*p)->Write("late"));
}

TEST(WinPipeProcess, NoOtherChildInheritsThePipes) {
  // A second child started while the first one's input is open must not hold a copy of
  // it, or closing that input would never reach the first child.
  auto first = PipeProcess::Start({.program = Child().string(), .args = {"wait-input"}});
  ASSERT_TRUE(first) << first.error().text();
  auto second = PipeProcess::Start({.program = Child().string(), .args = {"wait-input"}});
  ASSERT_TRUE(second) << second.error().text();
  (*first)->CloseInput();
  auto end = (*first)->Read(OutputStream::kStdout);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
  auto code = (*first)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  auto second_code = (*second)->Wait();
  ASSERT_TRUE(second_code);
  EXPECT_EQ(*second_code, 0);
}

// What the start gate does to a new build that overruns its time: the child ends at once,
// its streams close, and its status is the one Kill gives it.
TEST(WinPipeProcess, KillEndsAChildThatWouldNotEnd) {
  auto p = PipeProcess::Start({.program = Child().string(), .args = {"wait-input"}});
  ASSERT_TRUE(p) << p.error().text();
  (*p)->Kill();
  auto out = (*p)->Read(OutputStream::kStdout);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  (*p)->Kill();  // once waited for: nothing
}

TEST(WinPipeProcess, WritingToAChildThatEndedIsAnError) {
  auto p = PipeProcess::Start({.program = Child().string(), .args = {"exit", "0"}});
  ASSERT_TRUE(p) << p.error().text();
  auto out = (*p)->Read(OutputStream::kStdout);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  MaybeError err;
  for (int i = 0; i < 50 && !err; ++i) err = (*p)->Write(std::string(1 << 16, 'z'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("write |1: ", 0), 0u) << err->text();
}

class WinRegistry : public ::testing::Test {
 protected:
  static void Reg(std::vector<std::string> args) {
    auto r = RunProcess({.program = "reg", .args = std::move(args)});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  }
  static void SetUpTestSuite() {
    const std::string key = "HKLM\\SOFTWARE\\OrvakPlatformTest";
    Reg({"add", key, "/v", "Name", "/t", "REG_SZ", "/d", "sixty-four", "/reg:64", "/f"});
    Reg({"add", key, "/v", "Name", "/t", "REG_SZ", "/d", "thirty-two", "/reg:32", "/f"});
    Reg({"add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x", "/reg:64", "/f"});
    Reg({"add", key, "/v", "Size", "/t", "REG_DWORD", "/d", "4000000000", "/reg:64", "/f"});
    Reg({"add", key, "/v", "Big", "/t", "REG_QWORD", "/d", "0x123456789a", "/reg:64", "/f"});
    Reg({"add", key, "/v", "Tags", "/t", "REG_MULTI_SZ", "/d", "a\\0b", "/reg:64", "/f"});
    Reg({"add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", "00ff10", "/reg:64", "/f"});
    Reg({"add", key + "\\beta", "/reg:64", "/f"});
    Reg({"add", key + "\\Alpha", "/reg:64", "/f"});
  }
};

TEST_F(WinRegistry, ViewsSeeTheirOwnKeys) {
  auto k64 = RegistryKey::OpenLocalMachine("SOFTWARE\\OrvakPlatformTest", RegistryView::k64Bit);
  ASSERT_TRUE(k64) << k64.error().text();
  auto k32 = RegistryKey::OpenLocalMachine("SOFTWARE\\OrvakPlatformTest", RegistryView::k32Bit);
  ASSERT_TRUE(k32) << k32.error().text();
  EXPECT_EQ(k64->GetString("Name").value_or("?"), "sixty-four");
  EXPECT_EQ(k32->GetString("Name").value_or("?"), "thirty-two");
  EXPECT_FALSE(k32->GetString("Path"));  // written to the 64-bit view only
  auto subkeys = k64->SubKeyNames();
  ASSERT_TRUE(subkeys);
  EXPECT_EQ(*subkeys, (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_TRUE(k64->OpenSubKey("ALPHA"));
  EXPECT_FALSE(k64->OpenSubKey("gamma"));
  EXPECT_FALSE(RegistryKey::OpenLocalMachine("SOFTWARE\\NoSuchOrvakKey", RegistryView::k64Bit));
}

TEST_F(WinRegistry, EveryValueType) {
  auto key = RegistryKey::OpenLocalMachine("software\\orvakplatformtest", RegistryView::k64Bit);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->GetString("Path").value_or("?"), "%SystemRoot%\\x");  // not expanded
  EXPECT_EQ(key->GetInteger("Size").value_or(0), 4000000000u);
  EXPECT_EQ(key->GetInteger("Big").value_or(0), 0x123456789aull);
  for (const char* name : {"Size", "Big", "Tags", "Blob"}) {
    auto s = key->GetString(name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text(), "unexpected key value type");
  }
  for (const char* name : {"Name", "Path", "Tags", "Blob"}) {
    auto i = key->GetInteger(name);
    ASSERT_FALSE(i) << name;
    EXPECT_EQ(i.error().text(), "unexpected key value type");
  }
  EXPECT_FALSE(key->GetString("Missing"));
  EXPECT_FALSE(key->GetInteger("Missing"));
}

// Products come from the uninstall entries of both views, never from WMI's product class.
TEST_F(WinRegistry, InstalledProductsFromTheUninstallEntries) {
  const std::string base = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const std::string code64 = "{0A7E57A1-0000-4000-8000-000000000064}";
  const std::string code32 = "{0A7E57A1-0000-4000-8000-000000000032}";
  auto entry = [&](const std::string& key, const std::string& view, const std::string& name, bool msi) {
    Reg({"add", base + key, "/v", "DisplayName", "/t", "REG_SZ", "/d", name, view, "/f"});
    Reg({"add", base + key, "/v", "DisplayVersion", "/t", "REG_SZ", "/d", "4.0.1", view, "/f"});
    if (msi) Reg({"add", base + key, "/v", "WindowsInstaller", "/t", "REG_DWORD", "/d", "1", view, "/f"});
  };
  entry(code64, "/reg:64", "Orvak Test Td-agent v4.0.1", true);
  entry(code32, "/reg:32", "Orvak Test old td-agent", true);
  entry("OrvakTestPortable", "/reg:64", "Orvak Test Td-agent portable", false);

  auto found = FindInstalledProducts("Orvak Test%td-agent%");
  Reg({"delete", base + code64, "/reg:64", "/f"});
  Reg({"delete", base + code32, "/reg:32", "/f"});
  Reg({"delete", base + "OrvakTestPortable", "/reg:64", "/f"});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "Orvak Test Td-agent v4.0.1");
  EXPECT_EQ((*found)[0].version, "4.0.1");
  EXPECT_EQ((*found)[0].product_code, code64);
  EXPECT_EQ((*found)[1].name, "Orvak Test old td-agent");
  EXPECT_EQ((*found)[1].product_code, code32);
  EXPECT_TRUE(FindInstalledProducts("Orvak Test Td-agent portable")->empty());
}

TEST(WinFiles, AtomicWritesReplaceWholeFiles) {
  TempDir dir;
  fs::path file = dir.path() / "state";
  ASSERT_FALSE(WriteFileAtomic(file, "first"));
  ASSERT_FALSE(WriteFileAtomic(file, "second, longer"));
  auto text = ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second, longer");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left
  EXPECT_TRUE(WriteFileAtomic(dir.path() / "missing" / "state", "x"));
  EXPECT_FALSE(ReadFile(dir.path() / "missing" / "state"));
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(PathExists(dir.path() / "nothing"));
}

TEST(WinFiles, StreamsAppendAndRead) {
  TempDir dir;
  fs::path file = dir.path() / "log.txt";
  auto out = OutputFile::Create(file);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_FALSE((*out)->Write("one\n"));
  ASSERT_FALSE((*out)->Close());
  auto more = OutputFile::OpenAppend(file);
  ASSERT_TRUE(more);
  ASSERT_FALSE((*more)->Write("two\n"));
  more->reset();
  EXPECT_FALSE(OutputFile::OpenAppend(dir.path() / "absent"));
  auto in = InputFile::Open(file);
  ASSERT_TRUE(in);
  char buf[64];
  auto n = (*in)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "one\ntwo\n");
  auto end = (*in)->Read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(WinPaths, DrivePathsAsTheyAre) {
  EXPECT_EQ(MapPath("C:/ProgramData/OrvakAgent/.machine_state").wstring(), L"C:\\ProgramData\\OrvakAgent\\.machine_state");
  EXPECT_EQ(MapPath("C:\\Program Files\\OrvakAgent").wstring(), L"C:\\Program Files\\OrvakAgent");
  EXPECT_EQ(MapPath("C:/Dat\xc3\xa4").wstring(), L"C:\\Dat\u00e4");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(PathExists(*exe));
  EXPECT_EQ(exe->extension().string(), ".exe");
}

TEST(WinSelfReplace, ReplacesARunningImage) {
  TempDir dir;
  fs::path target = dir.path() / "agent.exe";
  fs::copy_file(Child(), target);
  const std::string old_content = Slurp(target);
  auto running = PipeProcess::Start({.program = target.string(), .args = {"wait-input"}});
  ASSERT_TRUE(running) << running.error().text();

  std::string fresh = "MZ new build";
  size_t offset = 0;
  ByteSource source = [&](char* buffer, size_t size) -> Result<size_t> {
    size_t n = std::min(size, fresh.size() - offset);
    std::copy_n(fresh.data() + offset, n, buffer);
    offset += n;
    return n;
  };
  auto err = ReplaceExecutable(source, {.target = target});
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(Slurp(target), fresh);
  // The old image still runs, so it stays behind, hidden.
  fs::path old_side = OldSideFile(target);
  ASSERT_TRUE(PathExists(old_side));
  EXPECT_EQ(Slurp(old_side), old_content);
  auto attrib = RunProcess({.program = "attrib", .args = {old_side.string()}});
  ASSERT_TRUE(attrib) << attrib.error().text();
  EXPECT_NE(attrib->out.substr(0, attrib->out.find(':')).find('H'), std::string::npos) << attrib->out;
  EXPECT_FALSE(PathExists(NewSideFile(target)));

  auto code = (*running)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The next replacement clears the hidden leftover.
  offset = 0;
  fresh = "MZ newer build";
  ASSERT_FALSE(ReplaceExecutable(source, {.target = target}));
  EXPECT_EQ(Slurp(target), "MZ newer build");
  EXPECT_FALSE(PathExists(old_side));
}

TEST(WinSelfReplace, FailedSwapPutsTheOldFileBack) {
  TempDir dir;
  fs::path target = dir.path() / "agent.exe";
  std::ofstream(target, std::ios::binary) << "MZ old";
  ByteSource source = [done = false](char* buffer, size_t) mutable -> Result<size_t> {
    if (done) return 0;
    done = true;
    buffer[0] = 'N';
    return 1;
  };
  int moves = 0;
  MoveFile failing_second = [&](const fs::path& from, const fs::path& to) -> MaybeError {
    if (++moves == 2) return Error("injected failure");
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Error(ec.message());
    return std::nullopt;
  };
  auto err = ReplaceExecutable(source, {.target = target, .move_file = failing_second});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "injected failure");
  EXPECT_EQ(Slurp(target), "MZ old");
}

TEST(WinNetworkInterfaces, ListsAdaptersWithAddresses) {
  auto list = ListNetworkInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_FALSE(list->empty());
  bool any_address = false;
  for (const auto& iface : *list) {
    EXPECT_FALSE(iface.name.empty());
    auto addresses = UnicastAddresses(iface);
    ASSERT_TRUE(addresses) << iface.name << ": " << addresses.error().text();
    for (const auto& a : *addresses) {
      any_address = true;
      ASSERT_TRUE(a.prefix_length.has_value());
      EXPECT_TRUE(ParseCidr(a.address + "/" + std::to_string(*a.prefix_length))) << a.address;
    }
  }
  EXPECT_TRUE(any_address);
  EXPECT_FALSE(UnicastAddresses(NetworkInterface{.name = "no such adapter"}));
}

TEST(WinUptime, TicksForward) {
  auto a = TickCount();
  ASSERT_TRUE(a);
  EXPECT_GT(a->count(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto b = TickCount();
  ASSERT_TRUE(b);
  EXPECT_GE((*b - *a).count(), 30);
}

TEST(WinLocalTime, AgreesWithTheOffsetItNames) {
  auto now = std::chrono::system_clock::now();
  CivilTime local = LocalCivil(now);
  CivilTime utc = UtcCivil(now - std::chrono::milliseconds(0));
  EXPECT_FALSE(local.zone.empty());
  // Local minus UTC, in minutes of the day, matches the offset (modulo a day).
  int local_min = local.hour * 60 + local.minute, utc_min = utc.hour * 60 + utc.minute;
  int diff = ((local_min - utc_min) % 1440 + 1440) % 1440;
  EXPECT_EQ(diff, ((local.utc_offset_seconds / 60) % 1440 + 1440) % 1440);
  EXPECT_EQ(local.second, utc.second);
}

TEST(WinSignature, RefusesUnsignedAndMissingFiles) {
  TempDir dir;
  fs::path plain = dir.path() / "plain.exe";
  fs::copy_file(Child(), plain);
  auto unsigned_err = VerifyFileSignature(plain);
  ASSERT_TRUE(unsigned_err);
  EXPECT_EQ(unsigned_err->text().rfind("signature of " + plain.string() + " does not verify: ", 0), 0u);
  auto missing = VerifyFileSignature(dir.path() / "absent.exe");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->text().find("the file cannot be read"), std::string::npos);
}

TEST(WinStackTrace, NamesTheModule) {
  auto frames = CaptureStackTrace();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.front().address, 0u);
  EXPECT_EQ(fs::path(frames.front().module).extension().string(), ".exe") << frames.front().module;
}

// A junction (or, where the machine makes none, a folder symbolic link) planted inside the
// tree goes as a link; what it points to stays whole.
TEST(WinRemoveTree, RemovesJunctionsAsLinks) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file.txt") << "x";
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "own.txt") << "x";
  const fs::path link = tree / "sub" / "junction";
  if (!::CreateSymbolicLinkW(link.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2)) {
    GTEST_SKIP() << "this machine makes no folder links (error " << ::GetLastError() << ")";
  }
  ASSERT_TRUE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

  EXPECT_EQ(RemoveTree(tree), std::nullopt);
  EXPECT_EQ(::GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(fs::exists(outside / "keep" / "file.txt"));
}

// A powershell.exe in the current folder and in a folder on PATH is never what starts.
TEST(WinProgramSearch, DecoysInTheCurrentFolderAndOnPathNeverRun) {
  TempDir dir;
  fs::copy_file(Child(), dir.path() / "powershell.exe");
  fs::copy_file(Child(), dir.path() / "schtasks.exe");
  const fs::path previous_dir = fs::current_path();
  fs::current_path(dir.path());
  const std::string previous_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::SetEnvironmentVariableW(L"PATH", (dir.path().wstring() + L";" + fs::path(previous_path).wstring()).c_str());
  for (const char* name : {"powershell.exe", "powershell", "schtasks"}) {
    SCOPED_TRACE(name);
    auto found = ResolveProgram(name);
    if (found) EXPECT_NE(fs::path(*found).parent_path(), dir.path()) << found->string();
    auto run = RunProcess({.program = name, .args = {"args", "decoy"}, .timeout = std::chrono::seconds(20)});
    if (run) EXPECT_EQ(run->out.find("5:decoy"), std::string::npos) << run->out;
  }
  ::SetEnvironmentVariableW(L"PATH", fs::path(previous_path).wstring().c_str());
  fs::current_path(previous_dir);
}

// Windows keeps wmic in System32\wbem; newer Windows 11 has none, and td-agent's removal then
// takes Windows Installer's road: the search must tell the two apart.
TEST(WinProgramSearch, WmicWhereWindowsKeepsItAndNoneWhereItIsGone) {
  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  const fs::path windows(std::wstring(buffer, n));
  const fs::path wbem = windows / "System32" / "wbem";
  std::vector<fs::path> aside;
  for (const fs::path& dir : {windows / "System32", wbem, windows / "System32" / "WindowsPowerShell" / "v1.0", windows}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "wmic.exe", ec)) {
      fs::rename(dir / "wmic.exe", dir / "wmic.exe.aside");
      aside.push_back(dir);
    }
  }
  auto none = ResolveProgram("wmic");
  EXPECT_FALSE(none.has_value()) << none->string();

  fs::create_directories(wbem);
  fs::copy_file(Child(), wbem / "WMIC.exe");
  auto found = ResolveProgram("wmic");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(fs::equivalent(*found, wbem / "WMIC.exe")) << found->string();
  fs::remove(wbem / "WMIC.exe");
  for (const fs::path& dir : aside) fs::rename(dir / "wmic.exe.aside", dir / "wmic.exe");
}

// The delayed deleter must outlive the scheduled task's job: it leaves a job that allows it,
// and says so where the job forbids it.
TEST(WinProcess, DetachedChildLeavesTheJobWhereTheJobAllowsIt) {
  TempDir dir;
  for (const std::string policy : {"OK", "FORBID"}) {
    SCOPED_TRACE(policy);
    const fs::path report = dir.path() / ("report-" + policy);
    ASSERT_TRUE(StartDetached({.program = Child().string(), .args = {"in-job", policy, report.string()}}));
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = Slurp(report);
    }
    // Left the job: only the starter is in it; stayed: both are.
    EXPECT_EQ(text, policy == "OK" ? "1 1" : "0 2");
  }
}

bool Ended(const fs::path& pid_file) {
  DWORD pid = 0;
  for (int i = 0; i < 500 && !(std::ifstream(pid_file) >> pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// A tool that hangs, and one that ends while its helper holds the output: both calls end,
// and the helper (a grandchild that would sleep ten minutes) ends with them.
TEST(WinProcess, TimeOutsAndLeftoversEndTheWholeJob) {
  TempDir dir;
  const fs::path hung_pid = dir.path() / "hung.pid", left_pid = dir.path() / "left.pid";
  auto hung = RunProcess({.program = Child().string(), .args = {"leave", hung_pid.string(), "-1"},
                          .timeout = std::chrono::milliseconds(3000)});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "exec: \"" + Child().string() + "\": timed out after 3000 ms");
  EXPECT_TRUE(Ended(hung_pid));

  auto left = RunProcess({.program = Child().string(), .args = {"leave", left_pid.string(), "5"}});
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->exit_code, 5);
  EXPECT_EQ(left->out.substr(0, 4), "left");
  EXPECT_TRUE(Ended(left_pid));
}

// What the start gate and a shell session rely on: Kill ends the child with a helper that holds
// its output, and a read blocked on that output returns.
TEST(WinPipeProcess, KillEndsTheChildWithAHelperHoldingItsOutput) {
  TempDir dir;
  const fs::path helper_pid = dir.path() / "helper.pid";
  auto p = PipeProcess::Start({.program = Child().string(), .args = {"leave", helper_pid.string(), "-1"}});
  ASSERT_TRUE(p) << p.error().text();
  std::string out;
  while (out.find("left") == std::string::npos) {
    auto chunk = (*p)->Read(OutputStream::kStdout);
    ASSERT_TRUE(chunk && !chunk->empty()) << out;
    out += *chunk;
  }
  std::thread reader([&] {
    while (true) {
      auto chunk = (*p)->Read(OutputStream::kStdout);
      if (!chunk || chunk->empty()) return;
    }
  });
  (*p)->Kill();
  reader.join();
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(Ended(helper_pid));
}

// A tool started with the system environment looks programs up in the system folders only,
// from System32: a decoy in this process's current folder and first on its PATH, which the same
// tool finds when it inherits both, stays out of reach.
TEST(WinProcess, SystemEnvironmentKeepsDecoysOutOfWhatToolsLookUp) {
  TempDir dir;
  fs::copy_file(Child(), dir.path() / "decoytool.exe");
  const fs::path previous_dir = fs::current_path();
  const std::string previous_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::current_path(dir.path());
  ::SetEnvironmentVariableW(L"PATH", (dir.path().wstring() + L";" + fs::path(previous_path).wstring()).c_str());
  auto inherited = RunProcess({.program = Child().string(), .args = {"where", "decoytool.exe"}});
  auto system =
      RunProcess({.program = Child().string(), .args = {"where", "decoytool.exe"}, .system_environment = true});
  ::SetEnvironmentVariableW(L"PATH", fs::path(previous_path).wstring().c_str());
  fs::current_path(previous_dir);
  ASSERT_TRUE(inherited && system);

  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  const std::string windows = fs::path(std::wstring(buffer, n)).string();
  // The child's three lines, without the CR that its text-mode output adds.
  auto lines = [](const std::string& out) {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      result.push_back(line);
    }
    result.resize(3);
    return result;
  };
  const auto seen = lines(system->out);
  EXPECT_TRUE(fs::equivalent(seen[0], windows + "\\System32")) << seen[0];
  EXPECT_EQ(seen[1], windows + "\\System32;" + windows + "\\System32\\wbem;" + windows +
                         "\\System32\\WindowsPowerShell\\v1.0;" + windows);
  EXPECT_EQ(seen[2], "none");
  EXPECT_TRUE(lines(inherited->out)[2].ends_with("decoytool.exe")) << inherited->out;
}

std::wstring AccessText(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &text, nullptr);
  std::wstring out = text ? text : L"";
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

// Made afresh and repaired from the permissions it inherited: the access list read back
// grants SYSTEM full control and nothing to everyone, users or authenticated users, on the
// folder and on what was inside; or, where the machine would not keep the list, the repair
// says so. (Wine keeps neither the protected flag nor the Administrators entry: it holds
// access lists as POSIX modes, so this process's own account stands where Administrators
// would; and it keeps no list set on an existing folder.)
TEST(WinProtectFolder, AccessListReadBackLeavesOthersOut) {
  TempDir dir;
  for (const fs::path& folder : {dir.path() / "fresh", dir.path() / "inherited"}) {
    SCOPED_TRACE(folder.string());
    if (folder.filename() == "inherited") {
      fs::create_directories(folder / "sub");
      std::ofstream(folder / "sub" / "agent.key") << "key";
      ASSERT_NE(AccessText(folder / "sub" / "agent.key").find(L";;;WD)"), std::wstring::npos);  // readable by all before
    }
    auto found = ProtectFolder(folder);
    ASSERT_TRUE(found) << found.error().text();
    for (const fs::path& p : {folder, folder / "sub", folder / "sub" / "agent.key"}) {
      if (!fs::exists(p)) continue;
      std::string said;
      for (const auto& line : *found) said += line + "\n";
      if (said.find("could not close " + p.string() + " to others") != std::string::npos) continue;
      const std::wstring text = AccessText(p);
      const std::string shown = p.string() + ": " + fs::path(text).string();
      EXPECT_NE(text.find(L"FA;;;SY)"), std::wstring::npos) << shown;
      for (const wchar_t* other : {L";;;WD)", L";;;BU)", L";;;AU)"}) {
        EXPECT_EQ(text.find(other), std::wstring::npos) << shown;
      }
    }
  }
}

// A held download refuses every other open that would write, replace or delete it, while
// others may still read it; the program in it still starts. Only after it is let go does
// its name go.
TEST(WinHeldFile, OthersCanReadButNeitherWriteNorDeleteWhileItIsHeld) {
  TempDir dir;
  const std::string image = Slurp(Child());
  auto held = HeldFile::Create(dir.path(), "child-", ".exe");
  ASSERT_TRUE(held) << held.error().text();
  const fs::path path = (*held)->path();
  auto refused = [&](DWORD access, DWORD share) {
    HANDLE other = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(other);
    return false;
  };
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // While it is written, and once it is sealed.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "being written");
    if (sealed) {
      ASSERT_EQ((*held)->Write(image), std::nullopt);
      ASSERT_EQ((*held)->Seal(), std::nullopt);
    }
    EXPECT_TRUE(refused(GENERIC_WRITE, kShareAll));
    EXPECT_TRUE(refused(DELETE, kShareAll));
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    EXPECT_FALSE(::MoveFileExW(path.c_str(), (dir.path() / "moved.exe").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(refused(GENERIC_READ, kShareAll));
  }
  EXPECT_EQ((*held)->Check(), std::nullopt);
  EXPECT_EQ(Slurp(path), image);
  auto ran = RunProcess({.program = path.string(), .args = {"exit", "7"}});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 7);

  EXPECT_EQ((*held)->Remove(), std::nullopt);
  EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A file at the name is never opened: CREATE_NEW fails on it. A file link there is never
// written through: Windows fails the call; Wine replaces the link by the new file, and what
// it pointed to stays as it was either way.
TEST(WinHeldFile, AnExistingNameIsNeverOpenedNorALinkWrittenThrough) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt", planted = dir.path() / "planted.exe";
  std::ofstream(outside) << "someone else's";
  std::ofstream(planted) << "planted";
  auto held = HeldFile::CreateAt(planted);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().text().find("create "), std::string::npos) << held.error().text();
  EXPECT_EQ(Slurp(planted), "planted");

  const fs::path link = dir.path() / "link.exe";
  if (!::CreateSymbolicLinkW(link.c_str(), outside.c_str(), 0x2)) {
    GTEST_SKIP() << "this machine makes no file links (error " << ::GetLastError() << ")";
  }
  held = HeldFile::CreateAt(link);
  if (held) {
    ASSERT_EQ((*held)->Write("written"), std::nullopt);
    EXPECT_FALSE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(Slurp(link), "written");
  }
  EXPECT_EQ(Slurp(outside), "someone else's");
}

// A file a tool reads later: a file or file link at its name goes as itself, a folder there
// is an error; what a link pointed to is never written.
TEST(WinFiles, FreshFilesNeverWriteThroughWhatWasThere) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt", script = dir.path() / "script.ps1";
  std::ofstream(outside) << "someone else's";
  std::vector<std::string> planted = {"nothing", "a file"};
  if (::CreateSymbolicLinkW((dir.path() / "probe").c_str(), outside.c_str(), 0x2)) {
    fs::remove(dir.path() / "probe");
    planted.push_back("a link");
  }
  for (const auto& what : planted) {
    SCOPED_TRACE(what);
    if (what == "a file") std::ofstream(script) << "Start-Process calc";
    if (what == "a link") ASSERT_TRUE(::CreateSymbolicLinkW(script.c_str(), outside.c_str(), 0x2));
    auto file = OutputFile::CreateFresh(script);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_EQ((*file)->Write("Write-Output ok"), std::nullopt);
    ASSERT_EQ((*file)->Close(), std::nullopt);
    EXPECT_FALSE(::GetFileAttributesW(script.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(Slurp(script), "Write-Output ok");
    EXPECT_EQ(Slurp(outside), "someone else's");
    fs::remove(script);
  }
  fs::create_directories(script / "inner");
  EXPECT_FALSE(OutputFile::CreateFresh(script));
  EXPECT_TRUE(fs::is_directory(script / "inner"));
}

}  // namespace
}  // namespace orvak::platform
