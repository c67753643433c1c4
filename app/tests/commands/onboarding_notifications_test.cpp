// Onboarding state and notification switches on a real app database, with
// the usage events they report delivered to a loopback service.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/analytics_loopback.h"
#include "support/sqlite_cli.h"
#include "support/temp_dir.h"
#include "velmoran/app/commands/notifications.h"
#include "velmoran/app/commands/onboarding.h"

namespace velmoran::app {
namespace {

using testing::TempDir;
using testing_support::loopback_settings;
using testing_support::LoopbackServer;
using testing_support::ScriptedResponse;

class OnboardingTest : public ::testing::Test {
 protected:
  // Profiles "p" and "q" loaded; `active` selected.
  void start(std::optional<std::string> active, std::vector<std::string> ids = {"p", "q"}) {
    // The database lives in the temporary folder and usage events go to the loopback server; no
    // server is selected.
    auto db = std::make_unique<AppDb>(open_app_db(dir_.path()).value());
    auto analytics = init_analytics(*db, loopback_settings(server_)).value();
    std::vector<std::shared_ptr<ProfileRuntime>> profiles;
    for (const auto& id : ids)
      profiles.push_back(new_profile_runtime(dir_.path(), id, nullptr, false));
    state_ = build_app_state(dir_.path(), std::move(db), nullptr, std::move(analytics),
                             std::move(profiles), std::move(active), std::nullopt);
  }

  // The events delivered so far, as [name, properties] (delivery is forced).
  std::vector<std::pair<std::string, json::Json>> events() {
    // Queues one 200 answer and shuts the client down to force delivery, so call this once, at the
    // end. Only the "step" and "first_agent" properties are kept for comparison.
    server_.push(ScriptedResponse::text(200, "{}"));
    state_->analytics->client->shutdown();
    std::vector<std::pair<std::string, json::Json>> out;
    for (const auto& request : server_.requests()) {
      const json::Json body = json::parse(request.body).value();
      for (const auto& event : body["batch"]) {
        json::Json properties = json::Json::object();
        for (const char* key : {"step", "first_agent"}) {
          if (event["properties"].contains(key)) properties[key] = event["properties"][key];
        }
        out.emplace_back(event["event"].get<std::string>(), properties);
      }
    }
    return out;
  }

  std::optional<std::string> stored(std::string_view key) {
    return get_app_state_value(*state_->db, key).value();
  }

  TempDir dir_;
  LoopbackServer server_;
  std::shared_ptr<AppState> state_;
};

TEST_F(OnboardingTest, AStepIsStoredAsSentAndCompletingClearsIt) {
  start("p");
  EXPECT_EQ(get_onboarding_state(*state_).value(), (OnboardingStateDto{false, std::nullopt}));
  ASSERT_TRUE(set_onboarding_step(*state_, "later").has_value());
  EXPECT_EQ(get_onboarding_state(*state_).value(), (OnboardingStateDto{false, "later"}));
  ASSERT_TRUE(complete_onboarding(*state_).has_value());
  EXPECT_EQ(get_onboarding_state(*state_).value(), (OnboardingStateDto{true, std::nullopt}));
  // Onboarding rows are keyed by the active profile's id, here "profile.p.onboarding.".
  // completed_at is checked only as a whole number above 1,700,000,000.
  const auto completed_at = stored("profile.p.onboarding.completed_at");
  ASSERT_TRUE(completed_at.has_value());
  EXPECT_GT(std::stoll(*completed_at), 1'700'000'000);
  ASSERT_TRUE(reset_onboarding(*state_).has_value());
  EXPECT_EQ(get_onboarding_state(*state_).value(), (OnboardingStateDto{false, std::nullopt}));
  EXPECT_FALSE(profile_onboarded(*state_->db, "p").value());
  // Resetting sends no event. first_agent is true in both events because no other profile has
  // completed.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, json::Json>>{
                          {"onboarding_step_reached", {{"step", "later"}, {"first_agent", true}}},
                          {"onboarding_completed", {{"first_agent", true}}}}));
}

TEST_F(OnboardingTest, FirstAgentIsFalseOnlyWhenAnotherProfileCompleted) {
  start("p");
  // Another profile with only a step row does not count.
  ASSERT_TRUE(set_app_state_value(*state_->db, "profile.q.onboarding.step", "agent").has_value());
  ASSERT_TRUE(complete_onboarding(*state_).has_value());
  // An empty completed_at still counts as completed.
  ASSERT_TRUE(
      set_app_state_value(*state_->db, "profile.q.onboarding.completed_at", "").has_value());
  ASSERT_TRUE(set_onboarding_step(*state_, "mcp").has_value());
  ASSERT_TRUE(complete_onboarding(*state_).has_value());
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, json::Json>>{
                          {"onboarding_completed", {{"first_agent", true}}},
                          {"onboarding_step_reached", {{"step", "mcp"}, {"first_agent", false}}},
                          {"onboarding_completed", {{"first_agent", false}}}}));
}

TEST_F(OnboardingTest, WithoutAnAgentNothingIsStoredAndCompletingFails) {
  // No profiles are loaded and none is active.
  start(std::nullopt, {});
  EXPECT_EQ(get_onboarding_state(*state_).value(), (OnboardingStateDto{false, std::nullopt}));
  // Setting a step without an agent succeeds but stores nothing, as the row count below shows.
  ASSERT_TRUE(set_onboarding_step(*state_, "welcome").has_value());
  for (auto* command : {&complete_onboarding, &reset_onboarding}) {
    auto result = (*command)(*state_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::not_found(std::string(kNoAgentYet)));
  }
  // No "profile." row exists, yet the step event below was still sent, with first_agent true.
  EXPECT_EQ(testing::sqlite3_query((dir_.path() / kAppDbFileName).string(),
                                   "SELECT count(*) FROM app_state WHERE key LIKE 'profile.%'"),
            "0\n");
  EXPECT_EQ(events(),
            (std::vector<std::pair<std::string, json::Json>>{
                {"onboarding_step_reached", {{"step", "welcome"}, {"first_agent", true}}}}));
}

class NotificationSettingsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // db_ is declared after dir_, so the folder exists before the database is opened in it.
  AppDb db_{open_app_db(dir_.path()).value()};
};

TEST_F(NotificationSettingsTest, AbsentRowsAreOnAndNothingIsCreatedByReading) {
  // Both switches read as on when no row exists, and reading does not create the rows.
  EXPECT_EQ(get_notification_settings(db_).value(), (NotificationSettingsDto{true, true}));
  EXPECT_EQ(
      testing::sqlite3_query((dir_.path() / kAppDbFileName).string(),
                             "SELECT count(*) FROM app_state WHERE key LIKE 'notifications.%'"),
      "0\n");
}

TEST_F(NotificationSettingsTest, SavedPairsReadBackAndOnlyExactlyOneIsOn) {
  ASSERT_TRUE(save_notification_settings(db_, {false, true}).has_value());
  // A saved pair is stored as "0" and "1", in the order turn finished, approval needed.
  EXPECT_EQ(get_app_state_value(db_, kTurnFinishedKey).value(), "0");
  EXPECT_EQ(get_app_state_value(db_, kApprovalNeededKey).value(), "1");
  EXPECT_EQ(get_notification_settings(db_).value(), (NotificationSettingsDto{false, true}));
  // Any stored value other than exactly "1" reads as off, including "true", the empty string and "
  // 1".
  for (const char* stored : {"true", "", " 1", "0"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(set_app_state_value(db_, kTurnFinishedKey, stored).has_value());
    EXPECT_EQ(get_notification_settings(db_).value(), (NotificationSettingsDto{false, true}));
  }
}

}  // namespace
}  // namespace velmoran::app
