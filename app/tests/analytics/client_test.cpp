// The usage-analytics client against a loopback HTTP server.
#include "velmoran/app/analytics/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/analytics_loopback.h"
#include "support/loopback_server.h"

namespace velmoran::app {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;

// A body that is not JSON becomes one marker name showing the raw text, so a comparison fails
// readably instead of aborting.
std::vector<std::string> batch_names(const testing::ReceivedRequest& request) {
  std::vector<std::string> names;
  auto body = json::parse(request.body);
  if (!body) return {"<not JSON: " + request.body + ">"};
  for (const auto& event : (*body)["batch"])
    names.push_back(event["event"].get<std::string>());
  return names;
}

using Names = std::vector<std::string>;

// Shutdown posts all three queued events in one POST to /batch/. The api key travels in the body.
// Each element equals `usage_event_to_json` of the same event.
TEST(AnalyticsClientTest, ShutdownDeliversWhatIsQueuedAsOneBatch) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, R"({"status":1})"));
  auto client = start_client(loopback_settings(server));
  ASSERT_TRUE(client);
  for (const char* name : {"a", "b", "c"})
    EXPECT_TRUE(client->enqueue(event_named(name)));

  client->shutdown();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/batch/");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  auto body = json::parse(requests[0].body).value();
  EXPECT_EQ(body["api_key"], "phc_test_key");
  EXPECT_EQ(batch_names(requests[0]), (Names{"a", "b", "c"}));
  EXPECT_EQ(json::to_compact(body["batch"][0]),
            json::to_compact(usage_event_to_json(event_named("a"))));
}

// With batch_size 2, five events make "a b" and "c d" go without waiting, and "e" waits. Waiting
// for two requests before shutdown shows the full batches left on their own; the third scripted
// response serves the shutdown flush of "e".
TEST(AnalyticsClientTest, FullBatchesGoOutWithoutWaiting) {
  LoopbackServer server;
  for (int index = 0; index < 3; ++index)
    server.push(ScriptedResponse::text(200, "{}"));
  AnalyticsSettings settings = loopback_settings(server);
  settings.batch_size = 2;
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  for (const char* name : {"a", "b", "c", "d", "e"})
    EXPECT_TRUE(client->enqueue(event_named(name)));

  ASSERT_TRUE(server.wait_for_requests(2, kWait));
  client->shutdown();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(batch_names(requests[0]), (Names{"a", "b"}));
  EXPECT_EQ(batch_names(requests[1]), (Names{"c", "d"}));
  EXPECT_EQ(batch_names(requests[2]), (Names{"e"}));
}

// There is no shutdown call, so the single event can only have gone out by the 20 ms timer.
TEST(AnalyticsClientTest, PartialBatchGoesOutAfterTheInterval) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, "{}"));
  AnalyticsSettings settings = loopback_settings(server);
  settings.batch_interval = milliseconds(20);
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->enqueue(event_named("a")));

  ASSERT_TRUE(server.wait_for_requests(1, kWait));
  EXPECT_EQ(batch_names(server.requests()[0]), (Names{"a"}));
}

// Each row uses a fresh server and client. A 503, a 429 and a missing answer all lead to a second
// attempt, and the body is byte-identical, so the same event uuids and timestamps are resent. The
// 200 ms request time-out keeps the silent row short.
TEST(AnalyticsClientTest, TransientFailureIsRetriedWithTheSameEvents) {
  struct Row {
    const char* name;
    ScriptedResponse first;
  };
  const std::vector<Row> rows = {
      {"503", ScriptedResponse::text(503, "busy")},
      {"429", ScriptedResponse::text(429, "slow down")},
      {"no answer within the request time-out", no_answer()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    server.push(row.first);
    server.push(ScriptedResponse::text(200, "{}"));
    AnalyticsSettings settings = loopback_settings(server);
    settings.batch_size = 1;
    settings.request_timeout = milliseconds(200);
    auto client = start_client(settings);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->enqueue(event_named("a")));

    ASSERT_TRUE(server.wait_for_requests(2, kWait));
    auto requests = server.requests();
    EXPECT_EQ(requests[0].body, requests[1].body);
  }
}

// A 400 is final: the second request carries "next", not a second copy of "refused".
TEST(AnalyticsClientTest, RefusedBatchIsDroppedNotRetried) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(400, "bad key"));
  server.push(ScriptedResponse::text(200, "{}"));
  AnalyticsSettings settings = loopback_settings(server);
  settings.batch_size = 1;
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->enqueue(event_named("refused")));
  ASSERT_TRUE(server.wait_for_requests(1, kWait));
  EXPECT_TRUE(client->enqueue(event_named("next")));
  ASSERT_TRUE(server.wait_for_requests(2, kWait));

  auto requests = server.requests();
  EXPECT_EQ(batch_names(requests[0]), (Names{"refused"}));
  EXPECT_EQ(batch_names(requests[1]), (Names{"next"}));
}

// max_attempts 2 means exactly two tries of "lost" against the two 500s; the third request,
// answered with 200, carries only "next".
TEST(AnalyticsClientTest, BatchIsDroppedAfterItsLastAttempt) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(500, "down"));
  server.push(ScriptedResponse::text(500, "down"));
  server.push(ScriptedResponse::text(200, "{}"));
  AnalyticsSettings settings = loopback_settings(server);
  settings.batch_size = 1;
  settings.max_attempts = 2;
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->enqueue(event_named("lost")));
  ASSERT_TRUE(server.wait_for_requests(2, kWait));
  EXPECT_TRUE(client->enqueue(event_named("next")));
  ASSERT_TRUE(server.wait_for_requests(3, kWait));

  auto requests = server.requests();
  EXPECT_EQ(batch_names(requests[0]), (Names{"lost"}));
  EXPECT_EQ(batch_names(requests[1]), (Names{"lost"}));
  EXPECT_EQ(batch_names(requests[2]), (Names{"next"}));
}

// With capacity 2 the third `enqueue` returns false at once, and the shutdown batch holds only "a"
// and "b".
TEST(AnalyticsClientTest, CaptureBeyondCapacityIsDroppedWithoutWaiting) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, "{}"));
  AnalyticsSettings settings = loopback_settings(server);
  settings.queue_capacity = 2;
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->enqueue(event_named("a")));
  EXPECT_TRUE(client->enqueue(event_named("b")));
  EXPECT_FALSE(client->enqueue(event_named("c")));
  client->shutdown();

  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(batch_names(server.requests()[0]), (Names{"a", "b"}));
}

// Only two requests exist before the client is destroyed, so the queued event rode in neither. The
// scripted responses are used in order: 200 for the first send, 500 for the second.
TEST(AnalyticsClientTest, SendDeliversOneEventAtOnceAndReportsTheOutcome) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, "{}"));
  server.push(ScriptedResponse::text(500, "down"));
  auto client = start_client(loopback_settings(server));
  ASSERT_TRUE(client);
  // Queued events wait for their batch; a send does not wait behind them.
  EXPECT_TRUE(client->enqueue(event_named("queued")));

  auto sent = client->send(event_named("feedback_submitted"));
  EXPECT_TRUE(sent.has_value()) << sent.error().debug_string();
  auto failed = client->send(event_named("app_installed"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AppError::other("the analytics service answered HTTP 500"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(batch_names(requests[0]), (Names{"feedback_submitted"}));
  EXPECT_EQ(batch_names(requests[1]), (Names{"app_installed"}));
}

// `closed_port` gives a port with no listener; only the prefix is checked because the transport's
// own text follows it.
TEST(AnalyticsClientTest, SendToNobodyFailsWithAClearText) {
  AnalyticsSettings settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/batch/";
  settings.api_key = "k";
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  auto sent = client->send(event_named("feedback_submitted"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), AppError::Kind::Other);
  EXPECT_TRUE(sent.error().message().starts_with("couldn't reach the analytics service: "))
      << sent.error().message();
}

// A missing endpoint or key disables the client: `enqueue` refuses and `send` fails with
// `kAnalyticsNotConfigured` instead of trying the network.
TEST(AnalyticsClientTest, WithoutEndpointOrKeyTheClientIsOff) {
  struct Row {
    const char* name;
    const char* endpoint;
    const char* key;
  };
  for (const Row& row : {Row{"neither", "", ""}, Row{"no key", "https://example.invalid/", ""},
                         Row{"no endpoint", "", "k"}}) {
    SCOPED_TRACE(row.name);
    AnalyticsSettings settings;
    settings.endpoint = row.endpoint;
    settings.api_key = row.key;
    auto client = start_client(settings);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->is_configured());
    EXPECT_FALSE(client->enqueue(event_named("app_opened")));
    auto sent = client->send(event_named("feedback_submitted"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), AppError::other(std::string(kAnalyticsNotConfigured)));
    client->shutdown();  // returns at once: there is no thread
  }
}

// Besides the empty service settings, this pins the flush deadline at 3 s and the request time-out
// at 10 s.
TEST(AnalyticsClientTest, ThisBuildHasNoServiceUnlessConfigured) {
  // The test build sets neither option, so no key is compiled in.
  AnalyticsSettings settings = build_analytics_settings();
  EXPECT_EQ(settings.endpoint, "");
  EXPECT_EQ(settings.api_key, "");
  EXPECT_EQ(settings.flush_deadline, milliseconds(3000));
  EXPECT_EQ(settings.request_timeout, milliseconds(10000));
}

// With an empty queue no connection is even opened, and a repeated shutdown sends nothing.
TEST(AnalyticsClientTest, ShutdownWithNothingQueuedSendsNothing) {
  LoopbackServer server;
  auto client = start_client(loopback_settings(server));
  ASSERT_TRUE(client);
  client->shutdown();
  client->shutdown();  // a second call only finds the thread gone
  EXPECT_EQ(server.requests().size(), 0U);
  EXPECT_EQ(server.connections_accepted(), 0U);
}

// The request count is checked after the client's scope ends, so destruction alone must have
// delivered "a".
TEST(AnalyticsClientTest, DestroyingTheClientFlushesToo) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, "{}"));
  {
    auto client = start_client(loopback_settings(server));
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->enqueue(event_named("a")));
  }
  ASSERT_EQ(server.requests().size(), 1U);
}

}  // namespace
}  // namespace velmoran::app
