// Files that a scanner holds open for a moment: the operations that put files in place or
// delete them wait for the hold to end, within a bound. Portable: under Wine the hold is a
// real handle without delete sharing, on the simulated machine its marker.

#include "platform/busy_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "base/wait.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/self_replace.h"

namespace orvak::platform {
namespace {

using std::chrono::milliseconds;

// Fixture giving each test its own scratch folder and capturing busy-file reports. Reports go into
// `reports_` under `mu_` because one test releases the hold from a second thread while the
// operation runs.
class BusyFiles : public ::testing::Test {
 protected:
  // The folder name carries a fresh UUID, so concurrent runs never share files. The reporter is
  // installed before any operation runs, so every report is captured.
  BusyFiles() {
    dir_ = std::filesystem::temp_directory_path() / ("orvak-busy-" + NewUuidV4().value());
    std::filesystem::create_directories(dir_);
    SetBusyReporter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(line);
    });
  }
  // Clearing both hooks first matters because both lambdas capture `this` and must not outlive the
  // fixture. `remove_all` takes an error_code so a failed cleanup cannot throw from the
  // destructor.
  ~BusyFiles() override {
    SetSleeper(nullptr);
    SetBusyReporter(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Pauses are recorded, not spent; `on_pause` runs at each.
  void RecordPauses(std::function<void()> on_pause = {}) {
    // Replaces real waiting: each requested pause is appended to `pauses_` and then `on_pause`
    // runs. A test can therefore end the hold at an exact retry without spending any time.
    SetSleeper([this, on_pause](milliseconds pause) {
      pauses_.push_back(pause);
      if (on_pause) on_pause();
    });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while another thread may
  // still report.
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::filesystem::path dir_;
  std::vector<milliseconds> pauses_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// Every case follows the same shape: arrange files, hold one, act, then have the hold end during
// the third pause. The pauses are therefore 100, 200 and 400 ms, 700 ms in all, and each operation
// must file exactly one report saying so.
TEST_F(BusyFiles, EachOperationWaitsForTheHoldToEnd) {
  struct Case {
    std::string name;
    // Prepares the files and names the one the scanner holds.
    std::function<std::filesystem::path()> arrange;
    // `act` returns a MaybeError that is empty on success; `check` then verifies the result on
    // disk.
    std::function<MaybeError()> act;
    std::function<void()> check;
  };
  const auto installer = dir_ / "setup.exe";
  const auto placed = dir_ / "Sysmon64.exe";
  const auto state = dir_ / ".machine_state";
  const auto image = dir_ / "orvakagent-updater.exe";
  const std::vector<Case> cases = {
      {"a downloaded file moved into place, held at its source",
       [&] {
         Write("Sysmon64.exe.part", "new");
         return dir_ / "Sysmon64.exe.part";
       },
       [&] { return MoveFileReplacing(dir_ / "Sysmon64.exe.part", placed); }, [&] { EXPECT_EQ(Read(placed), "new"); }},
      {"a file moved onto one that is held",
       [&] {
         Write("Sysmon64.exe.part", "newer");
         return Write("Sysmon64.exe", "old");
       },
       [&] { return MoveFileReplacing(dir_ / "Sysmon64.exe.part", placed); }, [&] { EXPECT_EQ(Read(placed), "newer"); }},
      {"an installer deleted", [&] { return Write("setup.exe", "installer"); }, [&] { return RemoveFile(installer); },
       [&] { EXPECT_FALSE(std::filesystem::exists(installer)); }},
      {"an atomic write onto a held file", [&] { return Write(".machine_state", "{\"old\":1}"); },
       [&] { return WriteFileAtomic(state, "{\"new\":1}"); }, [&] { EXPECT_EQ(Read(state), "{\"new\":1}"); }},
      {"the program's image replaced", [&] { return Write("orvakagent-updater.exe", "build 1"); },
       [&] {
         std::string content = "build 2";
         bool given = false;
         // Gives all of `content` on the first call, up to `size` bytes since `copy` returns the
         // count copied. Later calls return 0, which ends the data.
         ByteSource source = [&](char* buffer, size_t size) -> Result<size_t> {
           if (given) return 0;
           given = true;
           return content.copy(buffer, size);
         };
         return ReplaceExecutable(source, SelfReplaceOptions{.target = image});
       },
       [&] { EXPECT_EQ(Read(image), "build 2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hold sits in a unique_ptr so the case can drop it before emptying the folder.
    auto hold = std::make_unique<BusyFileForTesting>(c.arrange());
    ASSERT_TRUE(hold->held());
    // `pauses_` is reset per case, while reports accumulate across cases, so only the increase is
    // compared.
    pauses_.clear();
    const size_t reports_before = Reports().size();
    // The scanner lets go during the third pause.
    RecordPauses([&] {
      // The release happens when the third pause (400 ms) is recorded, so the attempt after it is
      // the one that succeeds.
      if (pauses_.size() == 3) hold->Release();
    });
    auto err = c.act();
    ASSERT_FALSE(err) << err->text();
    c.check();
    EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
    auto reports = Reports();
    ASSERT_EQ(reports.size(), reports_before + 1);
    EXPECT_NE(reports.back().find("the file was in use by another program; done after 3 retries over 700 ms"),
              std::string::npos)
        << reports.back();
    // Drops the hold and empties the folder so the next case starts with no leftover files.
    hold.reset();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path(), ec);
  }
}

// With a hold that never ends, the pauses double from 100 ms and are capped at 5000 ms.
// 100+200+400+800+1600+3200 = 6300, and four pauses of 5000 bring the total to 26300. A final 3700
// ms pause makes exactly 30000, so there are 11 pauses; the error is then returned and the file
// stays.
TEST_F(BusyFiles, AHoldThatLastsEndsTheWaitAfterThirtySeconds) {
  const auto installer = Write("setup.exe", "installer");
  BusyFileForTesting hold(installer);
  ASSERT_TRUE(hold.held());
  RecordPauses();
  auto err = RemoveFile(installer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("remove ", 0), 0u) << err->text();
  // Growing pauses, none longer than 5 s, adding up to the bound.
  const std::vector<milliseconds> want = {milliseconds(100),  milliseconds(200),  milliseconds(400),
                                          milliseconds(800),  milliseconds(1600), milliseconds(3200),
                                          milliseconds(5000), milliseconds(5000), milliseconds(5000),
                                          milliseconds(5000), milliseconds(3700)};
  EXPECT_EQ(pauses_, want);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("gave up after 11 retries over 30000 ms: remove "), std::string::npos) << reports[0];
  EXPECT_TRUE(std::filesystem::exists(installer));
}

// A missing file is a different failure from a held one: it fails at once, with no pauses and no
// report.
TEST_F(BusyFiles, OtherFailuresAreNotRetried) {
  RecordPauses();
  EXPECT_TRUE(RemoveFile(dir_ / "missing.exe"));
  EXPECT_TRUE(MoveFileReplacing(dir_ / "missing.exe", dir_ / "there.exe"));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(Reports().empty());
}

// The real sleeper: a hold released by another thread after a moment.
TEST_F(BusyFiles, AHoldReleasedAfterAMoment) {
  // No RecordPauses here, so real time passes. How many retries happen depends on timing, so only
  // the single report is checked.
  const auto installer = Write("setup.exe", "installer");
  auto hold = std::make_unique<BusyFileForTesting>(installer);
  ASSERT_TRUE(hold->held());
  std::thread scanner([&] {
    std::this_thread::sleep_for(milliseconds(250));
    hold->Release();
  });
  auto err = RemoveFile(installer);
  // The join comes before any ASSERT, because returning early with a joinable std::thread would
  // call std::terminate.
  scanner.join();
  ASSERT_FALSE(err) << err->text();
  EXPECT_FALSE(std::filesystem::exists(installer));
  ASSERT_EQ(Reports().size(), 1u);
}

}  // namespace
}  // namespace orvak::platform
