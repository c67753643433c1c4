// The `Analytics` record on a real app database and a loopback service.
#include "velmoran/app/analytics/analytics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/sqlite_cli.h"
#include "support/temp_dir.h"
#include "velmoran/app/analytics/commands.h"
#include "velmoran/base/uuid.h"

namespace velmoran::app {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackServer;
using testing::ScriptedResponse;
using testing::sqlite3_query;
using testing::TempDir;

// Each test gets its own temporary directory with a fresh app.db, plus a loopback service. Members
// are destroyed in reverse order, so the connection closes before the directory goes.
class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override { open_db(); }

  // A failed assertion here returns only from this helper; when it runs from `SetUp`, gtest then
  // skips the test body.
  void open_db() {
    auto opened = open_app_db(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    db_ = std::make_unique<AppDb>(std::move(opened).value());
  }

  // The one-hour interval keeps the timer from sending batches during a test.
  AnalyticsSettings settings() const {
    AnalyticsSettings settings;
    settings.endpoint = server_.url("/batch/");
    settings.api_key = "phc_test_key";
    settings.batch_interval = milliseconds(3'600'000);
    return settings;
  }

  // Uses EXPECT so that it can still return; on failure it gives null, which each caller checks
  // with `ASSERT_TRUE`.
  std::unique_ptr<Analytics> init() {
    auto analytics = init_analytics(*db_, settings());
    EXPECT_TRUE(analytics.has_value()) << analytics.error().debug_string();
    return analytics.has_value() ? std::move(analytics).value() : nullptr;
  }

  // Every event the service received, in order, as parsed JSON.
  std::vector<json::Json> received_events() const {
    std::vector<json::Json> events;
    for (const auto& request : server_.requests()) {
      const json::Json body = json::parse(request.body).value();
      for (const auto& event : body["batch"])
        events.push_back(event);
    }
    return events;
  }

  TempDir dir_;
  LoopbackServer server_;
  std::unique_ptr<AppDb> db_;
};

// 36 characters is the hyphenated UUID form. The sqlite3 command-line output ends in a newline.
// The second `init` on the same database must read the stored id back rather than make a new one.
TEST_F(AnalyticsTest, FirstStartStoresAnInstallIdThatLaterStartsKeep) {
  auto first = init();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->install_id.size(), 36U);
  auto parsed = Uuid::parse(first->install_id);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version(), 4);
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(sqlite3_query(dir_.file("app.db"),
                          "SELECT value FROM app_state WHERE key = 'analytics.install_id'"),
            first->install_id + "\n");

  auto second = init();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->install_id, first->install_id);
}

// The rows share one database and run in order, each stored value overwriting the last. The absent
// case must come first, since nothing removes the row once written. "true", "" and "11" show that
// only the exact text "1" turns the switch on.
TEST_F(AnalyticsTest, SwitchIsOnOnlyWhenAbsentOrExactlyOne) {
  struct Row {
    const char* stored;  // null: no row
    bool enabled;
  };
  const std::vector<Row> rows = {{nullptr, true}, {"1", true}, {"0", false},
                                 {"true", false}, {"", false}, {"11", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored ? row.stored : "<absent>");
    if (row.stored) {
      ASSERT_TRUE(set_app_state_value(*db_, kAnalyticsEnabledKey, row.stored).has_value());
    }
    auto analytics = init();
    ASSERT_TRUE(analytics);
    EXPECT_EQ(analytics->enabled.load(), row.enabled);
    EXPECT_EQ(get_analytics_enabled(*analytics), row.enabled);
  }
}

// The guard is destroyed while the exception unwinds, which leaves the lock poisoned;
// `init_analytics` then fails with `kPoisonedLock` instead of touching the database.
TEST_F(AnalyticsTest, BrokenDatabaseLockFailsTheStart) {
  try {
    auto guard = lock_app_db(*db_);
    throw std::runtime_error("failed while holding the database");
  } catch (const std::runtime_error&) {
  }
  auto analytics = init_analytics(*db_, settings());
  ASSERT_FALSE(analytics.has_value());
  EXPECT_EQ(analytics.error(), AppError::other(std::string(kPoisonedLock)));
}

// The error text is "app database: " followed by SQLite's own message.
TEST_F(AnalyticsTest, DatabaseErrorFailsTheStart) {
  {
    auto guard = lock_app_db(*db_);
    ASSERT_TRUE((*guard)->execute_script("DROP TABLE app_state").has_value());
  }
  auto analytics = init_analytics(*db_, settings());
  ASSERT_FALSE(analytics.has_value());
  EXPECT_EQ(analytics.error(), AppError::other("app database: no such table: app_state"));
}

// Two responses are scripted: one for the immediate send and one for the batch flushed at
// shutdown. The send arrives first even though the capture was made earlier.
TEST_F(AnalyticsTest, EveryEventCarriesTheInstallIdAsDistinctId) {
  server_.push(ScriptedResponse::text(200, "{}"));
  server_.push(ScriptedResponse::text(200, "{}"));
  auto analytics = init();
  ASSERT_TRUE(analytics);
  analytics_capture(*analytics, "settings_opened", json::Json::object());
  ASSERT_TRUE(analytics_send(*analytics, "app_installed", json::Json::object()).has_value());
  analytics->client->shutdown();

  auto events = received_events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["event"], "app_installed");
  EXPECT_EQ(events[1]["event"], "settings_opened");
  for (const auto& event : events)
    EXPECT_EQ(event["distinct_id"], analytics->install_id);
}

// Only one response is scripted because only the send should reach the service; the capture is
// dropped while the stored switch is "0".
TEST_F(AnalyticsTest, SwitchedOffCapturesNothingWhileSendsStillGo) {
  ASSERT_TRUE(set_app_state_value(*db_, kAnalyticsEnabledKey, "0").has_value());
  server_.push(ScriptedResponse::text(200, "{}"));
  auto analytics = init();
  ASSERT_TRUE(analytics);
  analytics_capture(*analytics, "files_opened", json::Json::object());
  ASSERT_TRUE(analytics_send(*analytics, "feedback_submitted",
                             json::parse(R"({"kind":"bug","message":"m","email":null})").value())
                  .has_value());
  analytics->client->shutdown();

  auto events = received_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["event"], "feedback_submitted");
  EXPECT_EQ(events[0]["properties"]["kind"], "bug");
}

// The failure text carries the HTTP status the service returned.
TEST_F(AnalyticsTest, SendFailureCarriesTheClientText) {
  server_.push(ScriptedResponse::text(503, "busy"));
  auto analytics = init();
  ASSERT_TRUE(analytics);
  auto sent = analytics_send(*analytics, "app_updated", json::Json::object());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), AppError::other("the analytics service answered HTTP 503"));
}

// The stored value is checked through the sqlite3 tool, which reads the file independently of the
// app's connection.
TEST_F(AnalyticsTest, SetSwitchStoresFirstAndSurvivesARestart) {
  auto analytics = init();
  ASSERT_TRUE(analytics);
  ASSERT_TRUE(set_analytics_enabled(*analytics, *db_, false).has_value());
  EXPECT_FALSE(get_analytics_enabled(*analytics));
  EXPECT_EQ(sqlite3_query(dir_.file("app.db"),
                          "SELECT value FROM app_state WHERE key = 'analytics.enabled'"),
            "0\n");

  // A restart: a new connection and a new record read the stored switch.
  analytics.reset();
  // Order: the record goes first, then the connection, and `open_db` reopens the same file.
  db_.reset();
  open_db();
  auto restarted = init();
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(get_analytics_enabled(*restarted));

  ASSERT_TRUE(set_analytics_enabled(*restarted, *db_, true).has_value());
  EXPECT_TRUE(get_analytics_enabled(*restarted));
  // Turning the switch back on stores "1", the only value read as on.
  EXPECT_EQ(get_app_state_value(*db_, kAnalyticsEnabledKey).value(), "1");
}

// Dropping the table makes the store fail; the in-memory switch must stay on, so the store has to
// happen before the switch changes.
TEST_F(AnalyticsTest, FailedStoreLeavesTheSwitchAsItWas) {
  auto analytics = init();
  ASSERT_TRUE(analytics);
  {
    auto guard = lock_app_db(*db_);
    ASSERT_TRUE((*guard)->execute_script("DROP TABLE app_state").has_value());
  }
  auto stored = set_analytics_enabled(*analytics, *db_, false);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), AppError::other("app database: no such table: app_state"));
  EXPECT_TRUE(get_analytics_enabled(*analytics));
}

}  // namespace
}  // namespace velmoran::app
