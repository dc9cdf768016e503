#include "platform/protected_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

mode_t Mode(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

void Write(const fs::path& file, mode_t mode = 0644) {
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), mode);
}

TEST(ProtectFolder, CreatesTheFolderForItsOwnerAlone) {
  testing::SimMachine m;
  const fs::path data = m.Path("C:/ProgramData/OrvakAgent");
  auto found = ProtectFolder(data);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(Mode(data), 0700);
}

// What a user could have planted before the program ran: a folder open to all, a key file
// readable by all, a link in place of a file the program writes, a hard link to a file
// elsewhere, a file of another account; and the folder itself as a link somewhere else.
TEST(ProtectFolder, RepairsModesAndRemovesWhatOthersPlanted) {
  testing::SimMachine m;
  const fs::path data = m.Path("C:/ProgramData/OrvakAgent");
  const fs::path outside = m.root() / "outside";
  fs::create_directories(outside);
  Write(outside / "target.txt");
  fs::create_directories(data / "winrm");
  ::chmod(data.c_str(), 0777);
  ::chmod((data / "winrm").c_str(), 0777);
  Write(data / "agent.key", 0644);
  fs::create_symlink(outside / "target.txt", data / "winrm" / "activate_win_rm_script.ps1");
  fs::create_directory_symlink(outside, data / "log");
  fs::create_hard_link(outside / "target.txt", data / "agent.pem");
  Write(data / "foreign.txt");
  const bool chown_works = ::chown((data / "foreign.txt").c_str(), 4242, 4242) == 0;

  auto found = ProtectFolder(data);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(Mode(data), 0700);
  EXPECT_EQ(Mode(data / "winrm"), 0700);
  EXPECT_EQ(Mode(data / "agent.key"), 0600);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "winrm" / "activate_win_rm_script.ps1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "log")));
  EXPECT_FALSE(fs::exists(data / "agent.pem"));
  EXPECT_TRUE(fs::exists(outside / "target.txt"));  // links went as links
  EXPECT_EQ(Mode(outside / "target.txt"), 0644);    // and nothing through them changed
  const std::string text = ::testing::PrintToString(*found);
  EXPECT_THAT(text, HasSubstr("activate_win_rm_script.ps1: a link"));
  EXPECT_THAT(text, HasSubstr("agent.pem: a file with 2 names"));
  if (chown_works) {
    EXPECT_FALSE(fs::exists(data / "foreign.txt"));
    EXPECT_THAT(text, HasSubstr("foreign.txt: owned by another account (uid 4242)"));
  }

  // The folder itself a link: removed as a link and made afresh.
  fs::remove_all(data);
  fs::create_directory_symlink(outside, data);
  found = ProtectFolder(data);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data)));
  EXPECT_EQ(Mode(outside), 0755);
  EXPECT_TRUE(fs::exists(outside / "target.txt"));
}

}  // namespace
}  // namespace orvak::platform
