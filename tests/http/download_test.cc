/*
 * Tests DownloadFile against a FileServerFixture. DownloadFile probes the size with HEAD, fetches
 * with GET, writes the body over the destination and compares the bytes written with the probed
 * size. ScriptByMethod scripts HEAD and GET replies separately for each path. The tests then check
 * the order and count of methods the server saw, the retries of each, what the destination file
 * holds afterwards and the exact error text. kDownloadAttempts bounds the GET attempts, and a
 * failed probe is expected to be tried four times.
 */
#include "http/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "tests/support/file_server_fixture.h"

namespace orvak::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FileServerFixture;
using testing::RecordedRequest;
using testing::Reply;

// The destination path inside the fixture's simulated machine.
const std::string kDest = "C:/ProgramData/OrvakAgent/download.bin";

// The methods of the recorded requests, in the order they arrived.
std::vector<std::string> Methods(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method);
  return out;
}

// HEAD and GET answered separately, each from its own list (the last reply repeats).
void ScriptByMethod(testing::TlsServer& server, const std::string& path, std::vector<Reply> head,
                    std::vector<Reply> get) {
  // The lists and counters are shared, so every call of the copied handler advances the same
  // state.
  auto heads = std::make_shared<std::vector<Reply>>(std::move(head));
  auto gets = std::make_shared<std::vector<Reply>>(std::move(get));
  auto counts = std::make_shared<std::pair<size_t, size_t>>(0, 0);
  server.SetHandler(path, [heads, gets, counts](const RecordedRequest& r) {
    bool is_head = r.method == "HEAD";
    auto& list = is_head ? *heads : *gets;
    size_t& n = is_head ? counts->first : counts->second;
    // The index is clamped to the last reply. With three replies, the fifth call gets list[2].
    return list[std::min(n++, list.size() - 1)];
  });
}

TEST(DownloadFile, WritesTheBodyAndReplacesAnExistingFile) {
  FileServerFixture f;
  const std::string body = std::string(200'000, 'x') + "end";
  f.Publish("/pkg/tool.msi", body);
  // A stale file longer than the download must be truncated and not just partly overwritten.
  f.machine().WriteFile(kDest, std::string(500'000, 'o'));  // longer than the download

  ASSERT_EQ(DownloadFile(f.machine().Path(kDest), f.Url("/pkg/tool.msi")), std::nullopt);
  EXPECT_EQ(f.machine().ReadFile(kDest), body);

  auto requests = f.server().Requests();
  EXPECT_THAT(Methods(requests), ElementsAre("HEAD", "GET"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("User-Agent"), UserAgent()) << r.method;
    // Downloads send no Connection header, unlike the base client, which sends "close".
    EXPECT_EQ(r.Header("Connection"), "") << r.method;
  }
}

TEST(DownloadFile, SizeProbeDecidesWhetherTheCountMatches) {
  FileServerFixture f;
  const Reply ok_head{.status = 200, .body = "abc"};
  const Reply failed_head{.status = 500, .body = "down"};
  const Reply chunked_head{.status = 200, .body = "abc", .chunked = true};
  struct Case {
    std::string name;
    Reply head;
    std::string body;
    bool want_ok;
    size_t want_heads;
  } cases[] = {
      {"announced size matches", ok_head, "abc", true, 1},
      // No Content-Length on the probe: -1 never equals a count.
      {"probe without length", chunked_head, "abc", false, 1},
      // A failed probe expects 0 bytes: only an empty file passes.
      {"failed probe, empty file", failed_head, "", true, 4},
      {"failed probe, content", failed_head, "abc", false, 4},
      {"probe size differs", Reply{.status = 200, .body = "abcd"}, "abc", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array gives each case its own path and handler.
    const std::string path = "/case/" + std::to_string(&c - cases);
    ScriptByMethod(f.server(), path, {c.head}, {Reply{.status = 200, .body = c.body}});
    f.machine().WriteFile(kDest, "old content");

    auto err = DownloadFile(f.machine().Path(kDest), f.Url(path));
    if (c.want_ok) {
      EXPECT_EQ(err, std::nullopt) << err->text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), kDownloadSizeMismatch);
    }
    // Written either way: a mismatch leaves the file in place.
    EXPECT_EQ(f.machine().ReadFile(kDest), c.body);
    auto requests = f.server().RequestsTo(path);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.method == "HEAD"; }),
              static_cast<long>(c.want_heads));
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.method == "GET"; }), 1);
  }
}

TEST(DownloadFile, FailedTransfersLeaveTheDestinationAlone) {
  FileServerFixture f;
  struct Case {
    std::string name;
    std::vector<Reply> gets;
    std::string want_prefix;  // the URL follows where the text has one
    std::string want_suffix;
  } cases[] = {
      {"404 four times", {Reply{.status = 404, .body = "no such file"}}, "not-2xx response during GET request to ",
       ": 404 Not Found"},
      {"503 four times", {Reply{.status = 503, .body = "later"}}, "not-2xx response during GET request to ",
       ": 503 Service Unavailable"},
      {"no reply at all", {Reply{.drop_connection = true}}, "Get \"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/fail/" + std::to_string(&c - cases);
    // The probe succeeds and only GET is scripted to fail.
    ScriptByMethod(f.server(), path, {Reply{.status = 200, .body = "new"}}, c.gets);
    f.machine().WriteFile(kDest, "precious");

    auto err = DownloadFile(f.machine().Path(kDest), f.Url(path));
    ASSERT_TRUE(err);
    // When a suffix is given the whole text is checked. The dropped connection is checked by its
    // prefix only.
    EXPECT_THAT(err->text(), StartsWith(c.want_prefix + f.Url(path)));
    if (!c.want_suffix.empty()) {
      EXPECT_EQ(err->text(), c.want_prefix + f.Url(path) + c.want_suffix);
    }
    // The destination is opened only after a GET succeeds, so failed GETs leave its content as it
    // was.
    EXPECT_EQ(f.machine().ReadFile(kDest), "precious");
    auto requests = f.server().RequestsTo(path);
    // Each failure case uses up every GET attempt before giving up.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.method == "GET"; }),
              kDownloadAttempts);
  }
}

// A body that breaks off after the GET has started is not retried, and the part already written
// stays in the file.
TEST(DownloadFile, ABodyThatBreaksOffIsNotRetried) {
  FileServerFixture f;
  ScriptByMethod(f.server(), "/cut.bin", {Reply{.status = 200, .body = "first part and more"}},
                 {Reply{.status = 200, .body = "first part", .chunked = true, .cut_off = true}});
  f.machine().WriteFile(kDest, "old");
  auto err = DownloadFile(f.machine().Path(kDest), f.Url("/cut.bin"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text(), StartsWith("Get \"" + f.Url("/cut.bin") + "\": "));
  EXPECT_EQ(f.machine().ReadFile(kDest), "first part");  // what arrived stays
  EXPECT_THAT(Methods(f.server().RequestsTo("/cut.bin")), ElementsAre("HEAD", "GET"));
}

TEST(DownloadFile, LaterAttemptsCanSucceed) {
  FileServerFixture f;
  // HEAD fails twice before answering (3 HEADs), and GET fails three times before "data" arrives
  // (4 GETs).
  ScriptByMethod(f.server(), "/flaky", {Reply{.drop_connection = true}, Reply{.status = 502}, Reply{.body = "data"}},
                 {Reply{.status = 500}, Reply{.drop_connection = true}, Reply{.status = 404}, Reply{.body = "data"}});
  ASSERT_EQ(DownloadFile(f.machine().Path(kDest), f.Url("/flaky")), std::nullopt);
  EXPECT_EQ(f.machine().ReadFile(kDest), "data");
  EXPECT_THAT(Methods(f.server().RequestsTo("/flaky")),
              ElementsAre("HEAD", "HEAD", "HEAD", "GET", "GET", "GET", "GET"));
}

TEST(DownloadFile, FollowsRedirectsAndTakesTheFinalSize) {
  FileServerFixture f;
  // The redirect points to another host name served by the same server.
  const std::string target = f.server().Url("mirror.files.orvak.test") + "/real.bin";
  f.server().SetReply("/moved.bin", Reply{.status = 302, .body = "see elsewhere", .headers = {{"Location", target}}});
  f.Publish("/real.bin", "the real bytes");

  ASSERT_EQ(DownloadFile(f.machine().Path(kDest), f.Url("/moved.bin")), std::nullopt);
  EXPECT_EQ(f.machine().ReadFile(kDest), "the real bytes");
  // Both the probe and the fetch follow the redirect. The size compared is therefore the one from
  // the final target.
  EXPECT_THAT(Methods(f.server().RequestsTo("/moved.bin")), ElementsAre("HEAD", "GET"));
  auto final_requests = f.server().RequestsTo("/real.bin");
  EXPECT_THAT(Methods(final_requests), ElementsAre("HEAD", "GET"));
  // The User-Agent is kept on the redirected requests.
  for (const auto& r : final_requests) EXPECT_EQ(r.Header("User-Agent"), UserAgent());
}

TEST(DownloadFile, RequestAndFileErrors) {
  FileServerFixture f;
  f.Publish("/a.bin", "abc");

  // No request can be made: nothing is sent.
  auto bad = DownloadFile(f.machine().Path(kDest), "not a url");
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad->text(), StartsWith("parse \"not a url\": "));
  EXPECT_TRUE(f.server().Requests().empty());

  // The destination's folder does not exist: the open error, after one successful GET.
  const std::string missing = "C:/ProgramData/OrvakAgent/no/such/dir/a.bin";
  // The folder is missing, so the GET succeeds and then opening the file fails.
  auto err = DownloadFile(f.machine().Path(missing), f.Url("/a.bin"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text(), StartsWith("open " + f.machine().Path(missing).string() + ": "));
#ifndef _WIN32  // the system's own wording; Windows words it differently
  EXPECT_THAT(err->text(), HasSubstr("No such file or directory"));
#endif
  EXPECT_THAT(Methods(f.server().RequestsTo("/a.bin")), ElementsAre("HEAD", "GET"));
}

TEST(StatusText, CodeAndReason) {
  // The reason phrase comes from the status line when it has one, even a nonstandard one.
  // Otherwise the standard phrase for the code is used, and a code with no known phrase, such as
  // 599, gives just the number.
  EXPECT_EQ(StatusText(404, "HTTP/1.1 404 Not Found"), "404 Not Found");
  EXPECT_EQ(StatusText(404, "HTTP/1.1 404 Gone Fishing"), "404 Gone Fishing");
  EXPECT_EQ(StatusText(404, "HTTP/2 404"), "404 Not Found");
  EXPECT_EQ(StatusText(599, "HTTP/2 599"), "599");
}

}  // namespace
}  // namespace orvak::http
