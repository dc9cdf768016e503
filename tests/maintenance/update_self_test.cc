/*
 * Exercises UpdateSelf, which compares a channel's published MD5 digest file with the target
 * executable and, when they differ, downloads the build, checks its signature and publisher,
 * test-starts it and swaps it in for the target. The fixture signs the PE images once per suite,
 * points the settings at a local file server with a simulated machine, and restores the earlier
 * settings when each test ends. Each test publishes a build and digest with Publish, runs
 * UpdateSelf, then checks the installed bytes, the downloaded files, the server's request sequence
 * and the captured log. A refused build is remembered, so later runs fetch only the digest.
 */
#include "maintenance/update_self.h"

#include "maintenance/refused_build.h"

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
#include "tests/support/machine_tools.h"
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

// Hashes with OpenSSL's one-shot EVP_Digest and writes each byte as two lowercase hex digits, high
// nibble first, so a 16-byte MD5 gives 32 characters; a byte 0xAB becomes "ab".
std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += {kHex[out[i] >> 4], kHex[out[i] & 15]};
  return hex;
}

// The body of a published digest file: a JSON MD5Check record naming the updater. The hex text is
// kept exactly as given, so tests can publish upper-case digests.
std::string DigestFile(std::string_view md5) {
  return json::EncodeRecord(MD5Check{.FileName = "orvakagent-updater.exe", .MD5 = std::string(md5)});
}

// Reduces recorded requests to "METHOD path" strings, so the order of HEAD and GET calls can be
// matched with ElementsAre.
std::vector<std::string> Paths(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

class UpdateSelfTest : public ::testing::Test {
 protected:
  // Signing the images is costly, so it is done once per suite; the heap-allocated statics live
  // until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    // The publisher's CA; each test's machine trusts it beside the server's.
    signing_ca_ = new testing::TestCa("Orvak Publisher Root");
    // Holds the new build as signed, unsigned, tampered, untrusted-root and other-publisher
    // images, all of which the tests below use.
    builds_ = new PeFixtures(testing::MakePeFixtures(kNewBuild, *signing_ca_));
    // The " fails" suffix gives an image that the publisher signs but that the machine's PE loader
    // cannot start, which tests the start gate's refusal.
    const std::string unsigned_image = testing::MinimalPeImage(std::string(kNewBuild) + " fails");
    failing_build_ = new std::string(testing::SignImage(unsigned_image, *signing_ca_));
  }
  static void TearDownTestSuite() {
    delete builds_;
    delete failing_build_;
    delete signing_ca_;
  }

  // Each test gets its own server and machine. The settings are saved before they are changed, so
  // the destructor restores them even after a failed assertion.
  UpdateSelfTest() : f_("updates.orvak.test"), saved_(core::GetSettings()) {
    core::Settings settings = saved_;
    settings.update_base_url = f_.BaseUrl();
    settings.update_publisher = testing::kTestPublisher;  // the installed test build is unsigned
    core::SetSettings(settings);
    testing::InstallMachineTools(f_.machine());  // its PE loader starts the new builds
    f_.machine().InstallAgentDirs();
    // Both the server's CA, for the HTTPS transfers, and the publisher CA, for build signatures,
    // must be trusted, or every signed build would fail verification.
    f_.machine().SetTrustedRoots(f_.ca().cert_pem() + signing_ca_->cert_pem());
    // The installed updater starts as plain text, so its digest is Md5Hex(kInstalled), and
    // PinnedPublisher falls back to the settings value because the file has no signer.
    f_.machine().WriteFile(kInstalledUpdater, kInstalled);
  }
  ~UpdateSelfTest() override { core::SetSettings(saved_); }

  // Publishes a build and its digest on `channel`.
  void Publish(const std::string& channel, const std::string& build, const std::string& digest_text) {
    // The build and its digest sit side by side: the digest's path is the build's path plus
    // ".md5", matching what BuildUrl and DigestUrl produce.
    const std::string base = "/windows/orvakagent/" + channel + "/orvakagent-updater.exe";
    f_.Publish(base, build);
    f_.Publish(base + ".md5", digest_text);
  }
  void Publish(const std::string& channel, const std::string& build) {
    // Publishes the build's true digest, so the published build always differs from kInstalled and
    // is downloaded.
    Publish(channel, build, DigestFile(Md5Hex(build)));
  }

  // The Windows path of the installed updater, mapped under the simulated machine's root on the
  // host.
  fs::path Installed() { return f_.machine().Path(kInstalledUpdater); }
  std::string Read(const fs::path& p) {
    // Binary mode, so PE bytes compare exactly with the published images.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static constexpr char kInstalled[] = "installed build 1.15.5";
  // The text that MinimalPeImage embeds. Suffixes such as " hangs", " mute" and " fails" change
  // how the image behaves under the machine's PE loader.
  static constexpr char kNewBuild[] = "orvak-image:updater 1.15.6";
  static testing::TestCa* signing_ca_;
  static PeFixtures* builds_;
  static std::string* failing_build_;  // signed by the publisher, but cannot start
  // The file server and its simulated machine; tests publish through it and read its recorded
  // requests.
  FileServerFixture f_;
  core::Settings saved_;
  // Captures the core log lines written during the test, which tests compare line by line.
  testing::CoreLogCapture log_;
};

// Null until SetUpTestSuite runs and deleted by TearDownTestSuite.
testing::TestCa* UpdateSelfTest::signing_ca_ = nullptr;
PeFixtures* UpdateSelfTest::builds_ = nullptr;
std::string* UpdateSelfTest::failing_build_ = nullptr;

// An empty channel means "production". The encoder writes field names as declared, while the
// decoder accepts lower-case keys and keeps the MD5 text's case.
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
  // The digest names the installed file while the build is a different, signed image, so skipping
  // the download rests on the digest text alone.
  Publish("beta", builds_->signed_image, DigestFile(Md5Hex(kInstalled)));
  ASSERT_EQ(UpdateSelf(core::AgentState{.UpdateChannel = "beta"}, {.target = Installed()}), std::nullopt);

  // Only the digest file is requested, HEAD before GET; it is kept at kDownloadedDigest, and no
  // build file appears.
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
  // Write returns no error on success; the echoed line shows the process is running from the
  // installed path before the update.
  ASSERT_FALSE((*running)->Write("up?\n"));
  ASSERT_EQ((*running)->Read(platform::OutputStream::kStdout), "up?\n");

  Publish("production", builds_->signed_image);
  ASSERT_EQ(UpdateSelf(core::AgentState{.MachineID = "m-1"}, {.target = Installed()}), std::nullopt);
  // Replacing its file must not disturb the running process, which still ends with status 0.
  EXPECT_EQ((*running)->Wait(), 0);

  EXPECT_EQ(Read(Installed()), builds_->signed_image);
  EXPECT_EQ(f_.machine().ReadFile(kDownloadedBuild), builds_->signed_image);
  EXPECT_EQ(f_.machine().ReadFile(kDownloadedDigest), DigestFile(Md5Hex(builds_->signed_image)));
  // The old image was still running: it stays, hidden by its name, until the next update.
  EXPECT_EQ(f_.machine().ReadFile("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.old"), old_image);
  // The digest is fetched first and the build only after it differs; each GET is preceded by a
  // HEAD.
  EXPECT_THAT(Paths(f_.server().Requests()),
              ElementsAre("HEAD /windows/orvakagent/production/orvakagent-updater.exe.md5",
                          "GET /windows/orvakagent/production/orvakagent-updater.exe.md5",
                          "HEAD /windows/orvakagent/production/orvakagent-updater.exe",
                          "GET /windows/orvakagent/production/orvakagent-updater.exe"));
  // Exactly one info line is logged, tagged with the core module and the state's MachineID.
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_THAT(log_.Lines()[0], AllOf(HasSubstr(R"("level":"info")"), HasSubstr(R"("msg":"Found new agent version!!")"),
                                     HasSubstr(R"("agent_module":"orvakagent-core")"), HasSubstr(R"("MachineID":"m-1")")));

  // The next run finds the same digest and leaves everything alone.
  ASSERT_EQ(UpdateSelf(core::AgentState{}, {.target = Installed()}), std::nullopt);
  // Six requests: the four above plus the second run's HEAD and GET of the digest file, so no
  // build is fetched again.
  EXPECT_EQ(f_.server().Requests().size(), 6u);
}

TEST_F(UpdateSelfTest, DigestsCompareWithoutRegardToCase) {
  // The published digest in upper case names the installed build: nothing is fetched.
  f_.machine().WriteFile(kInstalledUpdater, builds_->signed_image);
  std::string upper = Md5Hex(builds_->signed_image);
  // Publishes the digest in upper case while the installed file's hash is lower case, to show that
  // the comparison ignores case.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
  Publish("production", builds_->signed_image, DigestFile(upper));
  ASSERT_EQ(UpdateSelf(core::AgentState{}, {.target = Installed()}), std::nullopt);
  EXPECT_EQ(f_.server().Requests().size(), 2u);  // the digest file's HEAD and GET
  EXPECT_FALSE(f_.machine().Exists(kDownloadedBuild));

  // Nothing to hash counts as different. Launched from elsewhere, the program hashes the
  // installed file and replaces its own.
  fs::remove(Installed());
  // A target outside the install folder, with content that matches no published digest.
  fs::path own = f_.machine().root() / "elsewhere" / "orvakagent-updater.exe";
  fs::create_directories(own.parent_path());
  std::ofstream(own, std::ios::binary) << "a copy started from another folder";
  // Only the target is replaced; the removed installed path is not recreated.
  ASSERT_EQ(UpdateSelf(core::AgentState{}, {.target = own}), std::nullopt);
  EXPECT_EQ(Read(own), builds_->signed_image);
  EXPECT_FALSE(f_.machine().Exists(kInstalledUpdater));
}

// A refused build changes nothing, is remembered by its published digest and not fetched
// again while it is published; another published build is judged afresh.
TEST_F(UpdateSelfTest, RefusedBuildsAreNeverAppliedNorFetchedAgain) {
  // The prefix shared by signature failures. It names the downloaded build's host path, which is
  // what gets verified.
  const std::string not_verified = "signature of " + f_.machine().Path(kDownloadedBuild).string() + " does not verify: ";
  struct Case {
    std::string name;
    std::string build;
    std::string want_prefix;
  } cases[] = {
      {"unsigned", builds_->unsigned_image, not_verified + "the file is not signed"},
      {"tampered", builds_->tampered_image, not_verified},
      {"untrusted root", builds_->untrusted_image, not_verified + "the signer is not trusted"},
      {"another publisher", builds_->other_publisher_image,
       "the build is signed by \"Someone Else Code Signing\", not by this program's publisher \"Orvak Test Code "
       "Signing\""},
      {"cannot start", *failing_build_,
       "the new build did not start: it ended with status 3: The code execution cannot proceed because "
       "orvak-runtime.dll was not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("production", c.build);
    // Each case's first run downloads the build and refuses it, leaving the download at
    // kDownloadedBuild and no .old or .new file beside the install.
    auto err = UpdateSelf(core::AgentState{}, {.target = Installed()});
    ASSERT_TRUE(err);
    // Prefix match, because the verifier's own reason follows; for "tampered" only this common
    // prefix is fixed.
    EXPECT_THAT(err->text(), StartsWith(c.want_prefix));
    EXPECT_EQ(Read(Installed()), kInstalled);
    EXPECT_EQ(f_.machine().ReadFile(kDownloadedBuild), c.build);
    EXPECT_FALSE(f_.machine().Exists("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.old"));
    EXPECT_FALSE(f_.machine().Exists("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.new"));

    // The next runs report the same reason without fetching the build; the digest is
    // matched without regard to case.
    for (const bool upper : {false, true}) {
      std::string md5 = Md5Hex(c.build);
      if (upper) std::transform(md5.begin(), md5.end(), md5.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
      Publish("production", c.build, DigestFile(md5));
      // Counted before the run, so the check below covers this run's requests alone.
      const size_t before = f_.server().Requests().size();
      auto again = UpdateSelf(core::AgentState{}, {.target = Installed()});
      ASSERT_TRUE(again);
      // The message carries the digest as published, upper case included, followed by the first
      // refusal's text unchanged.
      EXPECT_EQ(again->text(), "the published build " + md5 + " was refused before and is not downloaded again: " +
                                   err->text());
      EXPECT_EQ(f_.server().Requests().size(), before + 2);  // the digest file only
    }
  }
  // One "Found new agent version!!" line per case: the repeated refusals log nothing further.
  EXPECT_THAT(log_.Lines(), ::testing::Each(HasSubstr("Found new agent version!!")));
  EXPECT_EQ(log_.Lines().size(), std::size(cases));

  // A different published build clears the memory and is applied.
  Publish("production", builds_->signed_image);
  ASSERT_EQ(UpdateSelf(core::AgentState{}, {.target = Installed()}), std::nullopt);
  EXPECT_EQ(Read(Installed()), builds_->signed_image);
  // Applying a different build also removes the record of the earlier refusal.
  EXPECT_FALSE(f_.machine().Exists(kRefusedBuildFile));
}

// How the start gate judges a build; each refusal puts the old build back.
TEST_F(UpdateSelfTest, TheStartGate) {
  struct Case {
    std::string name;
    std::string mode;  // how the build behaves under the machine's PE loader
    std::string want;  // empty: it passes
  } cases[] = {
      {"prints its version", "", ""},
      {"never ends", " hangs", "the new build did not start: it did not end within 300 ms"},
      {"prints nothing", " mute", "the new build did not start: it printed no version line (\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the installed file and removes the refusal record for each case, so an earlier
    // applied build or refusal cannot decide the next case.
    f_.machine().WriteFile(kInstalledUpdater, kInstalled);
    fs::remove(f_.machine().Path(kRefusedBuildFile));
    // Each build is signed afresh with its mode suffix, so every case has a new digest.
    const std::string build = testing::SignImage(testing::MinimalPeImage(kNewBuild + c.mode), *signing_ca_);
    Publish("production", build);
    // start_limit bounds how long the test start may take; the " hangs" image runs past the 300
    // ms.
    auto err = UpdateSelf(core::AgentState{}, {.target = Installed(), .start_limit = std::chrono::milliseconds(300)});
    // No error maps to "", so the passing case compares equal to its empty want.
    EXPECT_EQ(err ? err->text() : "", c.want);
    EXPECT_EQ(Read(Installed()), c.want.empty() ? build : kInstalled);
    // The staged .new file is gone whether the build is applied or refused.
    EXPECT_FALSE(f_.machine().Exists("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.new"));
  }
}

// The publisher is the running image's signer, else the build setting; with neither, any
// publisher the machine trusts is accepted, and the run says so.
TEST_F(UpdateSelfTest, ThePinnedPublisher) {
  const fs::path signed_program = f_.machine().root() / "signed.exe";
  std::ofstream(signed_program, std::ios::binary) << builds_->other_publisher_image;
  // A signed program pins its own signer's name.
  EXPECT_EQ(PinnedPublisher(signed_program), "Someone Else Code Signing");
  // The unsigned installed file falls back to settings.update_publisher.
  EXPECT_EQ(PinnedPublisher(Installed()), testing::kTestPublisher);

  core::Settings settings = core::GetSettings();
  settings.update_publisher = "";
  core::SetSettings(settings);
  // With an empty setting and an unsigned program, nothing is pinned.
  EXPECT_EQ(PinnedPublisher(Installed()), std::nullopt);
  // Signed through the trusted publisher CA but under another signer name, so only a pinned
  // publisher could refuse it.
  const std::string other = testing::SignImage(testing::MinimalPeImage(kNewBuild), *signing_ca_, "Someone Else Code Signing");
  Publish("production", other);
  ASSERT_EQ(UpdateSelf(core::AgentState{}, {.target = Installed()}), std::nullopt);
  EXPECT_EQ(Read(Installed()), other);
  // The second log line is the warning that no publisher is pinned.
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_THAT(log_.Lines()[1], AllOf(HasSubstr(R"("level":"warning")"),
                                     HasSubstr("No publisher is pinned for new builds: any publisher the machine "
                                               "trusts is accepted")));

  // A signed running program pins its own signer, whatever the setting says.
  settings.update_publisher = testing::kTestPublisher;
  core::SetSettings(settings);
  Publish("production", builds_->signed_image);
  auto err = UpdateSelf(core::AgentState{}, {.target = Installed()});
  ASSERT_TRUE(err);
  // The installed file is now `other`, so its signer "Someone Else Code Signing" is pinned and the
  // settings value is ignored.
  EXPECT_EQ(err->text(), "the build is signed by \"Orvak Test Code Signing\", not by this program's publisher "
                         "\"Someone Else Code Signing\"");
  EXPECT_EQ(Read(Installed()), other);
}

// The signature check and the replacement see the same bytes: a file changed on disk once it
// was checked is not what gets applied.
TEST_F(UpdateSelfTest, AppliesExactlyTheBytesThatWereVerified) {
  // A verifier wrapper that runs osslsigncode with the same arguments and keeps its exit status,
  // but afterwards overwrites its last argument when that ends in .exe.new, which stands for a
  // change on disk after the check.
  const fs::path verifier = f_.machine().root() / "verifier-then-swap";
  {
    std::ofstream script(verifier);
    script << "#!/bin/sh\n/usr/bin/osslsigncode \"$@\"\nrc=$?\nfor last; do :; done\n"
              "case \"$last\" in *.exe.new) printf 'swapped after the check' > \"$last\";; esac\nexit $rc\n";
  }
  fs::permissions(verifier, fs::perms::owner_all);
  // Returns the earlier verifier, which is put back before the assertions, so a failing assertion
  // cannot leave the wrapper installed for later tests.
  auto previous = platform::SetSignatureVerifierForTesting(verifier);
  Publish("production", builds_->signed_image);
  auto err = UpdateSelf(core::AgentState{}, {.target = Installed()});
  platform::SetSignatureVerifierForTesting(previous);
  ASSERT_EQ(err, std::nullopt) << err->text();
  // The swap did reach the downloaded file, yet the installed bytes are the verified signed image.
  EXPECT_EQ(f_.machine().ReadFile(kDownloadedBuild), "swapped after the check");
  EXPECT_EQ(Read(Installed()), builds_->signed_image);
}

// Each failure before replacement leaves the installed file untouched. The digest-file cases fail
// before any build request, and the "huge" case exceeds kMaxDigestFileBytes, which the message
// gives as 65536, by one byte.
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
    // Counted per case because all cases share one server, so only this case's requests are
    // checked.
    size_t before = f_.server().Requests().size();
    auto err = UpdateSelf(core::AgentState{}, {.target = Installed()});
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), StartsWith(c.want_prefix));
    EXPECT_EQ(Read(Installed()), kInstalled);
    auto requests = f_.server().Requests();
    // Checks whether this run asked for the build at all; only the "no build" case gets that far.
    bool build_requested = std::any_of(requests.begin() + static_cast<long>(before), requests.end(),
                                       [&](const RecordedRequest& r) { return r.path == build_path; });
    EXPECT_EQ(build_requested, c.build_requested);
  }
}

}  // namespace
}  // namespace orvak::maintenance
