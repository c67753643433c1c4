#include "velmoran/app/state/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace velmoran::app {
namespace {

using testing::TempDir;

std::shared_ptr<AppState> state_with(const TempDir& dir,
                                     std::vector<std::shared_ptr<ProfileRuntime>> profiles,
                                     std::optional<std::string> active) {
  auto db = std::make_unique<AppDb>(open_app_db(dir.path()).value());
  auto analytics = init_analytics(*db, AnalyticsSettings{}).value();
  return build_app_state(dir.path(), std::move(db), nullptr, std::move(analytics),
                         std::move(profiles), std::move(active), std::nullopt);
}

TEST(AppStateTest, ProfileMapIsKeyedByIdAndALaterDuplicateReplacesTheEarlier) {
  TempDir dir;
  auto first = new_profile_runtime(dir.path(), "p", nullptr, false);
  auto other = new_profile_runtime(dir.path(), "q", nullptr, false);
  auto replacement = new_profile_runtime(dir.path(), "p", nullptr, true);
  std::weak_ptr<ProfileRuntime> first_alive = first;

  auto state = state_with(dir, {std::move(first), other, replacement}, "p");
  auto profiles = state->profiles.read();
  ASSERT_TRUE(profiles.has_value());
  EXPECT_EQ((*profiles)->size(), 2U);
  EXPECT_EQ((*profiles)->at("p"), replacement);
  EXPECT_EQ((*profiles)->at("q"), other);
  // The replaced runtime was released.
  EXPECT_TRUE(first_alive.expired());
  EXPECT_TRUE((*state->connections.read())->empty());
}

TEST(AppStateTest, ActiveProfileIdIsAnOwnedCopy) {
  TempDir dir;
  auto state = state_with(dir, {}, "p");
  auto id = get_active_profile_id(*state);
  ASSERT_TRUE(id.has_value());
  **state->active_profile_id.write() = "changed";
  EXPECT_EQ(*id, "p");
  EXPECT_EQ(get_active_profile_id(*state).value(), "changed");
}

TEST(AppStateTest, BrokenActiveProfileLockAnswersPoisoned) {
  TempDir dir;
  auto state = state_with(dir, {}, "p");
  try {
    auto guard = state->active_profile_id.write();
    throw std::runtime_error("failed while switching profiles");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_active_profile_id(*state).error(), AppError::other(std::string(kPoisonedLock)));
}

TEST(ProfileRuntimeTest, LayoutMakesTheWorkspaceFolder) {
  TempDir dir;
  auto runtime = new_profile_runtime(dir.path(), "p", nullptr, false);
  ASSERT_TRUE(ensure_profile_layout(*runtime).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "profiles/p/workspace"));
  // Again on an existing layout: nothing to do.
  EXPECT_TRUE(ensure_profile_layout(*runtime).has_value());
}

}  // namespace
}  // namespace velmoran::app
