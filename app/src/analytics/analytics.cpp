/*
 * Sets up usage analytics and shapes its events. At start-up it starts the client, then reads or
 * creates a lasting install id in the app_state table, then reads the enabled switch. Each event
 * gets the app version, OS and arch added to both its properties and its "$set" object. It is then
 * either queued by the client's background delivery or posted at once.
 */
#include "velmoran/app/analytics/analytics.h"

#include <utility>

#include "analytics/uuid_v7.h"
#include "velmoran/base/time.h"
#include "velmoran/base/uuid.h"

namespace velmoran::app {

namespace {

constexpr std::string_view kSelectInstallId = "SELECT value FROM app_state WHERE key = ?1";
// A plain insert, not the upsert: the key is known to be absent, and the
// database lock is held from the read to here.
constexpr std::string_view kInsertInstallId = "INSERT INTO app_state (key, value) VALUES (?1, ?2)";

constexpr std::string_view kSetKey = "$set";

// The stored install id, or a new one stored now.
AppResult<std::string> read_or_create_install_id(AppDb& db) {
  auto guard = VELMORAN_TRY(lock_app_db(db));
  // The lambda lets each SQLite failure leave through VELMORAN_TRY and be converted once by
  // app_error_from_db; the guard stays held across both the read and the insert.
  auto install_id = [&]() -> sqlite::SqlResult<std::string> {
    auto select = VELMORAN_TRY(guard->prepare(kSelectInstallId));
    VELMORAN_TRY(select.bind_text(1, kInstallIdKey));
    if (VELMORAN_TRY(select.step())) return select.column_text(0);
    std::string fresh = Uuid::new_v4().to_string();
    auto insert = VELMORAN_TRY(guard->prepare(kInsertInstallId));
    VELMORAN_TRY(insert.bind_text(1, kInstallIdKey));
    VELMORAN_TRY(insert.bind_text(2, fresh));
    VELMORAN_TRY(insert.run());
    return fresh;
  }();
  if (!install_id) return app_error_from_db(install_id.error());
  return std::move(install_id).value();
}

}  // namespace

AppResult<std::unique_ptr<Analytics>> init_analytics(AppDb& db, AnalyticsSettings settings) {
  // On any failure below the client is released with this frame, which
  // stops its (still idle) delivery thread.
  auto client = VELMORAN_TRY(AnalyticsClient::start(std::move(settings)));
  auto install_id = VELMORAN_TRY(read_or_create_install_id(db));
  auto stored = VELMORAN_TRY(get_app_state_value(db, kAnalyticsEnabledKey));
  // A missing key counts as on; a stored value decides through is_flag_on.
  const bool enabled = !stored.has_value() || is_flag_on(*stored);
  return std::make_unique<Analytics>(std::move(client), std::move(install_id), enabled);
}

AppResult<std::unique_ptr<Analytics>> init_analytics(AppDb& db) {
  return init_analytics(db, build_analytics_settings());
}

UsageEvent build_usage_event(std::string_view install_id, std::string_view name,
                             json::Json properties) {
  // Properties that are not an object (null, an array, a number) are dropped and replaced by an
  // empty object.
  json::Json event_properties =
      properties.is_object() ? std::move(properties) : json::Json::object();
  json::Json set = json::Json::object();
  // A "$set" that is not an object is removed and replaced by a fresh one.
  if (auto found = event_properties.find(kSetKey); found != event_properties.end()) {
    if (found->is_object()) set = std::move(*found);
    event_properties.erase(found);
  }
  const std::pair<std::string_view, std::string_view> standard[] = {
      {"app_version", kAppVersion}, {"$os", kOsName}, {"arch", kArch}};
  // The standard keys overwrite caller values of the same name: properties {"arch":"x"} end with
  // kArch in both places.
  for (const auto& [key, value] : standard) {
    set[std::string(key)] = value;
    event_properties[std::string(key)] = value;
  }
  event_properties[std::string(kSetKey)] = std::move(set);
  return UsageEvent{
      .name = std::string(name),
      .distinct_id = std::string(install_id),
      .uuid = new_uuid_v7().to_string(),
      .timestamp = format_rfc3339(now_utc(), UtcDesignator::Z),
      .properties = std::move(event_properties),
  };
}

void analytics_capture(Analytics& analytics, std::string_view name, json::Json properties) {
  // The switch only gates capture; enqueue's refusal when the queue is full or the client is
  // closed is ignored, so the event is lost.
  if (!analytics.enabled.load(std::memory_order_relaxed)) return;
  (void)analytics.client->enqueue(
      build_usage_event(analytics.install_id, name, std::move(properties)));
}

AppResult<void> analytics_send(Analytics& analytics, std::string_view name, json::Json properties,
                               const CancellationToken& token) {
  // Unlike capture, this ignores the enabled switch and posts the single event at once.
  return analytics.client->send(
      build_usage_event(analytics.install_id, name, std::move(properties)), token);
}

}  // namespace velmoran::app
