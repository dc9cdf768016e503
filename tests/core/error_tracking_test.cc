#include "core/error_tracking.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "core/execution.h"
#include "core/locations.h"
#include "core/settings.h"
#include "tests/support/fake_error_tracker.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"

namespace orvak::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeErrorTracker;
using testing::Reply;
using testing::SimMachine;
using testing::TestCa;

constexpr auto kLong = std::chrono::seconds(30);

TEST(ParseDsnTest, AcceptsTheServiceForm) {
  struct Case {
    std::string dsn;
    std::string want_url;
    std::string want_secret;
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/42",
       "https://errors.example.test/api/42/envelope/", ""},
      {"https://0123456789ABCDEF0123456789abcdef@errors.example.test:8443/7",
       "https://errors.example.test:8443/api/7/envelope/", ""},
      {"https://0123456789abcdef0123456789abcdef:s3cr3t@errors.example.test/tracker/eu/1234",
       "https://errors.example.test/tracker/eu/api/1234/envelope/", "s3cr3t"},
      {"HTTPS://0123456789abcdef0123456789abcdef@[::1]:9000/5", "https://[::1]:9000/api/5/envelope/", ""},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error().text();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.want_url);
    EXPECT_EQ(dsn->secret_key, c.want_secret);
  }
}

TEST(ParseDsnTest, RefusesMalformedDsns) {
  struct Case {
    std::string dsn;
    std::string want;
  } cases[] = {
      {"", "invalid DSN: the scheme must be https"},
      {"http://0123456789abcdef0123456789abcdef@errors.example.test/42", "invalid DSN: the scheme must be https"},
      {"https://errors.example.test/42", "invalid DSN: missing public key"},
      {"https://@errors.example.test/42", "invalid DSN: missing public key"},
      {"https://0123456789abcdef@errors.example.test/42", "invalid DSN: the public key must be 32 hexadecimal digits"},
      {"https://0123456789abcdef0123456789abcdeg@errors.example.test/42",
       "invalid DSN: the public key must be 32 hexadecimal digits"},
      {"https://0123456789abcdef0123456789abcdef@/42", "invalid DSN: missing host"},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test:http/42", "invalid DSN: invalid port \"http\""},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test:70000/42", "invalid DSN: invalid port \"70000\""},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test", "invalid DSN: missing project id"},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/42/", "invalid DSN: missing project id"},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/project",
       "invalid DSN: the project id must be a number"},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/42?x=1", "invalid DSN: unexpected query"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDsn(c.dsn);
    ASSERT_FALSE(dsn) << c.dsn;
    EXPECT_EQ(dsn.error().text(), c.want) << c.dsn;
  }
}

// A simulated machine that knows the tracker's host and trusts its CA.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    machine_.SetTrustedRoots(ca_.cert_pem());
    machine_.AddHost("errors.orvak.test");
  }

  std::shared_ptr<ErrorTracker> Client(std::vector<std::pair<std::string, std::string>> tags = {},
                                       bool stack = false) {
    auto client = ErrorTracker::Create(ErrorTrackerOptions{.dsn = tracker_.Dsn(),
                                                           .environment = "PRODUCTION",
                                                           .release = "1.15.5",
                                                           .tags = std::move(tags),
                                                           .attach_stack_trace = stack});
    EXPECT_TRUE(client) << client.error().text();
    return *client;
  }

  SimMachine machine_;
  TestCa ca_;
  FakeErrorTracker tracker_{ca_};
};

TEST_F(TrackerTest, SendsAnEnvelopeTheServiceAccepts) {
  auto client = Client({{"os", "windows"}, {"pelagora_id", ""}, {"machine_id", "m-1"}});
  ErrorEvent event;
  event.level = "warning";
  event.message = "disk <nearly> full";
  event.timestamp = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(13) +
                    std::chrono::minutes(7) + std::chrono::milliseconds(9123);
  event.extra = json::Value{{"agent_module", "orvakagent-core"}, {"free", 12}};
  ASSERT_FALSE(client->Send(event, kLong));

  EXPECT_THAT(tracker_.Faults(), ::testing::IsEmpty());
  auto events = tracker_.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& got = events[0];
  EXPECT_EQ(got.request.method, "POST");
  EXPECT_EQ(got.request.Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=orvakagent-updater/1.15.5, sentry_key=" +
                std::string(FakeErrorTracker::kPublicKey));
  EXPECT_EQ(got.request.Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(got.request.Header("User-Agent"), "orvakagent-updater/1.15.5");

  const std::string id = got.event.value("event_id", "");
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
  EXPECT_EQ(got.envelope_header.value("event_id", ""), id);
  EXPECT_TRUE(RE2::FullMatch(got.envelope_header.value("sent_at", ""), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
  EXPECT_EQ(got.item_header, (json::Value{{"type", "event"}, {"length", got.item_header.value("length", 0)}}));

  EXPECT_EQ(got.event.value("timestamp", ""), "2024-03-05T13:07:09.123Z");
  EXPECT_EQ(got.event.value("platform", ""), "native");
  EXPECT_EQ(got.event.value("level", ""), "warning");
  EXPECT_EQ(got.Message(), "disk <nearly> full");
  EXPECT_FALSE(got.event.contains("message"));  // the legacy form
  EXPECT_EQ(got.event.value("environment", ""), "PRODUCTION");
  EXPECT_EQ(got.event.value("release", ""), "1.15.5");
  // An empty tag is left out.
  EXPECT_EQ(got.event["tags"], (json::Value{{"os", "windows"}, {"machine_id", "m-1"}}));
  EXPECT_EQ(got.event["extra"], event.extra);
  EXPECT_FALSE(got.event.contains("threads"));
}

TEST_F(TrackerTest, CutsOverlongMessagesAndTags) {
  std::string long_value = std::string(199, 'v') + "\u00e9\u00e9";
  auto client = Client({{"pelagora_id", long_value}});
  ErrorEvent event;
  event.message = std::string(8191, 'm') + "\u20ac\u20acxyz";
  ASSERT_FALSE(client->Send(event, kLong));
  auto events = tracker_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message(), std::string(8191, 'm') + "\u20ac");
  EXPECT_EQ(events[0].event["tags"].value("pelagora_id", ""), std::string(199, 'v') + "\u00e9");
}

TEST_F(TrackerTest, SendFailuresAreErrors) {
  auto client = Client();
  tracker_.SetReply(Reply{.status = 503, .body = "  unavailable\n"});
  auto refused = client->Send(ErrorEvent{.message = "x"}, kLong);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "the service answered 503: unavailable");

  // A tracker the machine does not trust never sees the event.
  machine_.SetTrustedRoots(TestCa("Stranger").cert_pem());
  auto untrusted = client->Send(ErrorEvent{.message = "y"}, kLong);
  ASSERT_TRUE(untrusted);
  EXPECT_THAT(untrusted->text(), StartsWith("Post \"https://errors.orvak.test:"));
  EXPECT_EQ(tracker_.Events().size(), 1u);
}

TEST_F(TrackerTest, HookForwardsEntriesWithTagsAndMembers) {
  ForwardHook hook = MakeForwardHook(Client({{"os", "windows"}}), kLong);
  const auto when = std::chrono::system_clock::now();
  json::Value members = {{"agent_module", "orvakagent-core"}, {"execution_uuid", "u-1"}};
  hook(LogEntry{kError, "cannot reach backend", when, members});
  hook(LogEntry{kPanic, "state lost", when, members});
  hook(LogEntry{kWarning, "only a warning", when, members});
  hook(LogEntry{kInfo, "only info", when, members});

  auto events = tracker_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event.value("level", ""), "error");
  EXPECT_EQ(events[0].Message(), "cannot reach backend");
  EXPECT_EQ(events[0].event["extra"], members);
  EXPECT_EQ(events[0].event["tags"], (json::Value{{"os", "windows"}}));
  EXPECT_EQ(events[1].event.value("level", ""), "fatal");
  EXPECT_EQ(events[1].Message(), "state lost");
}

TEST_F(TrackerTest, QueuedEventsGoOutInTheBackgroundUntilFlushed) {
  tracker_.SetReply(Reply{.delay = std::chrono::minutes(10)});
  auto client = Client({}, /*stack=*/true);

  client->Enqueue(ErrorEvent{.level = "info", .message = "first"});
  client->Enqueue(ErrorEvent{.level = "info", .message = "second"});
  // Enqueue returned while the service still holds its first answer.
  ASSERT_TRUE(tracker_.WaitForEvents(1, kLong));
  EXPECT_EQ(tracker_.server().RepliesDone(), 0u);
  EXPECT_FALSE(client->Flush(std::chrono::milliseconds(200)));

  tracker_.server().ReleaseDelays();
  EXPECT_TRUE(client->Flush(kLong));
  auto events = tracker_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message(), "first");
  EXPECT_EQ(events[1].Message(), "second");
  const auto& frames = events[0].event["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_TRUE(frames.is_array());
  EXPECT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].contains("instruction_addr"));

  // Nothing pending: flushing returns at once.
  EXPECT_TRUE(client->Flush(std::chrono::milliseconds(0)));
}

TEST_F(TrackerTest, FailedBackgroundDeliveryCountsAsHandled) {
  tracker_.SetReply(Reply{.status = 500, .body = "down"});
  auto client = Client();
  ::testing::internal::CaptureStderr();
  client->Enqueue(ErrorEvent{.message = "lost"});
  EXPECT_TRUE(client->Flush(kLong));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error tracking: could not send the event: the service answered 500: down\n");
}

TEST(RateLimitsTest, LimitsComeFromTheHeaderElseFromA429) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    long status;
    std::string retry_after;
    std::string header;
    std::string category;
    std::chrono::milliseconds limited_for;  // 0: not limited
  } cases[] = {
      {"429 with Retry-After", 429, "60", "", "error", seconds(60)},
      {"429 without Retry-After", 429, "", "", "error", RateLimits::kDefaultRetryAfter},
      {"429 with a date", 429, "Wed, 21 Oct 2026 07:28:00 GMT", "", "error", RateLimits::kDefaultRetryAfter},
      {"Retry-After without 429", 503, "60", "", "error", seconds(0)},
      {"header on a 200", 200, "", "120:error:organization", "error", seconds(120)},
      {"header wins over Retry-After", 429, "10", "120:error;transaction:key", "error", seconds(120)},
      {"another category", 429, "10", "120:transaction:key", "error", seconds(0)},
      {"every category", 200, "", "30::organization", "error", seconds(30)},
      {"several entries", 200, "", "5:error:key, 90:default;error:organization:quota", "error", seconds(90)},
      {"fractions of a second", 200, "", "1.25:error:key", "error", std::chrono::milliseconds(1250)},
      {"unreadable entry skipped", 200, "", "soon:error:key, 7:error:key", "error", seconds(7)},
      {"capped at a day", 200, "", "999999:error:key", "error", seconds(86400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point();
    RateLimits limits([&] { return now; });
    limits.Update(c.status, c.retry_after, c.header);
    if (c.limited_for.count() == 0) {
      EXPECT_FALSE(limits.IsLimited(c.category));
      continue;
    }
    now += c.limited_for - std::chrono::milliseconds(1);
    EXPECT_TRUE(limits.IsLimited(c.category));
    now += std::chrono::milliseconds(1);
    EXPECT_FALSE(limits.IsLimited(c.category));
  }
}

TEST_F(TrackerTest, RateLimitsHoldForEveryClientOfTheProcess) {
  std::atomic<std::chrono::steady_clock::duration> elapsed{};
  auto limits = std::make_shared<RateLimits>([&] { return std::chrono::steady_clock::time_point(elapsed.load()); });
  auto make = [&](bool stack) {
    return *ErrorTracker::Create(ErrorTrackerOptions{.dsn = tracker_.Dsn(),
                                                     .release = "1.15.5",
                                                     .attach_stack_trace = stack,
                                                     .rate_limits = limits});
  };
  auto hook_client = make(false);
  auto event_client = make(true);
  // A 429 first, then answers that carry the limits header.
  tracker_.SetReply(Reply{.status = 429, .body = "slow down", .headers = {{"Retry-After", "60"}}},
                    Reply{.headers = {{"X-Sentry-Rate-Limits", "120:error:organization, 5:transaction:key"}}});
  auto send = [&](std::string message) { return hook_client->Send(ErrorEvent{.message = std::move(message)}, kLong); };

  ::testing::internal::CaptureStdout();
  auto refused = send("one");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "the service answered 429: slow down");
  for (std::string message : {"two", "three"}) {
    auto dropped = send(message);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->text(), kEventRateLimited);
  }
  // The other client of the process keeps quiet too, without a word on standard error.
  ::testing::internal::CaptureStderr();
  event_client->Enqueue(ErrorEvent{.message = "queued"});
  EXPECT_TRUE(event_client->Flush(kLong));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  elapsed = std::chrono::seconds(59);
  EXPECT_TRUE(send("four"));
  EXPECT_EQ(tracker_.Events().size(), 1u);

  // Past Retry-After: the next event goes out, and its answer limits errors for 120 s.
  elapsed = std::chrono::seconds(60);
  EXPECT_FALSE(send("five"));
  EXPECT_TRUE(send("six"));
  elapsed = std::chrono::seconds(179);
  EXPECT_TRUE(send("seven"));
  elapsed = std::chrono::seconds(180);
  EXPECT_FALSE(send("eight"));
  std::string out = ::testing::internal::GetCapturedStdout();

  auto events = tracker_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Message(), "one");
  EXPECT_EQ(events[1].Message(), "five");
  EXPECT_EQ(events[2].Message(), "eight");
  // Said once for each limit that dropped events, not once per event.
  const std::string said = "error events are dropped until the limit passes";
  size_t count = 0;
  for (size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << out;
}

// Process set-up through the settings, the machine's certificate and state file.
class InitErrorTrackingTest : public TrackerTest {
 protected:
  InitErrorTrackingTest() : saved_(GetSettings()) {
    EXPECT_FALSE(InitExecution());
    Settings settings = saved_;
    settings.environment = "PRODUCTION";
    settings.version = "1.15.5";
    settings.dsn = tracker_.Dsn();
    SetSettings(settings);
  }
  ~InitErrorTrackingTest() override {
    ResetErrorTracking();
    SetSettings(saved_);
  }

  void SetEnvironment(std::string environment, std::string dsn) {
    Settings settings = GetSettings();
    settings.environment = std::move(environment);
    settings.dsn = std::move(dsn);
    SetSettings(settings);
  }

  Settings saved_;
};

TEST_F(InitErrorTrackingTest, ForwardedEntriesCarryTheRunsTags) {
  struct Case {
    bool certificate;
    bool state;
  } cases[] = {{true, true}, {false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "certificate " << c.certificate << ", state " << c.state);
    SimMachine machine;
    machine.SetTrustedRoots(ca_.cert_pem());
    machine.AddHost("errors.orvak.test");
    if (c.certificate) {
      auto cert = ca_.IssueClient("pelagora-5521");
      machine.WriteFile(kAgentCertFile, cert.chain_pem);
      machine.WriteFile(kAgentKeyFile, cert.key_pem);
    }
    AgentState state{.MachineID = "m-77", .Enabled = true, .Name = "host-1", .UpdateChannel = "beta"};
    if (c.state) machine.WriteState(state);
    size_t before = tracker_.Events().size();

    ASSERT_FALSE(InitErrorTracking());
    Log(kError, "cannot apply configuration", kCoreModule, state);
    // Sent synchronously: the event is there when Log returns.
    auto events = tracker_.Events();
    ASSERT_EQ(events.size(), before + 1);
    const auto& event = events.back().event;

    json::Value tags = {{"environment", "PRODUCTION"},
                        {"agent_version", "1.15.5"},
                        {"execution_uuid", Execution().uuid},
                        {"os", "windows"}};
    if (c.certificate) tags["pelagora_id"] = "pelagora-5521";
    if (c.state) tags["machine_id"] = "m-77";
    EXPECT_EQ(event["tags"], tags);
    EXPECT_EQ(events.back().Message(), "cannot apply configuration");
    EXPECT_EQ(event.value("level", ""), "error");
    EXPECT_EQ(event["extra"].value("agent_module", ""), kCoreModule);
    EXPECT_EQ(event["extra"]["agent_state"], json::ToJson(state));
    EXPECT_EQ(event["extra"].value("execution_uuid", ""), Execution().uuid);

    // Lower levels stay local.
    Log(kWarning, "just a warning", kCoreModule, state);
    EXPECT_EQ(tracker_.Events().size(), before + 1);
    ResetErrorTracking();
  }
}

TEST_F(InitErrorTrackingTest, ForwardingWaitsNoLongerThanItsLimit) {
  // The service holds its answer far longer than the shortened wait, and longer than the
  // default one too.
  tracker_.SetReply(Reply{.delay = std::chrono::minutes(10)});
  ASSERT_FALSE(InitErrorTracking(std::chrono::milliseconds(1500)));

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Log(kError, "slow service", kCoreModule, AgentState{});
  ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  // The event arrived, but the entry was written before the service answered.
  ASSERT_EQ(tracker_.Events().size(), 1u);
  EXPECT_EQ(tracker_.server().RepliesDone(), 0u);
  EXPECT_THAT(err, StartsWith("error tracking: could not forward the log entry: Post \"https://errors.orvak.test:"));
  // The transfer reports how long it waited: the shortened limit, not the default.
  long waited = 0;
  ASSERT_TRUE(RE2::PartialMatch(err, R"(timed out after (\d+) milliseconds)", &waited)) << err;
  EXPECT_LT(waited, kForwardWait.count());
}

TEST_F(InitErrorTrackingTest, MessageEventsGoThroughTheEventClient) {
  ASSERT_FALSE(InitErrorTracking());
  CaptureMessage("self-update done");
  EXPECT_TRUE(FlushEvents(kLong));
  auto events = tracker_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message(), "self-update done");
  EXPECT_EQ(events[0].event.value("level", ""), "info");
  EXPECT_EQ(events[0].event.value("environment", ""), "PRODUCTION");
  EXPECT_EQ(events[0].event.value("release", ""), "1.15.5");
  EXPECT_FALSE(events[0].event.contains("tags"));
  EXPECT_TRUE(events[0].event.contains("threads"));
}

TEST_F(InitErrorTrackingTest, LocalEnvironmentTurnsTrackingOff) {
  SetEnvironment("LOCAL", tracker_.Dsn());
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(InitErrorTracking());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\"level\":\"info\",\"msg\":\"Sentry disabled\""));

  tracker_.SetReply(Reply{.delay = std::chrono::minutes(10)});
  CaptureMessage("nobody hears this");
  EXPECT_TRUE(FlushEvents(std::chrono::milliseconds(0)));
  ::testing::internal::CaptureStdout();
  Log(kError, "not forwarded", kCoreModule, AgentState{});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(tracker_.server().Requests().empty());
}

TEST_F(InitErrorTrackingTest, BadDsnIsAFatalStartupError) {
  SetEnvironment("PRODUCTION", "https://not-a-key@errors.orvak.test/42");
  ::testing::internal::CaptureStdout();
  auto err = InitErrorTracking();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "invalid DSN: the public key must be 32 hexadecimal digits");
  EXPECT_THAT(out, HasSubstr("\"level\":\"fatal\",\"msg\":\"Sentry initialization failed: invalid DSN: the public "
                             "key must be 32 hexadecimal digits\""));

  // Nothing half set up remains.
  CaptureMessage("dropped");
  EXPECT_TRUE(FlushEvents(std::chrono::milliseconds(0)));
  EXPECT_TRUE(tracker_.server().Requests().empty());
}

}  // namespace
}  // namespace orvak::core
