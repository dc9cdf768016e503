/*
 * Tests the five process-wide module loggers, each writing one JSON record per line to a
 * Windows-style path that the simulated machine maps onto a real file. The fixture requires
 * InitModuleLoggers to succeed and pins every logger's clock to kNow, so whole lines can be
 * compared exactly. TearDown resets clock, console and outputs on every logger, because the
 * loggers outlive each test. The tests cover file creation, both record layouts, which levels
 * write or abort, the panic pause, the size limit, rotation and retention, concurrent writers and
 * the fatal exit.
 */
#include "modules/module_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "core/line_writer.h"
#include "core/settings.h"
#include "modules/nsclient/log.h"
#include "modules/system_monitor/log.h"
#include "modules/tarnivex_agent/log.h"
#include "modules/vab/log.h"
#include "modules/winrm/log.h"
#include "tests/support/sim_machine.h"
#include "tests/support/time_zone.h"

namespace orvak::modules {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr char kTarnivexFile[] = "C:/ProgramData/OrvakAgent/TarnivEX-Agent/TarnivEX_Agent.txt";
constexpr char kSysmonFile[] = "C:/ProgramData/OrvakAgent/TarnivEX-Sysmon/system-monitor.log";
constexpr char kNSClientFile[] = "C:/ProgramData/OrvakAgent/nsclient/nsclient.log";
constexpr char kVabFile[] = "C:/ProgramData/OrvakAgent/vab/vab.log";
constexpr char kWinRMFile[] = "C:/ProgramData/OrvakAgent/winrm/winrm.log";

// SetUp and TearDown act only on the loggers listed here, so a logger missing from this list would
// keep whatever clock or outputs a test gave it.
std::vector<ModuleLogger*> AllLoggers() {
  return {&TarnivexAgentLogger(), &SystemMonitorLogger(), &NSClientLogger(), &VabLogger(), &WinRMLogger()};
}

// 2024-03-05T13:07:09.500Z
const system_clock::time_point kNow = sys_days{2024y / 3 / 5} + 13h + 7min + 9s + 500ms;

class ModuleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(InitModuleLoggers());
    // With the clock fixed, records differ only in content; the 500 ms in kNow never shows, since
    // the expected time fields carry whole seconds.
    for (auto* logger : AllLoggers()) logger->logger().SetClock([] { return kNow; });
  }
  void TearDown() override {
    for (auto* logger : AllLoggers()) {
      logger->WaitForCleanup();
      logger->logger().SetClock(nullptr);
      logger->SetConsole(&std::cin, &std::cout);
      logger->logger().SetOutputs({std::make_shared<core::StdoutWriter>()});
    }
  }

  std::vector<std::string> Lines(std::string_view windows_file) {
    std::vector<std::string> lines;
    // A file not yet written opens as a failed stream, so the loop never runs and the result is
    // empty; the checks on absent or empty files rely on this.
    std::ifstream in(machine_.Path(windows_file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Rotated files beside the live one, compressed or not.
  std::vector<std::string> Rotated(std::string_view windows_file) {
    std::vector<std::string> names;
    fs::path live = machine_.Path(windows_file);
    for (const auto& e : fs::directory_iterator(live.parent_path())) {
      if (e.path() != live) names.push_back(e.path().filename().string());
    }
    // Rotated names carry a zero-padded timestamp, so sorting by name puts them in time order,
    // which the rotation tests' name comparisons depend on.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::SimMachine machine_;
  const std::string version_ = core::GetSettings().version;
};

TEST_F(ModuleLoggerTest, DirectoriesAreMadeAtStartAndFilesAtTheFirstRecord) {
  for (const char* file : {kTarnivexFile, kSysmonFile, kNSClientFile, kVabFile, kWinRMFile}) {
    EXPECT_TRUE(fs::is_directory(machine_.Path(file).parent_path())) << file;
    EXPECT_FALSE(fs::exists(machine_.Path(file))) << file;
  }
  vab::Log(core::kInfo, "to vab");
  winrm::Log(core::kInfo, "to winrm");
  ASSERT_EQ(Lines(kVabFile).size(), 1u);
  ASSERT_EQ(Lines(kWinRMFile).size(), 1u);
  EXPECT_NE(Lines(kVabFile)[0].find("to vab"), std::string::npos);
  EXPECT_NE(Lines(kWinRMFile)[0].find("to winrm"), std::string::npos);
  EXPECT_FALSE(fs::exists(machine_.Path(kNSClientFile)));
}

TEST(ModuleLoggerStart, FailsWhenADirectoryCannotBeMade) {
  testing::SimMachine machine;
  // A plain file at the winrm directory's path makes its creation fail, and InitModuleLoggers
  // returns an error naming winrm; with no fixture here, the test calls it itself.
  machine.WriteFile("C:/ProgramData/OrvakAgent/winrm", "a file in the way");
  auto err = InitModuleLoggers();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("winrm"), std::string::npos) << err->text();
}

TEST_F(ModuleLoggerTest, UtcRecordsCarryVersionAndCallingStatement) {
  int line_a = 0;
  for (int i = 0; i < 2; ++i) {
    line_a = __LINE__ + 1;
    nsclient::Log(core::kInfo, "same <statement> & more");
  }
  const int line_b = __LINE__ + 1;
  nsclient::Log(core::kWarning, "other statement");

  auto lines = Lines(kNSClientFile);
  ASSERT_EQ(lines.size(), 3u);
  const std::string file = __FILE__;
  std::string a = R"({"agent_version":")" + version_ + R"(","calling_file":")" + file +
                  R"(","calling_line":)" + std::to_string(line_a) +
                  R"(,"level":"info","msg":"same \u003cstatement\u003e \u0026 more","time":"2024-03-05T13:07:09Z"})";
  EXPECT_EQ(lines[0], a);
  EXPECT_EQ(lines[1], a);
  EXPECT_EQ(lines[2], R"({"agent_version":")" + version_ + R"(","calling_file":")" + file + R"(","calling_line":)" +
                          std::to_string(line_b) +
                          R"(,"level":"warning","msg":"other statement","time":"2024-03-05T13:07:09Z"})");
}

TEST_F(ModuleLoggerTest, LocalTimeRecordsCarryFileAndLineAndMachine) {
  // In this zone kNow, 13:07:09 UTC on 5 March, falls before the last Sunday of March, so it is
  // standard time, UTC+1, and records read 14:07:09 CET.
  testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int line_a = __LINE__ + 1;
  tarnivex_agent::Log(core::kWarning, "shipping", "pel-7", false);
  const int line_b = __LINE__ + 1;
  system_monitor::Log(core::kError, "sysmon", "m-1");

  const std::string file = __FILE__;
  auto shipping = Lines(kTarnivexFile);
  ASSERT_EQ(shipping.size(), 1u);
  // These loggers join file and line into one calling_file value as "file:line", add machine_id
  // from the argument, and write the time RFC 1123 style with the zone's abbreviation.
  EXPECT_EQ(shipping[0], R"({"agent_version":")" + version_ + R"(","calling_file":")" + file + ":" +
                             std::to_string(line_a) +
                             R"(","level":"warning","machine_id":"pel-7","msg":"shipping","time":"Tue, 05 Mar 2024 14:07:09 CET"})");
  auto sysmon = Lines(kSysmonFile);
  ASSERT_EQ(sysmon.size(), 1u);
  EXPECT_EQ(sysmon[0], R"({"agent_version":")" + version_ + R"(","calling_file":")" + file + ":" +
                           std::to_string(line_b) +
                           R"(","level":"error","machine_id":"m-1","msg":"sysmon","time":"Tue, 05 Mar 2024 14:07:09 CET"})");
}

TEST_F(ModuleLoggerTest, LevelsThatWriteAndLevelsThatAbort) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(uint32_t)> log;
    // Levels 0 to 4 are panic, fatal, error, warning and info, as words below shows; no case lists
    // level 1, and levels 5 to 7 write in no case.
    std::vector<uint32_t> writes;
    bool panic_aborts;
  } cases[] = {
      {"log-shipping", kTarnivexFile, [](uint32_t l) { tarnivex_agent::Log(l, "m", "id", false); }, {0, 2, 3, 4}, true},
      {"system monitor", kSysmonFile, [](uint32_t l) { system_monitor::Log(l, "m", "id"); }, {2, 3, 4}, false},
      {"nsclient", kNSClientFile, [](uint32_t l) { nsclient::Log(l, "m"); }, {0, 2, 3, 4}, true},
      {"vab", kVabFile, [](uint32_t l) { vab::Log(l, "m"); }, {0, 2, 3, 4}, true},
      {"winrm", kWinRMFile, [](uint32_t l) { winrm::Log(l, "m"); }, {0, 2, 3, 4}, true},
  };
  const char* words[] = {"panic", "fatal", "error", "warning", "info"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t expected_lines = 0;
    for (uint32_t level = 0; level <= 7; ++level) {
      bool aborted = false;
      try {
        c.log(level);
      } catch (const ModuleAbort& abort) {
        aborted = true;
        EXPECT_EQ(abort.record.level, core::kPanic);
        EXPECT_EQ(abort.record.message, "m");
        EXPECT_TRUE(abort.record.fields.contains("calling_file"));
      }
      // Only level 0 aborts, and only where panic_aborts is set; the abort carries the panic
      // record with its calling_file field.
      EXPECT_EQ(aborted, level == 0 && c.panic_aborts) << level;
      bool writes = std::find(c.writes.begin(), c.writes.end(), level) != c.writes.end();
      if (writes) ++expected_lines;
      auto lines = Lines(c.file);
      ASSERT_EQ(lines.size(), expected_lines) << level;
      // A panic record is in the file by the time the run is aborted.
      if (writes) {
        EXPECT_NE(lines.back().find(std::string(R"("level":")") + words[level] + "\""), std::string::npos);
      }
    }
  }
}

TEST_F(ModuleLoggerTest, DirectRecordsHaveNoFields) {
  // Write on the logger itself bypasses the module Log wrappers, so records lack agent_version and
  // calling_file; trace and debug records are dropped, and a panic is still written before
  // ModuleAbort is thrown.
  NSClientLogger().Write(core::kTrace, "trying to convert: 1.2");
  NSClientLogger().Write(core::kDebug, "dropped too");
  NSClientLogger().Write(core::kInfo, "plain");
  EXPECT_EQ(Lines(kNSClientFile), (std::vector<std::string>{R"({"level":"info","msg":"plain","time":"2024-03-05T13:07:09Z"})"}));
  EXPECT_THROW(VabLogger().Write(core::kPanic, "direct panic"), ModuleAbort);
  EXPECT_EQ(Lines(kVabFile),
            (std::vector<std::string>{R"({"level":"panic","msg":"direct panic","time":"2024-03-05T13:07:09Z"})"}));
}

TEST_F(ModuleLoggerTest, PauseTellsTheOperatorAndWaitsForALine) {
  // With an operator present and the pause flag on, a panic prints where the logs are and reads
  // one line; an empty stream ends that read at once.
  SetOperatorPresent(true);
  std::istringstream at_end("");
  std::ostringstream out;
  TarnivexAgentLogger().SetConsole(&at_end, &out);
  EXPECT_THROW(tarnivex_agent::Log(core::kPanic, "gone", "id", true), ModuleAbort);
  EXPECT_EQ(out.str(),
            "Something went really bad, now I'm going to panic, logs are here: "
            "C:/ProgramData/OrvakAgent/TarnivEX-Agent/TarnivEX_Agent.txt");
  ASSERT_EQ(Lines(kTarnivexFile).size(), 1u);

  std::istringstream typed("\nleft over");
  out.str("");
  TarnivexAgentLogger().SetConsole(&typed, &out);
  EXPECT_THROW(tarnivex_agent::Log(core::kPanic, "gone again", "id", true), ModuleAbort);
  std::string rest;
  std::getline(typed, rest);
  EXPECT_EQ(rest, "left over");  // one line read, no more

  out.str("");
  EXPECT_THROW(tarnivex_agent::Log(core::kPanic, "no pause", "id", false), ModuleAbort);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Lines(kTarnivexFile).size(), 3u);

  // Nobody at the console: told, but nothing read.
  SetOperatorPresent(false);
  std::istringstream unread("typed by nobody\n");
  TarnivexAgentLogger().SetConsole(&unread, &out);
  EXPECT_THROW(tarnivex_agent::Log(core::kPanic, "unattended", "id", true), ModuleAbort);
  std::getline(unread, rest);
  EXPECT_EQ(rest, "typed by nobody");
  EXPECT_EQ(Lines(kTarnivexFile).size(), 4u);
}

TEST_F(ModuleLoggerTest, ARecordLongerThanTheFileLimitIsReportedNotWritten) {
  // The message alone is one byte over a megabyte, so with its JSON around it the record passes
  // the 1048576-byte limit named in the error.
  const std::string huge(core::kMegabyte + 1, 'z');
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  nsclient::Log(core::kInfo, huge);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  // All of stderr must be this one line, and the reported length is the encoded record, longer
  // than the message by its JSON; nothing reaches stdout or the file.
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(^Failed to write to log, write length (\d+) exceeds maximum file size 1048576\n$)")))
      << err;
  EXPECT_GT(std::stoull(m[1]), huge.size());
  EXPECT_EQ(out.find("zzzz"), std::string::npos);
  EXPECT_TRUE(Lines(kNSClientFile).empty());
}

// Names rotated files one second apart.
std::function<system_clock::time_point()> SteppingClock() {
  // The counter is shared by every copy of the lambda and is atomic, so each call from any thread
  // gets one more second: kNow, kNow+1s, kNow+2s and so on.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  return [ticks] { return kNow + seconds(ticks->fetch_add(1)); };
}

bool IsGzip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  return in && magic[0] == '\x1f' && magic[1] == '\x8b';
}

TEST_F(ModuleLoggerTest, LogShippingRotatesPastFiveMegabytesAndKeepsOne) {
  testing::ScopedTimeZone zone("UTC0");
  ASSERT_FALSE(TarnivexAgentLogger().Open(SteppingClock()));
  const uint64_t limit = 5 * core::kMegabyte;
  // The length of a direct record with an empty message plus its newline in this zone; the
  // stepping clock changes the seconds but not the time's length, so this overhead fits every
  // filler record.
  const size_t overhead = std::string(R"({"level":"info","msg":"","time":"Tue, 05 Mar 2024 13:07:09 UTC"})" "\n").size();
  const fs::path live = machine_.Path(kTarnivexFile);
  const std::regex rotated_name(R"(TarnivEX_Agent-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.txt\.gz)");

  auto fill_to_the_limit = [&] {
    for (int i = 0; i < 4; ++i) TarnivexAgentLogger().Write(core::kInfo, std::string(1'000'000, 'a'));
    // After four 1,000,000-byte messages, each with its overhead, the last record is sized so the
    // file reaches exactly the limit.
    uint64_t rest = limit - fs::file_size(live);
    TarnivexAgentLogger().Write(core::kInfo, std::string(rest - overhead, 'b'));
  };

  fill_to_the_limit();
  TarnivexAgentLogger().WaitForCleanup();
  EXPECT_EQ(fs::file_size(live), limit);  // exactly at the limit: still one file
  EXPECT_TRUE(Rotated(kTarnivexFile).empty());

  TarnivexAgentLogger().Write(core::kInfo, "one byte too many");
  TarnivexAgentLogger().WaitForCleanup();
  EXPECT_EQ(Lines(kTarnivexFile).size(), 1u);
  auto first = Rotated(kTarnivexFile);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::regex_match(first[0], rotated_name)) << first[0];
  EXPECT_TRUE(IsGzip(live.parent_path() / first[0]));

  fill_to_the_limit();
  TarnivexAgentLogger().Write(core::kInfo, "second rotation");
  TarnivexAgentLogger().WaitForCleanup();
  auto second = Rotated(kTarnivexFile);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::regex_match(second[0], rotated_name)) << second[0];
  // After the second rotation only one rotated file is kept, and the stepping clock gives it a
  // later name than the first.
  EXPECT_GT(second[0], first[0]);  // the newer one stays
}

TEST_F(ModuleLoggerTest, UtcLoggersRotatePastOneMegabyteAndKeepThree) {
  ASSERT_FALSE(VabLogger().Open(SteppingClock()));
  const std::regex rotated_name(R"(vab-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  std::set<std::string> ever;
  // Three 300,000-byte records with overhead fit under one megabyte but four do not, so records 4,
  // 7, 10, 13, 16 and 19 each start a new file: six rotations, leaving records 19 and 20 live.
  for (int i = 0; i < 20; ++i) {  // three records per file: six rotations
    vab::Log(core::kInfo, std::string(300'000, 'v'));
    VabLogger().WaitForCleanup();
    for (const auto& name : Rotated(kVabFile)) ever.insert(name);
  }
  auto kept = Rotated(kVabFile);
  EXPECT_EQ(ever.size(), 6u);
  ASSERT_EQ(kept.size(), 3u);
  // ever is sorted, so its last three are the newest names, the ones retention must keep.
  EXPECT_EQ(kept, std::vector<std::string>(std::prev(ever.end(), 3), ever.end()));  // the newest three
  for (const auto& name : kept) {
    EXPECT_TRUE(std::regex_match(name, rotated_name)) << name;
    EXPECT_TRUE(IsGzip(machine_.Path(kVabFile).parent_path() / name));
  }
  EXPECT_EQ(Lines(kVabFile).size(), 2u);
}

TEST_F(ModuleLoggerTest, ConcurrentWritersKeepRecordsWhole) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      // Four threads of 250 records write to winrm at once; 1000 lines that each parse as JSON
      // show no record was split or merged with another.
      for (int i = 0; i < 250; ++i) winrm::Log(core::kInfo, "writer " + std::to_string(t) + " record " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  auto lines = Lines(kWinRMFile);
  ASSERT_EQ(lines.size(), 1000u);
  for (const auto& line : lines) ASSERT_TRUE(json::Parse(line)) << line;
}

// The fixture's tear-down puts every process-wide logger back on standard output, so no later
// test writes into this test's removed machine.
using ModuleFatalRecordDeathTest = ModuleLoggerTest;

TEST_F(ModuleFatalRecordDeathTest, WritesThenEndsTheProcessWithStatusOne) {
  // The fast style forks the process as it stands, so the child's logger writes into this test's
  // machine, whose file the parent reads afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's machine
  EXPECT_EXIT(TarnivexAgentLogger().Write(core::kFatal, "cannot go on"), ::testing::ExitedWithCode(1), "");
  auto lines = Lines(kTarnivexFile);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("level":"fatal","msg":"cannot go on")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvak::modules
