/*
 * Tests HeldFile, a file created under a fresh name whose owner keeps it open, and
 * OutputFile::CreateFresh, on a simulated machine using POSIX calls. The Folder fixture creates a
 * downloads folder plus a file outside it whose text must never change, and `Sealed` creates,
 * writes and seals a held file. The tests check the random name and mode 0600, refusal to open
 * anything already at a name, and detection of changes made after the seal or during writing. They
 * also check that fresh output files replace whatever was at the name instead of writing through
 * it.
 */
#include "platform/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file_streams.h"
#include "platform/files.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// `lstat` reports on a link itself rather than its target. The mask keeps the permission bits plus
// setuid, setgid and sticky.
mode_t Mode(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

void Put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// On a read failure the error text is returned in angle brackets, so the failure appears inside
// the mismatch message.
std::string Text(const fs::path& file) {
  auto text = ReadFile(file);
  return text ? *text : "<" + text.error().text() + ">";
}

struct Folder : ::testing::Test {
  testing::SimMachine m;
  fs::path dir = m.Path("C:/ProgramData/OrvakAgent/downloads");
  fs::path outside = m.root() / "outside.txt";
  void SetUp() override {
    fs::create_directories(dir);
    Put(outside, "someone else's");
  }
  // Create, Write and Seal each have to succeed. The holder is returned still open, which keeps
  // the file's checks possible.
  std::unique_ptr<HeldFile> Sealed(const std::string& content) {
    auto held = HeldFile::Create(dir, "setup-", ".exe");
    EXPECT_TRUE(held) << held.error().text();
    EXPECT_EQ((*held)->Write(content), std::nullopt);
    EXPECT_EQ((*held)->Seal(), std::nullopt);
    return std::move(*held);
  }
};

using HeldFileTest = Folder;

TEST_F(HeldFileTest, ANewFileUnderAFreshNameForItsOwnerAlone) {
  auto a = Sealed("MZ one");
  auto b = Sealed("MZ two");
  // The name is the prefix, 16 lowercase hex digits and the suffix, so two files made in a row get
  // different paths.
  EXPECT_THAT(a->path().filename().string(), MatchesRegex("setup-[0-9a-f]{16}\\.exe"));
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(Mode(a->path()), 0600);
  EXPECT_EQ(a->Check(), std::nullopt);
  EXPECT_EQ(Text(a->path()), "MZ one");
  // Sealed: written no more.
  EXPECT_NE(a->Write("x"), std::nullopt);

  const fs::path path = a->path();
  // `symlink_status` is used so that even a link left at the path would count as existing.
  EXPECT_EQ(a->Remove(), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  const fs::path other = b->path();
  b.reset();  // the holder going removes it too
  EXPECT_FALSE(fs::exists(fs::symlink_status(other)));
}

// What someone could have put at the name first: never opened, never written through.
TEST_F(HeldFileTest, NothingAtTheNameIsEverOpened) {
  // Three things planted at a name: a regular file, a link to the outside file, and a dangling
  // link. `CreateAt` refuses each one with a "create " error, leaves the file and the link target
  // unchanged, and never creates the dangling target.
  const fs::path file = dir / "planted.exe", link = dir / "link.exe", dangling = dir / "dangling.exe";
  Put(file, "planted");
  fs::create_symlink(outside, link);
  fs::create_symlink(dir / "nothing-yet", dangling);
  for (const auto& name : {file, link, dangling}) {
    SCOPED_TRACE(name);
    auto held = HeldFile::CreateAt(name);
    ASSERT_FALSE(held);
    EXPECT_THAT(held.error().text(), HasSubstr("create "));
  }
  EXPECT_EQ(Text(file), "planted");
  EXPECT_EQ(Text(outside), "someone else's");
  EXPECT_FALSE(fs::exists(dir / "nothing-yet"));
}

// The stand-in cannot refuse others as a share mode does; it finds out before the file runs.
TEST_F(HeldFileTest, AFileChangedOrSwappedAfterItsCheckIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"swapped for another file",
       [&](const fs::path& p) {
         Put(dir / "evil", "MZ signed");
         fs::rename(dir / "evil", p);
       },
       "is no longer the file that was checked"},
      {"swapped for a link", [&](const fs::path& p) { fs::remove(p), fs::create_symlink(outside, p); },
       "is no longer the file that was checked"},
      {"rewritten in place",
       [&](const fs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "EV", 2, 0), 2);
         ::close(fd);
       },
       "changed after it was checked"},
      {"grown", [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "tail"; }, "changed after it was checked"},
      {"given a second name", [&](const fs::path& p) { fs::create_hard_link(p, dir / "second"); }, "has 2 names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = Sealed("MZ signed build");
    // Each change is made through the file's name, behind the holder's back, after the seal.
    c.change(held->path());
    auto err = held->Check();
    ASSERT_NE(err, std::nullopt);
    EXPECT_THAT(err->text(), HasSubstr(c.error));
    // The verified bytes are copied only while they are what was sealed.
    const fs::path placed = m.Path("C:/Windows/placed.exe");
    auto copied = held->CopyTo(placed);
    // When the bytes themselves changed, CopyTo refuses and places nothing. When only the name was
    // swapped or given a second link, the copy still yields the sealed bytes.
    if (c.error == "changed after it was checked") {
      EXPECT_NE(copied, std::nullopt);
      EXPECT_FALSE(fs::exists(placed));
    } else {
      EXPECT_EQ(copied, std::nullopt);  // read through the held open, not the name
      EXPECT_EQ(Text(placed), "MZ signed build");
    }
    // Removes the extra name and the copy so the next case starts with neither; `remove` on an
    // absent path simply returns false.
    fs::remove(dir / "second");
    fs::remove(placed);
  }
  EXPECT_EQ(Text(outside), "someone else's");
}

TEST_F(HeldFileTest, AChangeWhileItIsWrittenFailsTheSeal) {
  auto held = HeldFile::Create(dir, "pkg-", ".msi");
  ASSERT_TRUE(held);
  ASSERT_EQ((*held)->Write("first half "), std::nullopt);
  // Writes through a separate descriptor between two Writes. Seal then reports "changed while it
  // was written", and Check keeps failing afterwards.
  int fd = ::open((*held)->path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "EV", 2, 0), 2);
  ::close(fd);
  ASSERT_EQ((*held)->Write("second half"), std::nullopt);
  auto err = (*held)->Seal();
  ASSERT_NE(err, std::nullopt);
  EXPECT_THAT(err->text(), HasSubstr("changed while it was written"));
  EXPECT_NE((*held)->Check(), std::nullopt);
}

// Files a tool reads later: whatever was at the name goes as itself, and the new file is
// the program's own.
TEST_F(HeldFileTest, FreshFilesNeverWriteThroughWhatWasThere) {
  const fs::path script = dir / "activate.ps1";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // Things planted at the script's name before it is created fresh: nothing, a world-writable
  // file, links to an existing or a missing file, and a hard link to the outside file.
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"a file open to all", [&] { Put(script, "Start-Process calc"), fs::permissions(script, fs::perms::all); }},
      {"a link to another file", [&] { fs::create_symlink(outside, script); }},
      {"a dangling link", [&] { fs::create_symlink(dir / "made-through-link", script); }},
      {"a hard link", [&] { fs::create_hard_link(outside, script); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto file = OutputFile::CreateFresh(script);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_EQ((*file)->Write("Write-Output ok"), std::nullopt);
    ASSERT_EQ((*file)->Close(), std::nullopt);
    // Whatever was planted, the result is a plain file with mode 0600 and one name, holding the
    // new text. The outside file is untouched and no file appears through the dangling link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(script)));
    EXPECT_EQ(Mode(script), 0600);
    EXPECT_EQ(fs::hard_link_count(script), 1u);
    EXPECT_EQ(Text(script), "Write-Output ok");
    EXPECT_EQ(Text(outside), "someone else's");
    EXPECT_FALSE(fs::exists(dir / "made-through-link"));
    fs::remove(script);
  }
  // A folder in the way is an error, and stays as it was.
  fs::create_directories(script / "inner");
  auto file = OutputFile::CreateFresh(script);
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().text(), HasSubstr("remove "));
  EXPECT_TRUE(fs::is_directory(script / "inner"));
}

}  // namespace
}  // namespace orvak::platform
