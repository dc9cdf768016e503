#include "core/certificate.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/base64.h"
#include "tests/support/test_pki.h"

namespace orvak::core {
namespace {

std::string Block(const std::string& type, const std::string& body) {
  return "-----BEGIN " + type + "-----\n" + Base64Encode(body) + "\n-----END " + type + "-----\n";
}

TEST(FirstPemBlock, TakesTheFirstWholeBlockOfAnyType) {
  struct Case {
    std::string text;
    std::string body;  // empty: no block
  } cases[] = {
      {Block("PRIVATE KEY", "key") + Block("CERTIFICATE", "cert"), "key"},
      {"junk\n" + Block("CERTIFICATE", "cert"), "cert"},
      // A BEGIN without its END, a body that is not base64 and an END of another type are
      // passed over.
      {"-----BEGIN CERTIFICATE-----\nno end\n" + Block("X", "second"), "second"},
      {"-----BEGIN A-----\n!!!!\n-----END A-----\n" + Block("A", "good"), "good"},
      {"-----BEGIN A-----\nAAAA\n-----END B-----\n", ""},
      {"-----BEGIN A-----\nAA=A\n-----END A-----\n", ""},
      {"-----BEGIN A-----\nQQ==\n-----END A-----", "A"},
      {"-----BEGIN A-----", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto block = FirstPemBlock(c.text);
    if (c.body.empty()) {
      ASSERT_FALSE(block.has_value()) << c.text;
      EXPECT_EQ(block.error().text(), "no PEM data found in certificate file");
    } else {
      ASSERT_TRUE(block.has_value()) << c.text;
      EXPECT_EQ(*block, c.body) << c.text;
    }
  }
}

// A damaged file once cost a rescan to its end for every BEGIN: a megabyte took minutes.
TEST(FirstPemBlock, DamagedMegabyteFilesTakeLinearTime) {
  std::string unmatched, one_line, undecodable;
  while (unmatched.size() < (1u << 20)) unmatched += "-----BEGIN CERTIFICATE-----\nMIIB\n";
  // Many BEGINs on one line, all ending at the same END after a body of the wrong length.
  for (int i = 0; i < 40'000; ++i) one_line += "-----BEGIN A----- ";
  one_line += "\n" + std::string(500'000, 'A') + "B\n-----END A-----\n";
  // Every block's body runs into the next block's markers, and the last is one short.
  for (int i = 0; i < 30'000; ++i) undecodable += "-----BEGIN A-----\nQUJ\n";
  undecodable += "-----END A-----\n";
  testing::TestCa ca;
  const std::string cert = ca.IssueClient("00042").cert_pem;
  for (const std::string* text : {&unmatched, &one_line, &undecodable}) {
    const std::clock_t start = std::clock();  // processor time: robust under load
    auto block = FirstPemBlock(*text);
    EXPECT_FALSE(block.has_value());
    auto found = FirstPemBlock(*text + cert);  // a sound block after the damage is still found
    EXPECT_TRUE(found.has_value());
    EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 1.0) << text->size();
  }
}

}  // namespace
}  // namespace orvak::core
