// A usage-analytics client pointed at a loopback HTTP server, for the client's
// tests and its shutdown tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/loopback_server.h"
#include "velmoran/app/analytics/client.h"

namespace velmoran::app::testing_support {

using ::velmoran::testing::LoopbackServer;
using ::velmoran::testing::ScriptedResponse;

// How long a test waits for something that should happen at once, and a
// delay that never passes within a test.
inline constexpr std::chrono::milliseconds kWait{10000};
inline constexpr std::chrono::milliseconds kNever{3'600'000};

inline UsageEvent event_named(std::string name) {
  return UsageEvent{std::move(name), "install", "uuid-" + name, "2025-03-01T08:05:09Z",
                    json::Json::object()};
}

// A server that never answers, not even with a status.
inline ScriptedResponse no_answer() {
  ScriptedResponse response;
  response.silent = true;
  return response;
}

// Settings that deliver only when told to: batches wait an hour, retries a
// moment, and shutdown waits no longer than a test should.
inline AnalyticsSettings loopback_settings(const LoopbackServer& server) {
  AnalyticsSettings settings;
  settings.endpoint = server.url("/batch/");
  settings.api_key = "phc_test_key";
  settings.batch_interval = kNever;
  settings.retry_delay = std::chrono::milliseconds(10);
  settings.flush_deadline = std::chrono::milliseconds(3000);
  return settings;
}

inline std::unique_ptr<AnalyticsClient> start_client(AnalyticsSettings settings) {
  auto client = AnalyticsClient::start(std::move(settings));
  EXPECT_TRUE(client.has_value()) << client.error().debug_string();
  return client.has_value() ? std::move(client).value() : nullptr;
}

// The event names of one received batch, in order.
}  // namespace velmoran::app::testing_support
