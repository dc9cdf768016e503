#include "maintenance/update_self.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "core/settings.h"
#include "platform/pipe_process.h"
#include "platform/self_replace.h"
#include "platform/signature.h"
#include "tests/support/file_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/pe_image.h"

namespace orvak::maintenance {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FileServerFixture;
using testing::PeFixtures;
using testing::RecordedRequest;
using testing::Reply;
namespace fs = std::filesystem;

std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += {kHex[out[i] >> 4], kHex[out[i] & 15]};
  return hex;
}

std::string DigestFile(std::string_view md5) {
  return json::EncodeRecord(MD5Check{.FileName = "orvakagent-updater.exe", .MD5 = std::string(md5)});
}

std::vector<std::string> Paths(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

class UpdateSelfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The publisher's CA; each test's machine trusts it beside the server's.
    signing_ca_ = new testing::TestCa("Orvak Publisher Root");
    builds_ = new PeFixtures(testing::MakePeFixtures("orvakagent-updater 1.15.6", *signing_ca_));
  }
  static void TearDownTestSuite() {
    delete builds_;
    delete signing_ca_;
  }

  UpdateSelfTest() : f_("updates.orvak.test"), saved_(core::GetSettings()) {
    core::Settings settings = saved_;
    settings.update_base_url = f_.BaseUrl();
    core::SetSettings(settings);
    f_.machine().SetTrustedRoots(f_.ca().cert_pem() + signing_ca_->cert_pem());
    f_.machine().WriteFile(kInstalledUpdater, kInstalled);
  }
  ~UpdateSelfTest() override { core::SetSettings(saved_); }

  // Publishes a build and its digest on `channel`.
  void Publish(const std::string& channel, const std::string& build, const std::string& digest_text) {
    const std::string base = "/windows/orvakagent/" + channel + "/orvakagent-updater.exe";
    f_.Publish(base, build);
    f_.Publish(base + ".md5", digest_text);
  }
  void Publish(const std::string& channel, const std::string& build) {
    Publish(channel, build, DigestFile(Md5Hex(build)));
  }

  fs::path Installed() { return f_.machine().Path(kInstalledUpdater); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static constexpr char kInstalled[] = "installed build 1.15.5";
  static testing::TestCa* signing_ca_;
  static PeFixtures* builds_;
  FileServerFixture f_;
  core::Settings saved_;
  testing::CoreLogCapture log_;
};

testing::TestCa* UpdateSelfTest::signing_ca_ = nullptr;
PeFixtures* UpdateSelfTest::builds_ = nullptr;

TEST_F(UpdateSelfTest, ArtefactsOfAChannel) {
  EXPECT_EQ(UpdateChannel(core::AgentState{}), "production");
  EXPECT_EQ(UpdateChannel(core::AgentState{.UpdateChannel = "beta"}), "beta");
  EXPECT_EQ(BuildUrl("beta"), f_.BaseUrl() + "/windows/orvakagent/beta/orvakagent-updater.exe");
  EXPECT_EQ(DigestUrl("beta"), f_.BaseUrl() + "/windows/orvakagent/beta/orvakagent-updater.exe.md5");
  EXPECT_EQ(json::EncodeRecord(MD5Check{.FileName = "a.exe", .MD5 = "0f"}), R"({"FileName":"a.exe","MD5":"0f"})");
  auto decoded = json::DecodeText<MD5Check>(R"({"filename":"b.exe","md5":"AB"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->MD5, "AB");
}

TEST_F(UpdateSelfTest, SameDigestDownloadsOnlyTheDigestFile) {
  Publish("beta", builds_->signed_image, DigestFile(Md5Hex(kInstalled)));
  ASSERT_EQ(UpdateSelf(core::AgentState{.UpdateChannel = "beta"}, {.target = Installed()}), std::nullopt);

  EXPECT_THAT(Paths(f_.server().Requests()), ElementsAre("HEAD /windows/orvakagent/beta/orvakagent-updater.exe.md5",
                                                         "GET /windows/orvakagent/beta/orvakagent-updater.exe.md5"));
  EXPECT_EQ(Read(Installed()), kInstalled);
  EXPECT_EQ(f_.machine().ReadFile(kDownloadedDigest), DigestFile(Md5Hex(kInstalled)));
  EXPECT_FALSE(f_.machine().Exists(kDownloadedBuild));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(UpdateSelfTest, SignedBuildReplacesTheRunningExecutable) {
  // The installed updater is a real program, running while it is replaced.
  fs::copy_file("/bin/cat", Installed(), fs::copy_options::overwrite_existing);
  const std::string old_image = Read(Installed());
  auto running = platform::PipeProcess::Start(platform::ProcessSpec{.program = Installed().string()});
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_FALSE((*running)->Write("up?\n"));
  ASSERT_EQ((*running)->Read(platform::OutputStream::kStdout), "up?\n");

  Publish("production", builds_->signed_image);
  ASSERT_EQ(UpdateSelf(core::AgentState{.MachineID = "m-1"}, {.target = Installed()}), std::nullopt);
  EXPECT_EQ((*running)->Wait(), 0);

  EXPECT_EQ(Read(Installed()), builds_->signed_image);
  EXPECT_EQ(f_.machine().ReadFile(kDownloadedBuild), builds_->signed_image);
  EXPECT_EQ(f_.machine().ReadFile(kDownloadedDigest), DigestFile(Md5Hex(builds_->signed_image)));
  // The old image was still running: it stays, hidden by its name, until the next update.
  EXPECT_EQ(f_.machine().ReadFile("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.old"), old_image);
  EXPECT_THAT(Paths(f_.server().Requests()),
              ElementsAre("HEAD /windows/orvakagent/production/orvakagent-updater.exe.md5",
                          "GET /windows/orvakagent/production/orvakagent-updater.exe.md5",
                          "HEAD /windows/orvakagent/production/orvakagent-updater.exe",
                          "GET /windows/orvakagent/production/orvakagent-updater.exe"));
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_THAT(log_.Lines()[0], AllOf(HasSubstr(R"("level":"info")"), HasSubstr(R"("msg":"Found new agent version!!")"),
                                     HasSubstr(R"("agent_module":"orvakagent-core")"), HasSubstr(R"("MachineID":"m-1")")));

  // The next run finds the same digest and leaves everything alone.
  ASSERT_EQ(UpdateSelf(core::AgentState{}, {.target = Installed()}), std::nullopt);
  EXPECT_EQ(f_.server().Requests().size(), 6u);
}

TEST_F(UpdateSelfTest, DigestsCompareByteForByte) {
  struct Case {
    std::string name;
    bool installed;
    std::string published_md5;
  } cases[] = {
      // Upper-case hexadecimal never equals the local digest: applied on every run.
      {"upper-case digest", true, ""},
      // Nothing to hash counts as different.
      {"no installed executable", false, Md5Hex(builds_->signed_image)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string md5 = c.published_md5;
    if (md5.empty()) {
      f_.machine().WriteFile(kInstalledUpdater, builds_->signed_image);
      md5 = Md5Hex(builds_->signed_image);
      std::transform(md5.begin(), md5.end(), md5.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
    } else {
      fs::remove(Installed());
    }
    // Launched from elsewhere: hashes the installed file, replaces its own.
    fs::path own = f_.machine().root() / "elsewhere" / "orvakagent-updater.exe";
    fs::create_directories(own.parent_path());
    std::ofstream(own, std::ios::binary) << "a copy started from another folder";

    Publish("production", builds_->signed_image, DigestFile(md5));
    ASSERT_EQ(UpdateSelf(core::AgentState{}, {.target = own}), std::nullopt);
    EXPECT_EQ(Read(own), builds_->signed_image);
    EXPECT_EQ(c.installed, f_.machine().Exists(kInstalledUpdater));
  }
}

TEST_F(UpdateSelfTest, BuildsThatDoNotVerifyAreNeverApplied) {
  struct Case {
    std::string name;
    std::string build;
  } cases[] = {
      {"unsigned", builds_->unsigned_image},
      {"tampered", builds_->tampered_image},
      {"untrusted publisher", builds_->untrusted_image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("production", c.build);
    for (int run = 0; run < 2; ++run) {  // reported again on every run
      auto err = UpdateSelf(core::AgentState{}, {.target = Installed()});
      ASSERT_TRUE(err);
      EXPECT_THAT(err->text(), StartsWith("signature of " + f_.machine().Path(kDownloadedBuild).string() +
                                          " does not verify: "));
      EXPECT_EQ(Read(Installed()), kInstalled);
      EXPECT_EQ(f_.machine().ReadFile(kDownloadedBuild), c.build);
      EXPECT_FALSE(f_.machine().Exists("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.old"));
      EXPECT_FALSE(f_.machine().Exists("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.new"));
    }
  }
}

// The signature check and the replacement see the same bytes: a file changed on disk once it
// was checked is not what gets applied.
TEST_F(UpdateSelfTest, AppliesExactlyTheBytesThatWereVerified) {
  const fs::path verifier = f_.machine().root() / "verifier-then-swap";
  {
    std::ofstream script(verifier);
    script << "#!/bin/sh\n/usr/bin/osslsigncode \"$@\"\nrc=$?\nfor last; do :; done\n"
              "printf 'swapped after the check' > \"$last\"\nexit $rc\n";
  }
  fs::permissions(verifier, fs::perms::owner_all);
  auto previous = platform::SetSignatureVerifierForTesting(verifier);
  Publish("production", builds_->signed_image);
  auto err = UpdateSelf(core::AgentState{}, {.target = Installed()});
  platform::SetSignatureVerifierForTesting(previous);
  ASSERT_EQ(err, std::nullopt) << err->text();
  EXPECT_EQ(f_.machine().ReadFile(kDownloadedBuild), "swapped after the check");
  EXPECT_EQ(Read(Installed()), builds_->signed_image);
}

TEST_F(UpdateSelfTest, FailuresBeforeTheReplacement) {
  const std::string md5_path = "/windows/orvakagent/production/orvakagent-updater.exe.md5";
  const std::string build_path = "/windows/orvakagent/production/orvakagent-updater.exe";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want_prefix;
    bool build_requested;
  } cases[] = {
      {"no digest file", [&] { f_.server().SetReply(md5_path, Reply{.status = 404}); },
       "not-2xx response during GET request to " + f_.Url(md5_path) + ": 404 Not Found", false},
      {"checksum tool output",
       [&] { Publish("production", builds_->signed_image, Md5Hex(builds_->signed_image) + "  orvakagent-updater.exe\n"); },
       "invalid JSON: ", false},
      {"JSON of another shape", [&] { Publish("production", builds_->signed_image, R"(["MD5"])"); },
       "json: cannot unmarshal array into an object", false},
      {"a huge digest file",
       [&] { Publish("production", builds_->signed_image, std::string(kMaxDigestFileBytes + 1, ' ') + "{}"); },
       "digest file " + f_.machine().Path(kDownloadedDigest).string() + " is larger than 65536 bytes", false},
      {"no build",
       [&] {
         Publish("production", builds_->signed_image);
         f_.server().SetReply(build_path, Reply{.status = 404});
       },
       "not-2xx response during GET request to " + f_.Url(build_path) + ": 404 Not Found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    size_t before = f_.server().Requests().size();
    auto err = UpdateSelf(core::AgentState{}, {.target = Installed()});
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), StartsWith(c.want_prefix));
    EXPECT_EQ(Read(Installed()), kInstalled);
    auto requests = f_.server().Requests();
    bool build_requested = std::any_of(requests.begin() + static_cast<long>(before), requests.end(),
                                       [&](const RecordedRequest& r) { return r.path == build_path; });
    EXPECT_EQ(build_requested, c.build_requested);
  }
}

}  // namespace
}  // namespace orvak::maintenance
