#include "core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/execution.h"
#include "core/locations.h"
#include "core/rolling_file.h"
#include "core/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"

namespace orvak::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-03-05T13:07:09.123Z
const system_clock::time_point kTime = system_clock::time_point(1709644029123ms);

const AgentState kState{"m-42", true, "pc<1>&", "beta"};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CoreLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(InitExecution());
    Settings settings = GetSettings();
    settings.version = "1.15.5";
    SetSettings(settings);
  }
  // The members every Log entry shares, up to "level".
  static std::string Head() {
    return R"({"agent_module":"orvakagent-core","agent_state":{"MachineID":"m-42","Enabled":true,)"
           R"("Name":"pc\u003c1\u003e\u0026","UpdateChannel":"beta"},"agent_version":"1.15.5","execution_start":")" +
           FormatRfc3339Utc(Execution().start) + R"(","execution_uuid":")" + Execution().uuid + "\",";
  }
};

TEST_F(CoreLogTest, EntryCarriesTheRunIdentityInKeyOrder) {
  testing::CoreLogCapture capture(kTime);
  Log(kWarning, "disk <low> & slow", kCoreModule, kState);
  Log(kInfo, "second", kCoreModule, kState);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            Head() + R"("level":"warning","msg":"disk \u003clow\u003e \u0026 slow","time":"2024-03-05T13:07:09Z"})" + "\n");
  EXPECT_EQ(Execution().uuid.size(), 36u);
  // Both entries of one run carry the same identity.
  EXPECT_EQ(lines[1].substr(0, Head().size()), Head());
}

TEST_F(CoreLogTest, LevelTable) {
  struct Case {
    uint32_t level;
    const char* written;  // nullptr: nothing
  } cases[] = {{0, "error"}, {1, nullptr}, {2, "error"},  {3, "warning"}, {4, "info"},
               {5, nullptr}, {6, nullptr}, {7, nullptr}, {0xFFFFFFFF, nullptr}};
  for (const auto& c : cases) {
    testing::CoreLogCapture capture(kTime);
    bool stopped = false;
    try {
      Log(c.level, "msg " + std::to_string(c.level), kCoreModule, kState);
    } catch (const SafetyStop& stop) {
      stopped = true;
      EXPECT_EQ(std::string(stop.what()), "Safety panic Brovix:msg 0");
    }
    EXPECT_EQ(stopped, c.level == 0) << c.level;
    auto lines = capture.Lines();
    if (c.written == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.level;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.level;
    auto entry = json::Parse(lines[0]).value();
    EXPECT_EQ(entry["level"], c.written);
    EXPECT_EQ(entry["msg"], "msg " + std::to_string(c.level));
  }
}

TEST_F(CoreLogTest, PlainEntriesAndTraceEntriesBelowTheThreshold) {
  testing::CoreLogCapture capture(kTime);
  LogPlain(kInfo, "Sentry disabled");
  LogPlain(kTrace, "LoadState starting");
  { TraceScope scope("LoadState"); }
  TimeTrack(std::chrono::steady_clock::now(), "CommitState");
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                "{\"level\":\"info\",\"msg\":\"Sentry disabled\",\"time\":\"2024-03-05T13:07:09Z\"}\n"});

  CoreLogger().SetThreshold(kTrace);
  { TraceScope scope("FixState"); }
  TimeTrack(std::chrono::steady_clock::now() - 1500ms, "CommitState");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::Parse(lines[1]).value()["msg"], "FixState starting");
  std::string took = json::Parse(lines[2]).value()["msg"];
  EXPECT_TRUE(took.starts_with("FixState took ")) << took;
  std::string took_long = json::Parse(lines[3]).value()["msg"];
  EXPECT_TRUE(took_long.starts_with("CommitState took 1.5") && took_long.ends_with("s")) << took_long;
}

TEST_F(CoreLogTest, ForwardHookGetsErrorAndPanicEntriesBeforeTheyAreWritten) {
  testing::CoreLogCapture capture(kTime);
  std::vector<std::string> forwarded;
  SetForwardHook([&](const LogEntry& entry) {
    EXPECT_EQ(entry.level, kError);
    EXPECT_EQ(entry.fields["agent_module"], "hello-world");
    EXPECT_EQ(entry.fields["execution_uuid"], Execution().uuid);
    // Not yet written when the hook runs.
    for (const auto& line : capture.Lines()) {
      EXPECT_EQ(line.find("\"msg\":\"" + entry.message + "\""), std::string::npos) << line;
    }
    forwarded.push_back(entry.message);
  });
  Log(kInfo, "i", "hello-world", kState);
  Log(kWarning, "w", "hello-world", kState);
  Log(kError, "e", "hello-world", kState);
  EXPECT_THROW(Log(kPanic, "p", "hello-world", kState), SafetyStop);
  Log(kFatal, "f", "hello-world", kState);
  LogPlain(kTrace, "t");
  EXPECT_EQ(forwarded, (std::vector<std::string>{"e", "p"}));
  EXPECT_EQ(capture.Lines().size(), 4u);
}

TEST(CoreLogFileName, LastElementOfTheInvocationPathPlusLog) {
  struct Case {
    std::string_view invocation;
    std::string_view name;
  } cases[] = {
      {"C:\\Program Files\\OrvakAgent\\orvakagent-updater.exe", "orvakagent-updater.exe.log"},
      {"C:/Program Files/OrvakAgent/orvakagent-updater.exe", "orvakagent-updater.exe.log"},
      {"C:/Program Files\\OrvakAgent/orvakagent-updater", "orvakagent-updater.log"},
      {"orvakagent-updater", "orvakagent-updater.log"},
      {".\\orvakagent-updater.exe", "orvakagent-updater.exe.log"},
      {"C:orvakagent-updater.exe", "orvakagent-updater.exe.log"},
      {"/opt/agent/bin/", "bin.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoreLogFileName(c.invocation), c.name) << c.invocation;
}

class CoreLogFileTest : public CoreLogTest {
 protected:
  void TearDown() override {
    WaitForCoreLogCleanup();
    CoreLogger().SetOutputs({std::make_shared<StdoutWriter>()});
  }
  testing::SimMachine machine_;
};

TEST_F(CoreLogFileTest, WritesEachEntryToTheFileThenToStandardOutput) {
  ASSERT_FALSE(InitCoreLogging("C:\\Program Files\\OrvakAgent\\orvakagent-updater.exe"));
  fs::path file = machine_.Path("C:/ProgramData/OrvakAgent/log/orvakagent-updater.exe.log");
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_FALSE(fs::exists(file));  // opened at the first entry

  ::testing::internal::CaptureStdout();
  Log(kInfo, "hello", kCoreModule, kState);
  LogPlain(kDebug, "dropped");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string written = ReadAll(file);
  EXPECT_EQ(out, written);
  ASSERT_TRUE(written.starts_with(Head() + R"("level":"info","msg":"hello","time":")")) << written;
  auto time = json::Parse(written).value()["time"].get<std::string>();
  EXPECT_EQ(time.size(), 20u);
  EXPECT_EQ(time.back(), 'Z');
}

TEST_F(CoreLogFileTest, ALogDirectoryThatCannotBeCreatedStopsTheStart) {
  machine_.WriteFile("C:/ProgramData/OrvakAgent", "a file where the folder should be");
  auto err = InitCoreLogging("orvakagent-updater.exe");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("mkdir " + machine_.Path(kLogDir).string() + ": ")) << err->text();
}

TEST_F(CoreLogFileTest, RotatesAtOneMebibyteKeepsThreeCompressedAndDropsThoseOlderThanFiveDays) {
  const std::string live = "orvakagent-updater.log";
  fs::path dir = machine_.Path(kLogDir);
  fs::create_directories(dir);
  auto now = system_clock::now();
  auto rotated = [&](system_clock::time_point t) { return RotatedFileName(live, UtcCivil(t)); };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  // Starts the process's log on a live file that the first entry brings to the limit.
  auto run = [&] {
    std::ofstream(dir / live) << std::string(kMegabyte - 200, 'x');
    ASSERT_FALSE(InitCoreLogging("/usr/bin/orvakagent-updater"));
    ::testing::internal::CaptureStdout();
    Log(kInfo, "starts a new file", kCoreModule, kState);
    ::testing::internal::GetCapturedStdout();
    WaitForCoreLogCleanup();
    EXPECT_TRUE(ReadAll(dir / live).starts_with(R"({"agent_module")"));
  };
  auto only_new = [&](const std::set<std::string>& all, const std::set<std::string>& known) {
    std::vector<std::string> out;
    for (const auto& n : all) {
      if (!known.contains(n)) out.push_back(n);
    }
    return out;
  };

  // Age: a six-day-old rotated file goes although the count allows it.
  std::string hour = rotated(now - 1h), days6 = rotated(now - 144h), days2 = rotated(now - 48h);
  for (const auto& name : {hour, days6}) std::ofstream(dir / name) << "old";
  run();
  auto fresh = only_new(names(), {live, hour + ".gz"});
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_TRUE(ParseRotatedFileName(live, fresh[0])) << fresh[0];
  EXPECT_TRUE(fresh[0].ends_with(".log.gz")) << fresh[0];
  EXPECT_EQ(names(), (std::set<std::string>{live, fresh[0], hour + ".gz"}));

  // Count: with a fourth rotated file the oldest goes although it is young enough.
  std::string half_hour = rotated(now - 30min) + ".gz";
  fs::rename(dir / fresh[0], dir / half_hour);  // so that the next rotation cannot share its name
  std::ofstream(dir / (days2 + ".gz")) << "old";
  run();
  fresh = only_new(names(), {live, half_hour, hour + ".gz"});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(ParseRotatedFileName(live, fresh[0]) && fresh[0].ends_with(".log.gz")) << fresh[0];
  EXPECT_EQ(names(), (std::set<std::string>{live, fresh[0], half_hour, hour + ".gz"}));
}

TEST(CoreLogDeathTest, LogBeforeSetUpIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Log(kInfo, "before set-up", kCoreModule, kState);
        LogPlain(kWarning, "plain");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvak::core
