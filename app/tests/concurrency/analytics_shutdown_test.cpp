// Shutting the usage-analytics client down while its delivery thread is busy
// or while another thread shuts it down too; run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/analytics_loopback.h"
#include "support/loopback_server.h"
#include "velmoran/app/analytics/client.h"

namespace velmoran::app {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;

TEST(AnalyticsShutdownTest, ShutdownGivesUpAtTheDeadlineWhenTheServiceNeverAnswers) {
  LoopbackServer server;
  server.push(no_answer());
  AnalyticsSettings settings = loopback_settings(server);
  settings.flush_deadline = milliseconds(100);
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->enqueue(event_named("a")));

  // Returns (the request is cut off at the deadline) instead of waiting for
  // the ten-second request time-out or for ever.
  client->shutdown();
  // One attempt at most; on a loaded machine the deadline may pass before the
  // request was even made.
  EXPECT_LE(server.requests().size(), 1U);
  EXPECT_FALSE(client->enqueue(event_named("late")));
  EXPECT_EQ(client->send(event_named("late")).error(),
            AppError::other(std::string(kAnalyticsShutDown)));
}

TEST(AnalyticsShutdownTest, ShutdownCutsOffABatchAlreadyUnderWay) {
  LoopbackServer server;
  server.push(no_answer());
  AnalyticsSettings settings = loopback_settings(server);
  settings.batch_size = 1;
  settings.flush_deadline = milliseconds(100);
  auto client = start_client(settings);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->enqueue(event_named("a")));
  ASSERT_TRUE(server.wait_for_requests(1, kWait));

  client->shutdown();
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(AnalyticsShutdownTest, ConcurrentShutdownsBothReturnAfterOneDelivery) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, "{}"));
  auto client = start_client(loopback_settings(server));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->enqueue(event_named("a")));
  std::thread other([&] { client->shutdown(); });
  client->shutdown();
  other.join();
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(json::parse(server.requests()[0].body).value()["batch"].size(), 1U);
}

}  // namespace
}  // namespace velmoran::app
