/*
 * Tests VerifyFileSignature against images that the test support code builds once per suite and
 * signs with a test CA. By default, each test's simulated machine trusts only that CA's root.
 * Tests then swap the trusted roots, delete them, or point at a verifier that does not exist, to
 * reach each reason for refusal. Every refusal reads "signature of <path> does not verify:
 * <reason>".
 */
#include "platform/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pe_image.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::PeFixtures;
using testing::SimMachine;
using testing::TestCa;

class SignatureTest : public ::testing::Test {
 protected:
  // The CA and the signed images are costly to build, so they are made once per suite, shared
  // through static pointers and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    ca_ = new TestCa("Orvak Code Signing Test Root");
    fixtures_ = new PeFixtures(testing::MakePeFixtures("build 1.15.6", *ca_));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete ca_;
  }

  // Each test starts on a machine that trusts the suite's CA root.
  SignatureTest() { machine_.SetTrustedRoots(ca_->cert_pem()); }

  // Writes the content under the Windows path C:/Downloads/<name> and returns the host path that
  // the verifier opens.
  std::filesystem::path Put(std::string_view name, const std::string& content) {
    std::string windows = "C:/Downloads/" + std::string(name);
    machine_.WriteFile(windows, content);
    return machine_.Path(windows);
  }

  static TestCa* ca_;
  static PeFixtures* fixtures_;
  SimMachine machine_;
};

TestCa* SignatureTest::ca_ = nullptr;
PeFixtures* SignatureTest::fixtures_ = nullptr;

TEST_F(SignatureTest, AcceptsOnlyValidSignaturesFromTrustedRoots) {
  EXPECT_EQ(VerifyFileSignature(Put("good.exe", fixtures_->signed_image)), std::nullopt);

  struct Case {
    std::string name;
    std::string content;
    std::string reason;
  } refused[] = {
      {"unsigned.exe", fixtures_->unsigned_image, "the file is not signed"},
      {"tampered.exe", fixtures_->tampered_image, "the file was altered after it was signed"},
      {"untrusted.exe", fixtures_->untrusted_image,
       "the signer is not trusted by this machine (self-signed certificate in certificate chain)"},
      {"not-an-image.exe", "just some text", "not a file that can carry a signature"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto path = Put(c.name, c.content);
    auto err = VerifyFileSignature(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "signature of " + path.string() + " does not verify: " + c.reason);
  }
}

TEST_F(SignatureTest, TrustsTheMachineRootsOnly) {
  auto good = Put("good.exe", fixtures_->signed_image);
  // Another machine trusts some other CA only.
  TestCa other("Some Other Root");
  machine_.SetTrustedRoots(other.cert_pem());
  // With only a foreign root trusted, a validly signed image is refused: a set optional means an
  // error.
  EXPECT_TRUE(VerifyFileSignature(good));
  // Several roots, ours among them.
  machine_.SetTrustedRoots(other.cert_pem() + ca_->cert_pem());
  // Concatenated PEM roots are all trusted, so the file passes as long as one of them is its
  // signer's root.
  EXPECT_EQ(VerifyFileSignature(good), std::nullopt);
}

TEST_F(SignatureTest, RefusesWhenItCannotCheck) {
  auto good = Put("good.exe", fixtures_->signed_image);

  // Deleting the machine's root file must make verification refuse, not pass by default.
  std::filesystem::remove(machine_.MachineDir() / "trusted-roots.pem");
  auto no_roots = VerifyFileSignature(good);
  ASSERT_TRUE(no_roots);
  EXPECT_EQ(no_roots->text(), "signature of " + good.string() + " does not verify: the machine has no trusted roots");

  machine_.SetTrustedRoots(ca_->cert_pem());
  // The previous verifier path is returned and restored straight after the call, so later tests
  // use the real verifier again.
  auto previous = SetSignatureVerifierForTesting(machine_.root() / "no-such-verifier");
  auto no_tool = VerifyFileSignature(good);
  SetSignatureVerifierForTesting(previous);
  ASSERT_TRUE(no_tool);
  EXPECT_THAT(no_tool->text(), HasSubstr("no signature verifier available"));

  // The file itself is gone.
  auto path = machine_.Path("C:/Downloads/missing.exe");
  // A file that cannot be read is refused, like a bad signature.
  auto missing = VerifyFileSignature(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text(), "signature of " + path.string() + " does not verify: the file cannot be read");
}

}  // namespace
}  // namespace orvak::platform
