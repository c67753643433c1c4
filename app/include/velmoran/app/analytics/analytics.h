// Product-usage reporting: the `Analytics` record kept in `AppState`, and the
// two ways to emit a usage event.
//
// Every event carries the anonymous install id (a random UUID stored in the
// app database at first start, never changed) as its distinct id, a fresh
// version-7 UUID, and the standard properties "app_version", "$os" and "arch",
// both at the top of its properties and inside "$set" (which the service
// applies to the install's person profile).
//
// - `analytics_capture` queues an event and returns at once; it does nothing
//   while collection is switched off, and drops the event silently when the
//   client is off or its queue is full.
// - `analytics_send` delivers one event at once and reports the outcome; it
//   ignores the switch (feedback is sent whether or not collection is on).
//
// Threading: `analytics_capture` and `analytics_send` may be called from any
// thread at once; `enabled` is atomic and `pending_sessions` has its own lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmoran/app/analytics/client.h"
#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/json.h"

namespace velmoran::app {

// The application's version: what the window reports and the updater
// compares, and a standard property of every event.
inline constexpr std::string_view kAppVersion = "0.8.0";

// The other standard properties of every event.
inline constexpr std::string_view kOsName = "Linux";
inline constexpr std::string_view kArch = "x86_64";

// A session created in this run whose first prompt is still to be reported.
struct PendingSession {
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// Created once by `init_analytics` and kept for the life of the process.
struct Analytics {
  Analytics(std::unique_ptr<AnalyticsClient> started_client, std::string id, bool collect)
      : client(std::move(started_client)), install_id(std::move(id)), enabled(collect) {}
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  std::unique_ptr<AnalyticsClient> client;  // never null
  std::string install_id;                   // 36 characters
  // Keyed by session id; held only for one insertion or one removal.
  Mutex<std::unordered_map<std::string, PendingSession>> pending_sessions;
  // Whether usage events are collected; written only by
  // `set_analytics_enabled`, read by every capture.
  std::atomic<bool> enabled;
};

// Starts the client with `settings`, then reads the install id (creating and
// storing a new one when there is none, holding the database lock across the
// read and the insert) and the switch ("analytics.enabled": on when absent or
// exactly "1"). Errors: the `AppError` of the database or its lock, or the
// client's start; the client is released then. Blocks on the database.
AppResult<std::unique_ptr<Analytics>> init_analytics(AppDb& db, AnalyticsSettings settings);

// `init_analytics` with this build's settings (`build_analytics_settings`).
AppResult<std::unique_ptr<Analytics>> init_analytics(AppDb& db);

// The event `name` with `properties` (an object; any other value counts as an
// empty one): "$set" is taken out of the properties (kept as the start of the
// new "$set" when it is an object), the standard properties are put into both
// (overwriting keys already there), and "$set" is put back at the end.
UsageEvent build_usage_event(std::string_view install_id, std::string_view name,
                             json::Json properties);

// Queues the event unless collection is off. Never blocks on the network.
void analytics_capture(Analytics& analytics, std::string_view name, json::Json properties);

// Delivers the event now and blocks until it was accepted or failed; see
// `AnalyticsClient::send` for the errors.
AppResult<void> analytics_send(Analytics& analytics, std::string_view name, json::Json properties,
                               const CancellationToken& token = {});

}  // namespace velmoran::app
