// The usage-analytics client: a queue of usage events and the thread that
// delivers them to the analytics service in batches.
//
// Wire format: each delivery is one HTTPS POST of a JSON batch to the
// configured endpoint,
//   {"api_key": <key>, "batch": [{"event": <name>, "distinct_id": <install id>,
//     "uuid": <UUID v7>, "timestamp": <RFC 3339>, "properties": {...}}, ...]}
// answered with any 2xx status on success.
//
// The endpoint and the project key are build options with empty defaults, so
// no key is compiled in unless a build asks for it. With either one missing
// the client is off: it starts no thread, `enqueue` drops every event and
// `send` fails with kAnalyticsNotConfigured, so nothing is attempted and
// nothing is kept to send later.
//
// Batching: the delivery thread sends what has queued once `batch_size` events
// are waiting or `batch_interval` has passed since the oldest of them
// arrived. A batch that fails for a reason a retry can cure (no connection, a
// time-out, HTTP 429 or 5xx) is tried again after `retry_delay`, doubled each
// time, at most `max_attempts` times in all; any other failure drops it.
// At most `queue_capacity` events wait at once (queued, batched or waiting
// for a retry); a capture beyond that is dropped.
//
// Threading: `enqueue` and `send` may be called from any thread at once;
// `enqueue` never blocks. `shutdown` may be called from any thread, also
// concurrently; it blocks (see there). The destructor shuts down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "velmoran/app/error/app_error.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/json.h"

namespace velmoran::llm {
class HttpClient;
}

namespace velmoran::app {

// `send`'s failure while no service is configured (the feedback dialog shows
// it after "Couldn't send feedback: ").
inline constexpr std::string_view kAnalyticsNotConfigured =
    "no usage-analytics service is configured in this build";
// The service answered with a status outside 2xx; the placeholder is the status.
inline constexpr std::string_view kAnalyticsHttpStatus = "the analytics service answered HTTP {}";
// `send` after `shutdown`.
inline constexpr std::string_view kAnalyticsShutDown = "the usage-analytics client has shut down";

struct AnalyticsSettings {
  // The batch endpoint (https://…; http:// is accepted for loopback tests).
  // Empty: the client is off.
  std::string endpoint;
  // The service project's key, sent in every batch. Empty: the client is off.
  std::string api_key;
  // Connect and read time-out of every request.
  std::chrono::milliseconds request_timeout{10000};
  // The longest `shutdown` spends delivering what is still queued.
  std::chrono::milliseconds flush_deadline{3000};
  std::size_t queue_capacity = 1000;
  std::size_t batch_size = 100;
  std::chrono::milliseconds batch_interval{5000};
  std::chrono::milliseconds retry_delay{2000};
  int max_attempts = 3;

  bool is_configured() const { return !endpoint.empty() && !api_key.empty(); }
};

// The settings of this build: the endpoint and key given to CMake as
// VELMORAN_ANALYTICS_ENDPOINT and VELMORAN_ANALYTICS_KEY (both empty unless
// set), the other fields at their defaults.
AnalyticsSettings build_analytics_settings();

// One usage event as the service receives it.
struct UsageEvent {
  std::string name;
  std::string distinct_id;
  std::string uuid;       // a version-7 UUID, lower-case hyphenated
  std::string timestamp;  // RFC 3339, UTC, when the event was built
  json::Json properties;  // an object
};

// The event's element of a batch, keys in the order of the wire format above.
json::Json usage_event_to_json(const UsageEvent& event);

class AnalyticsClient {
 public:
  // Builds the client and, when `settings` are configured, its HTTP client and
  // delivery thread. Errors: Other with the HTTP client's or the thread's
  // failure text.
  static AppResult<std::unique_ptr<AnalyticsClient>> start(AnalyticsSettings settings);

  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;
  // Shuts down (see `shutdown`).
  ~AnalyticsClient();

  bool is_configured() const { return settings_.is_configured(); }
  const AnalyticsSettings& settings() const { return settings_; }

  // Hands `event` to the delivery thread without waiting. Returns false when
  // it was dropped: the client is off or shut down, or the queue is full.
  bool enqueue(UsageEvent event);

  // Delivers a batch of exactly `event` on the calling thread and blocks until
  // the service accepted it or delivery failed (one attempt; the caller
  // decides whether to try again). Errors: Other kAnalyticsNotConfigured,
  // kAnalyticsShutDown, kAnalyticsHttpStatus, or the HTTP client's text for a
  // request that failed before a status arrived (also when `token` is
  // cancelled).
  AppResult<void> send(UsageEvent event, const CancellationToken& token = {});

  // Asks the delivery thread to deliver what is still queued and to stop, and
  // waits until it has: delivery gives up at `flush_deadline` after the call
  // (an unfinished request is aborted then), so this returns within about that
  // long. Later calls, and calls on a client that is off, only wait for the
  // thread to have ended. Called on the delivery thread itself it waits for
  // nothing. Events enqueued afterwards are dropped.
  void shutdown();

  // The state the client shares with its delivery thread; opaque outside
  // client.cpp.
  struct Shared;

 private:
  explicit AnalyticsClient(AnalyticsSettings settings);

  AnalyticsSettings settings_;
  // Shared with the delivery thread, which may outlive nothing of this object
  // (it is joined by `shutdown`) but reads it without holding `this`.
  std::shared_ptr<Shared> shared_;
  std::mutex shutdown_mutex_;
  bool shutdown_requested_ = false;  // guarded by shutdown_mutex_
  std::jthread delivery_thread_;
};

}  // namespace velmoran::app
