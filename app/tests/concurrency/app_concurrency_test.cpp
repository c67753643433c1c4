// Many threads on the usage-analytics queue and on the app database lock at
// once; run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/analytics/commands.h"

namespace velmoran::app {
namespace {

using testing::LoopbackServer;
using testing::ScriptedResponse;
using testing::TempDir;

// Six threads of 150 captures each make 900 events, which the checks below count per thread and by
// their distinct uuids.
constexpr int kThreads = 6;
constexpr int kPerThread = 150;

TEST(AppConcurrencyTest, CapturesFromManyThreadsAllArriveInEachThreadsOrder) {
  TempDir dir;
  LoopbackServer server;
  // One scripted answer per event is enough even if every batch carried a single event.
  for (int index = 0; index < kThreads * kPerThread; ++index)
    server.push(ScriptedResponse::text(200, "{}"));
  auto db = std::make_unique<AppDb>(open_app_db(dir.path()).value());
  AnalyticsSettings settings;
  settings.endpoint = server.url("/batch/");
  settings.api_key = "k";
  // Small batches and a 5 ms interval split the 900 events over many requests, so each thread's
  // order is checked across batch boundaries.
  settings.batch_size = 40;
  settings.batch_interval = std::chrono::milliseconds(5);
  auto analytics = init_analytics(*db, settings);
  ASSERT_TRUE(analytics.has_value()) << analytics.error().debug_string();

  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int sequence = 0; sequence < kPerThread; ++sequence) {
        json::Json properties = json::Json::object();
        properties["thread"] = thread;
        properties["sequence"] = sequence;
        analytics_capture(**analytics, "settings_opened", std::move(properties));
      }
    });
  }
  // The switch is read by every capture while this thread writes it.
  for (int flip = 0; flip < 20; ++flip) {
    // The switch is only ever set to true, so every capture is expected to be sent.
    ASSERT_TRUE(set_analytics_enabled(**analytics, *db, true).has_value());
  }
  for (auto& thread : threads)
    thread.join();
  (*analytics)->client->shutdown();

  // A thread's first lookup yields 0. Each event must carry exactly the next sequence for its
  // thread, both in request order and within each batch.
  std::map<int, int> next_sequence;
  std::set<std::string> uuids;
  for (const auto& request : server.requests()) {
    const json::Json body = json::parse(request.body).value();
    for (const auto& event : body["batch"]) {
      const int thread = event["properties"]["thread"].get<int>();
      EXPECT_EQ(event["properties"]["sequence"].get<int>(), next_sequence[thread]++);
      uuids.insert(event["uuid"].get<std::string>());
    }
  }
  // Reaching 150 per thread means no event was lost, and 900 distinct uuids means no two events
  // share an id.
  for (int thread = 0; thread < kThreads; ++thread)
    EXPECT_EQ(next_sequence[thread], kPerThread);
  EXPECT_EQ(uuids.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Each thread writes and then reads back its own key 40 times. A read must see that thread's
// latest write, and the last round leaves "39" in every key.
TEST(AppConcurrencyTest, DatabaseLockSerialisesWritersAndReaders) {
  TempDir dir;
  AppDb db(open_app_db(dir.path()).value());
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < 40; ++round) {
        const std::string key = "k." + std::to_string(thread);
        ASSERT_TRUE(set_app_state_value(db, key, std::to_string(round)).has_value());
        auto value = get_app_state_value(db, key);
        ASSERT_TRUE(value.has_value()) << value.error().debug_string();
        EXPECT_EQ(*value, std::to_string(round));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(get_app_state_value(db, "k." + std::to_string(thread)).value(), "39");
  }
}

}  // namespace
}  // namespace velmoran::app
