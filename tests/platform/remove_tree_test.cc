#include "platform/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Links planted inside the tree (to a folder, to a file, dangling, and a folder whose own
// entries are links) go as links; what they point to outside stays whole.
TEST(RemoveTree, RemovesLinksAndNeverEntersThem) {
  testing::SimMachine m;
  const fs::path outside = m.root() / "outside";
  Write(outside / "keep" / "deep.txt");
  Write(outside / "secret.txt");
  const fs::path tree = m.root() / "tree";
  Write(tree / "a" / "b" / "file.txt");
  fs::create_directory_symlink(outside, tree / "junction");
  fs::create_directory_symlink(outside / "keep", tree / "a" / "b" / "nested-link");
  fs::create_symlink(outside / "secret.txt", tree / "a" / "file-link");
  fs::create_symlink(m.root() / "nowhere", tree / "dangling");

  EXPECT_EQ(RemoveTree(tree), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep" / "deep.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

TEST(RemoveTree, ARootThatIsALinkGoesAsALink) {
  testing::SimMachine m;
  Write(m.root() / "real" / "file.txt");
  for (const fs::path& given : {m.root() / "link", m.root() / "link/"}) {
    fs::create_directory_symlink(m.root() / "real", m.root() / "link");
    EXPECT_EQ(RemoveTree(given), std::nullopt) << given;
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.root() / "link"))) << given;
    EXPECT_TRUE(fs::exists(m.root() / "real" / "file.txt")) << given;
  }
}

TEST(RemoveTree, PlainFilesMissingPathsAndFailures) {
  testing::SimMachine m;
  Write(m.root() / "single.txt");
  EXPECT_EQ(RemoveTree(m.root() / "single.txt"), std::nullopt);
  EXPECT_FALSE(fs::exists(m.root() / "single.txt"));
  EXPECT_EQ(RemoveTree(m.root() / "missing"), std::nullopt);
  EXPECT_EQ(RemoveTree(m.root() / "missing" / "below"), std::nullopt);

  // Below a file: the entry cannot be examined, and the failure names it.
  Write(m.root() / "plain");
  auto err = RemoveTree(m.root() / "plain" / "below");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("plain"), std::string::npos) << err->text();
}

}  // namespace
}  // namespace orvak::platform
