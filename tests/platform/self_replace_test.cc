/*
 * Tests ReplaceExecutable, which writes the bytes of a ByteSource into a hidden ".new" file beside
 * the target, moves the target aside to a hidden ".old" file, and then moves the new file into
 * place. The fixture gives each test a simulated machine with an "app" folder holding a target
 * whose content is "old build". Tests then check the target's content and which side files are
 * left. Injected move_file and start_gate callbacks record or refuse single steps. That pins down
 * the order of the moves, the roll-back after a failed move, and what stays on disk after each
 * kind of failure.
 */
#include "platform/self_replace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/file_streams.h"
#include "platform/pipe_process.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

using ::testing::HasSubstr;
using testing::SimMachine;
namespace fs = std::filesystem;

// A missing file gives an empty string rather than an error, so tests can compare the content of a
// file that may not exist.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates so that a shorter text fully replaces what was there before.
void Spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Hands out `data` in pieces no larger than asked.
ByteSource FromText(std::string data) {
  // The text and the read position are shared pointers, so every copy of the returned ByteSource
  // advances one common position.
  auto text = std::make_shared<std::string>(std::move(data));
  auto offset = std::make_shared<size_t>(0);
  return [text, offset](char* buffer, size_t size) -> Result<size_t> {
    // Copies min(size, remaining) bytes. Once everything has been handed out it returns 0, which
    // ends the input. For example, 10,000 bytes read 4,096 at a time come out as 4096, 4096, 1808,
    // then 0.
    size_t n = std::min(size, text->size() - *offset);
    std::copy_n(text->data() + *offset, n, buffer);
    *offset += n;
    return n;
  };
}

// Each test gets a fresh simulated machine. dir_ and target_ are declared after machine_ so that
// they are built from its root.
class SelfReplaceTest : public ::testing::Test {
 protected:
  // The target's file name is what SideFileNames derives the expected side file names from.
  SelfReplaceTest() : dir_(machine_.root() / "app"), target_(dir_ / "orvakagent-updater.exe") {
    fs::create_directories(dir_);
    Spit(target_, "old build");
  }

  SimMachine machine_;
  fs::path dir_;
  fs::path target_;
};

// Both side files sit in the target's own folder: a leading dot plus the target name, ending in
// ".new" or ".old".
TEST_F(SelfReplaceTest, SideFileNames) {
  EXPECT_EQ(NewSideFile(target_), dir_ / ".orvakagent-updater.exe.new");
  EXPECT_EQ(OldSideFile(target_), dir_ / ".orvakagent-updater.exe.old");
}

// A ".old" file left over from an earlier update must not block this one, and it is removed when
// nothing runs from it.
TEST_F(SelfReplaceTest, ReplacesAnIdleTargetAndDeletesTheOldFile) {
  Spit(OldSideFile(target_), "leftover of an earlier update");
  const std::string content(10'000, 'n');  // several pieces of the reader
  ASSERT_EQ(ReplaceExecutable(FromText(content), {.target = target_}), std::nullopt);

  EXPECT_EQ(Slurp(target_), content);
  auto perms = std::filesystem::status(target_).permissions();
  // The bytes arrive without permissions, so the replacement must make the new target executable
  // by its owner.
  EXPECT_EQ(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::owner_exec);
  EXPECT_FALSE(fs::exists(NewSideFile(target_)));
  EXPECT_FALSE(fs::exists(OldSideFile(target_)));
}

// /bin/cat is copied over the target so that a real process runs from the old image while it is
// replaced.
TEST_F(SelfReplaceTest, ARunningOldImageStaysBehindHidden) {
  // The target is a real program that runs while it is replaced.
  fs::copy_file("/bin/cat", target_, fs::copy_options::overwrite_existing);
  const std::string old_image = Slurp(target_);
  auto running = PipeProcess::Start(ProcessSpec{.program = target_.string()});
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_FALSE((*running)->Write("ping\n"));
  // The echo shows the process is up and running from the target before the replacement starts.
  ASSERT_EQ((*running)->Read(OutputStream::kStdout), "ping\n");  // it is up

  ASSERT_EQ(ReplaceExecutable(FromText("new build"), {.target = target_}), std::nullopt);
  EXPECT_EQ(Slurp(target_), "new build");
  // The image still in use is kept as the ".old" side file instead of being deleted.
  EXPECT_EQ(Slurp(OldSideFile(target_)), old_image);
  // The process is unaffected.
  ASSERT_FALSE((*running)->Write("still here\n"));
  EXPECT_EQ((*running)->Read(OutputStream::kStdout), "still here\n");
  // Status 0 here means the process has ended, so at the next replacement nothing runs from the
  // ".old" file any more.
  EXPECT_EQ((*running)->Wait(), 0);

  // The next replacement removes the leftover once nothing runs from it.
  ASSERT_EQ(ReplaceExecutable(FromText("newer build"), {.target = target_}), std::nullopt);
  EXPECT_EQ(Slurp(target_), "newer build");
  EXPECT_FALSE(fs::exists(OldSideFile(target_)));
}

TEST_F(SelfReplaceTest, FailuresLeaveTheOldBuildInPlace) {
  // Builds a mover that records every (from, to) pair and refuses only the call numbered
  // failing_call, counting from 1. Every other call renames for real.
  auto fail_on = [](int failing_call, std::vector<std::pair<fs::path, fs::path>>* calls) {
    return [failing_call, calls](const fs::path& from, const fs::path& to) -> MaybeError {
      calls->emplace_back(from, to);
      if (static_cast<int>(calls->size()) == failing_call) return Error("move " + from.filename().string() + " refused");
      fs::rename(from, to);
      return std::nullopt;
    };
  };
  const fs::path new_side = NewSideFile(target_);
  const fs::path old_side = OldSideFile(target_);

  {
    SCOPED_TRACE("moving the target aside fails");
    std::vector<std::pair<fs::path, fs::path>> calls;
    // Call 1 moves the target aside. Refusing it means nothing has moved yet.
    auto err = ReplaceExecutable(FromText("new build"), {.target = target_, .move_file = fail_on(1, &calls)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "move orvakagent-updater.exe refused");
    EXPECT_EQ(Slurp(target_), "old build");
  }
  {
    SCOPED_TRACE("moving the new file into place fails");
    std::vector<std::pair<fs::path, fs::path>> calls;
    // Call 2 moves the ".new" file into place. When it is refused, ReplaceExecutable moves the
    // ".old" file back as a third call.
    auto err = ReplaceExecutable(FromText("new build"), {.target = target_, .move_file = fail_on(2, &calls)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "move .orvakagent-updater.exe.new refused");
    EXPECT_EQ(Slurp(target_), "old build");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], std::make_pair(old_side, target_));  // the roll-back
  }
  {
    SCOPED_TRACE("the roll-back fails too");
    std::vector<std::pair<fs::path, fs::path>> calls;
    // Refuses every call from the second on, so both the move into place and the roll-back fail.
    auto failing = [&calls](const fs::path& from, const fs::path& to) -> MaybeError {
      calls.emplace_back(from, to);
      if (calls.size() >= 2) return Error("move " + from.filename().string() + " refused");
      fs::rename(from, to);
      return std::nullopt;
    };
    auto err = ReplaceExecutable(FromText("new build"), {.target = target_, .move_file = failing});
    ASSERT_TRUE(err);
    // The error names both failures. The target is then missing, and the old build survives only
    // in the ".old" side file.
    EXPECT_EQ(err->text(), "replacing " + target_.string() +
                               " failed: move .orvakagent-updater.exe.new refused; moving the old executable back "
                               "failed too: move .orvakagent-updater.exe.old refused");
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(Slurp(old_side), "old build");
  }
}

// The gate is asked of the side file first, then of the image in place; a refusal at either
// point leaves the old build at the target, the new one nowhere, and no old side file.
TEST_F(SelfReplaceTest, AStartGateRefusalPutsTheOldBuildBack) {
  // Gate call 1 checks the ".new" file; call 2 checks the target once the new build is in it. The
  // content recorded at each call shows which build that check saw.
  for (int refused_call : {1, 2}) {
    SCOPED_TRACE("gate refuses at call " + std::to_string(refused_call));
    std::vector<std::pair<fs::path, std::string>> asked;  // image, its content then
    SelfReplaceOptions options{.target = target_};
    options.start_gate = [&](const fs::path& image) -> MaybeError {
      asked.emplace_back(image, Slurp(image));
      if (static_cast<int>(asked.size()) == refused_call) return Error("did not start");
      return std::nullopt;
    };
    auto err = ReplaceExecutable(FromText("new build"), options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "did not start");
    EXPECT_EQ(Slurp(target_), "old build");
    EXPECT_FALSE(fs::exists(NewSideFile(target_)));
    EXPECT_FALSE(fs::exists(OldSideFile(target_)));
    ASSERT_EQ(asked.size(), static_cast<size_t>(refused_call));
    EXPECT_EQ(asked[0], std::make_pair(NewSideFile(target_), std::string("new build")));
    if (refused_call == 2) {
      EXPECT_EQ(asked[1], std::make_pair(target_, std::string("new build")));
    }
  }

  // With a gate that always passes, it is asked exactly twice and the new build stays at the
  // target.
  SelfReplaceOptions passing{.target = target_};
  int asked = 0;
  passing.start_gate = [&](const fs::path&) -> MaybeError {
    ++asked;
    return std::nullopt;
  };
  ASSERT_EQ(ReplaceExecutable(FromText("new build"), passing), std::nullopt);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Slurp(target_), "new build");
}

TEST_F(SelfReplaceTest, AContentReadErrorTouchesNothing) {
  // This source fails on its very first read. The failure must come back word for word, before any
  // file is created or moved.
  ByteSource broken = [](char*, size_t) -> Result<size_t> { return Fail("read build: Input/output error"); };
  auto err = ReplaceExecutable(broken, {.target = target_});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "read build: Input/output error");
  EXPECT_EQ(Slurp(target_), "old build");
  EXPECT_FALSE(fs::exists(NewSideFile(target_)));
}

TEST_F(SelfReplaceTest, AFolderThatCannotTakeTheNewFile) {
  // The target's folder does not exist, so even the ".new" file cannot be created. The system's
  // own message comes back in the error.
  auto err = ReplaceExecutable(FromText("new build"), {.target = machine_.root() / "missing-dir" / "app.exe"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace orvak::platform
