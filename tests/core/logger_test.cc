/*
 * Checks the JSON log formatter and the Logger that feeds it. The formatter tests compare exact
 * output lines built from one fixed instant, so key order, escaping and time layout are pinned
 * byte for byte. The LoggerTest fixture gives every Logger a UTC formatter, a single in-memory
 * output and a clock frozen at kTime, and reads back each written line's msg member. Its tests
 * cover the level threshold, the hook for error-and-worse entries, and how a refused write is
 * reported on standard error. A last test drives four threads through a small rolling file and
 * checks that every entry lands whole in exactly one file.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/rolling_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"
#include "tests/support/time_zone.h"

namespace orvak::core {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-03-05T13:07:09.123Z
const system_clock::time_point kTime = system_clock::time_point(1709644029123ms);

// Stamps every entry with kTime so expected output can spell the time literally; fields default to
// an empty object, which adds no members.
LogEntry Entry(Level level, std::string message, json::Value fields = json::Value::object()) {
  return LogEntry{level, std::move(message), kTime, std::move(fields)};
}

TEST(JsonFormatter, WritesMembersInKeyOrderWithHtmlCharactersEscaped) {
  json::Value state = json::Value::object();
  state["MachineID"] = "m-1";
  state["Enabled"] = true;
  json::Value fields = json::Value::object();
  fields["zeta"] = 7;
  fields["agent_state"] = state;  // nested members keep their own order
  fields["Upper"] = "first";      // byte order: upper case before lower case
  fields["note"] = "a<b>&c\"\n";
  EXPECT_EQ(UTCFormatter().Format(Entry(kWarning, "x<y", fields)),
            R"({"Upper":"first","agent_state":{"MachineID":"m-1","Enabled":true},"level":"warning",)"
            R"("msg":"x\u003cy","note":"a\u003cb\u003e\u0026c\"\n","time":"2024-03-05T13:07:09Z","zeta":7})"
            "\n");
}

TEST(JsonFormatter, PlainEntriesHaveLevelMessageAndTimeOnly) {
  EXPECT_EQ(UTCFormatter().Format(Entry(kFatal, "tracker init: bad dsn")),
            "{\"level\":\"fatal\",\"msg\":\"tracker init: bad dsn\",\"time\":\"2024-03-05T13:07:09Z\"}\n");
}

// A field named msg or time would collide with a fixed member, so the expected line keeps it under
// a fields. prefix instead of dropping it or letting it overwrite the fixed member.
TEST(JsonFormatter, KeepsFieldsThatClashWithTheFixedMembers) {
  json::Value fields = json::Value::object();
  fields["msg"] = "field";
  fields["time"] = 1;
  EXPECT_EQ(UTCFormatter().Format(Entry(kInfo, "message", fields)),
            R"({"fields.msg":"field","fields.time":1,"level":"info","msg":"message","time":"2024-03-05T13:07:09Z"})"
            "\n");
}

TEST(JsonFormatter, CallerChosenLayoutInTheLocalZone) {
  // With the zone one hour ahead, 13:07:09 UTC shows as 14:07:09. The caller's layout gives the
  // RFC 1123 form with the zone abbreviation, and a default JsonFormatter gives the +01:00 offset
  // form, whereas UTCFormatter wrote Z.
  testing::ScopedTimeZone zone("CET-1");  // one hour ahead of UTC, no daylight saving
  JsonFormatter local([](const CivilTime& t) { return FormatRfc1123(t); });
  EXPECT_EQ(local.Format(Entry(kInfo, "m")),
            "{\"level\":\"info\",\"msg\":\"m\",\"time\":\"Tue, 05 Mar 2024 14:07:09 CET\"}\n");
  EXPECT_EQ(JsonFormatter().Format(Entry(kInfo, "m")),
            "{\"level\":\"info\",\"msg\":\"m\",\"time\":\"2024-03-05T14:07:09+01:00\"}\n");
}

TEST(LevelWord, NamesEveryLevel) {
  // The index in this array equals the numeric level, from panic at 0 to trace at 6.
  const char* words[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (uint32_t level = 0; level < 7; ++level) EXPECT_EQ(LevelWord(static_cast<Level>(level)), words[level]);
}

class LoggerTest : public ::testing::Test {
 protected:
  // Formatter, single memory output and frozen clock together make each written line fully
  // predictable.
  LoggerTest() {
    logger_.SetFormatter(std::make_shared<UTCFormatter>());
    logger_.SetOutputs({memory_});
    logger_.SetClock([] { return kTime; });
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // Keeps only the msg member of each captured line, so tests compare messages in write order.
    for (const auto& line : memory_->Lines()) out.push_back(json::Parse(line).value()["msg"].get<std::string>());
    return out;
  }

  Logger logger_;
  std::shared_ptr<testing::MemoryWriter> memory_ = std::make_shared<testing::MemoryWriter>();
};

TEST_F(LoggerTest, DropsEntriesBelowTheThreshold) {
  // The messages are the level numbers 0 to 6. The expected list stops at 4, so the default
  // threshold keeps info (4) and drops debug (5) and trace (6) until SetThreshold lowers it.
  for (uint32_t level = 0; level <= 6; ++level) logger_.Write(static_cast<Level>(level), std::to_string(level));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  logger_.SetThreshold(kTrace);
  logger_.Write(kTrace, "t");
  EXPECT_EQ(Messages().back(), "t");
}

TEST_F(LoggerTest, HookSeesErrorAndWorseBeforeTheEntryIsWrittenAndOutsideTheLock) {
  std::vector<std::pair<Level, size_t>> seen;  // level, lines already written
  // Records each hooked level together with the count of lines already written.
  logger_.SetHook([&](const LogEntry& entry) {
    seen.emplace_back(entry.level, memory_->Lines().size());
    EXPECT_EQ(entry.time, kTime);
    EXPECT_EQ(entry.fields.value("k", ""), "v");
    // Logging from the hook must not deadlock: the hook runs without the logger's lock.
    logger_.Write(kInfo, "from hook");
  });
  json::Value fields = {{"k", "v"}};
  for (Level level : {kPanic, kFatal, kError, kWarning, kInfo}) logger_.Write(level, "m", fields);
  // Counts 0, 2 and 4 show that the hook runs before its own entry is written and that its nested
  // info line is written first. Only panic, fatal and error reach the hook.
  EXPECT_EQ(seen, (std::vector<std::pair<Level, size_t>>{{kPanic, 0}, {kFatal, 2}, {kError, 4}}));
  // Each hooked entry is preceded by the hook's own line; warning and info add one plain m each.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"from hook", "m", "from hook", "m", "from hook", "m", "m", "m"}));
}

TEST_F(LoggerTest, AnEntryTheFirstOutputRefusesGoesNowhereElseAndIsReportedOnStandardError) {
  // The failing writer comes first. Memory staying empty shows that the logger stops at the first
  // failed output rather than trying the rest.
  logger_.SetOutputs({std::make_shared<testing::FailingWriter>("disk gone"), memory_});
  ::testing::internal::CaptureStderr();
  logger_.Write(kError, "lost");
  // The text is the writer's own error after a fixed prefix, ending in a newline.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk gone\n");
  EXPECT_TRUE(memory_->Lines().empty());
}

TEST_F(LoggerTest, AnEntryLongerThanTheFileLimitIsRefusedWithTheWritersError) {
  testing::SimMachine machine;
  // A 100-byte limit is smaller than one formatted entry, so the file refuses the write outright
  // instead of rotating.
  auto file = std::make_shared<RollingFile>(RollingFileOptions{.path = machine.root() / "m.log", .max_size = 100});
  logger_.SetOutputs({file, memory_});
  ::testing::internal::CaptureStderr();
  logger_.Write(kInfo, std::string(60, 'x'));
  std::string err = ::testing::internal::GetCapturedStderr();
  // 60 characters plus the members around them.
  EXPECT_EQ(err, "Failed to write to log, write length 116 exceeds maximum file size 100\n");
  EXPECT_TRUE(memory_->Lines().empty());
}

TEST(LoggerConcurrency, ThreadsWritingThroughRotationsProduceWholeLines) {
  testing::SimMachine machine;
  // Milliseconds since the epoch, starting at kTime. Each clock call takes the current value and
  // increments it, so every reading is a distinct instant.
  auto ticks = std::make_shared<std::atomic<int64_t>>(1709644029123);
  auto file = std::make_shared<RollingFile>(RollingFileOptions{
      .path = machine.root() / "c.log",
      .max_size = 4096,
      // Each rotation a millisecond later, so no two rotated names collide.
      .clock = [ticks] { return system_clock::time_point(std::chrono::milliseconds((*ticks)++)); },
  });
  Logger logger;
  logger.SetFormatter(std::make_shared<UTCFormatter>());
  logger.SetOutputs({file});
  constexpr int kThreads = 4, kEntries = 300;
  {
    // The jthreads join when this block ends, so all writes have finished before the directory is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEntries; ++i) {
          // Each entry carries a unique number t*kEntries+i plus 40 bytes of padding, so the 1200
          // entries fill many 4096-byte files and force repeated rotations while the threads
          // compete.
          logger.Write(kInfo, "", {{"entry", t * kEntries + i}, {"pad", std::string(40, 'p')}});
        }
      });
    }
  }
  std::set<int> entries;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(machine.root())) {
    // Compression is not requested, so both the live file and the rotated files end in .log.
    if (e.path().extension() != ".log") continue;
    ++files;
    std::ifstream in(e.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = json::Parse(line);
      // A line that fails to parse would mean two writes interleaved within one line.
      ASSERT_TRUE(parsed) << line;
      // insert().second is false for a number already seen, so an entry written twice fails here;
      // the size check below catches any entry that was lost.
      EXPECT_TRUE(entries.insert((*parsed)["entry"].get<int>()).second);
    }
  }
  EXPECT_GT(files, 10);
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
}

}  // namespace
}  // namespace orvak::core
