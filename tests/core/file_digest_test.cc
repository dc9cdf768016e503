#include "core/file_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/sim_machine.h"

namespace orvak::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SimMachine;

std::string OneShot(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += {kHex[out[i] >> 4], kHex[out[i] & 15]};
  return hex;
}

TEST(FileDigest, KnownDigestsAndLargeFiles) {
  SimMachine machine;
  // Larger than the read buffer and not a multiple of it.
  std::string big;
  for (int i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i) + ",";
  struct Case {
    std::string name;
    std::string content;
    std::string md5;
    std::string sha256;
  } cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"big", big, OneShot(EVP_md5(), big), OneShot(EVP_sha256(), big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "C:/data/" + c.name;
    machine.WriteFile(file, c.content);
    EXPECT_EQ(HashFileMD5(machine.Path(file)), c.md5);
    EXPECT_EQ(HashFileSHA256(machine.Path(file)), c.sha256);
  }
}

TEST(FileDigest, OpenAndReadErrorsComeBackUnchanged) {
  SimMachine machine;
  auto missing = HashFileMD5(machine.Path("C:/data/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + machine.Path("C:/data/missing").string() + ": No such file or directory");

  // A directory opens but cannot be read.
  std::filesystem::create_directories(machine.Path("C:/data/dir"));
  auto dir = HashFileSHA256(machine.Path("C:/data/dir"));
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().text(), StartsWith("read " + machine.Path("C:/data/dir").string() + ": "));
  EXPECT_THAT(dir.error().text(), HasSubstr("Is a directory"));
}

}  // namespace
}  // namespace orvak::core
