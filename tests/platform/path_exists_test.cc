/*
 * Checks that existence follows links: a folder or a file exists, while a missing path, a path
 * below a file, and a link whose target is missing do not.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

TEST(PathExists, WhatCanBeExamined) {
  testing::SimMachine m;
  m.WriteFile("C:/orvakutils/nsclient/nscp.exe", "x");
  EXPECT_TRUE(PathExists(MapPath("C:\\orvakutils\\nsclient")));
  EXPECT_TRUE(PathExists(MapPath("C:/orvakutils/nsclient/nscp.exe")));
  EXPECT_FALSE(PathExists(MapPath("C:/orvakutils/missing")));
  EXPECT_FALSE(PathExists(MapPath("C:/orvakutils/nsclient/nscp.exe/below-a-file")));
  std::filesystem::create_symlink(m.root() / "nowhere", MapPath("C:/orvakutils/dangling"));
  EXPECT_FALSE(PathExists(MapPath("C:/orvakutils/dangling")));
}

}  // namespace
}  // namespace orvak::platform
