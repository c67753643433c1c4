/*
 * Checks AppState and ProfileRuntime on a real temporary folder. This covers how profiles are
 * keyed and replaced, the active profile id and what happens when its lock breaks, and the files
 * and modes ensure_profile_layout creates or leaves alone. It also covers the helpers that choose
 * the active profile, match connection ids to a profile, and look up or register profiles.
 * state_with builds each state on a real app database and default analytics in the test's folder.
 * Guarded fields are reached through read() and write(), whose results are dereferenced to reach
 * the value.
 */
#include "velmoran/app/state/app_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "support/temp_dir.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/config/default_config_template.h"

namespace velmoran::app {
namespace {

using testing::TempDir;

// Opens a real app database in dir with default analytics settings; the profiles and active id go
// straight through to build_app_state.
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
  // Taken before first is moved away, so it watches the runtime without keeping it alive.
  std::weak_ptr<ProfileRuntime> first_alive = first;

  // Three runtimes but two share id "p". The map keeps two entries, "p" maps to the later
  // replacement, and the weak pointer expiring shows nothing else kept the earlier runtime alive.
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
  // Returns a copy: rewriting the stored id afterwards leaves this result at "p".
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
    // The guard is destroyed while the exception unwinds. From then on, reads through
    // get_active_profile_id fail with kPoisonedLock instead of returning the id.
    auto guard = state->active_profile_id.write();
    throw std::runtime_error("failed while switching profiles");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_active_profile_id(*state).error(), AppError::other(std::string(kPoisonedLock)));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  // Keeps the setuid, setgid and sticky bits as well as the permission bits, so a stray one fails
  // the checks. A failed stat gives 0, so a missing path fails the checks instead of crashing.
  return status.st_mode & 07777;
}

TEST(ProfileRuntimeTest, LayoutMakesAPrivateFolderWithSettingsAndIdentity) {
  TempDir dir;
  auto runtime = new_profile_runtime(dir.path(), "p", nullptr, false);
  // A new runtime uses the first built-in template.
  EXPECT_EQ(runtime->profile_template, &kBuiltInTemplates.front());
  // The layout creates profiles/p and its workspace as 0700 folders, config.toml as a 0600 file
  // holding the default settings template, and system.md holding the identity text.
  ASSERT_TRUE(ensure_profile_layout(*runtime).has_value());
  const std::filesystem::path folder = dir.path() / "profiles/p";
  EXPECT_EQ(mode_of(dir.path() / "profiles"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "workspace"), 0700u);
  EXPECT_EQ(mode_of(folder / "config.toml"), 0600u);
  EXPECT_EQ(read_text(folder / "config.toml"), config::kDefaultConfigTemplate);
  EXPECT_EQ(read_text(folder / "system.md"),
            "You are Velmoran, a general purpose, multiprovider LLM agent.");
  // These entries are not created by the layout step.
  for (const char* later : {"history", "skills", "agents", "memory.db"})
    EXPECT_FALSE(std::filesystem::exists(folder / later)) << later;
}

// Each case puts something in the profile folder before the layout runs. The layout must still
// succeed, leave that thing exactly as it was, and still create workspace.
TEST(ProfileRuntimeTest, LayoutLeavesWhatExistsAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    std::function<void(const std::filesystem::path&)> check;
  };
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the layout runs.
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::vector<Case> cases = {
      {"a settings file that does not parse, with its own mode",
       [&](const std::filesystem::path& folder) {
         write(folder / "config.toml", "= = not toml");
         std::filesystem::permissions(folder / "config.toml", std::filesystem::perms(0644));
       },
       [&](const std::filesystem::path& folder) {
         EXPECT_EQ(read_text(folder / "config.toml"), "= = not toml");
         EXPECT_EQ(mode_of(folder / "config.toml"), 0644u);
       }},
      {"an empty identity file",
       [&](const std::filesystem::path& folder) { write(folder / "system.md", ""); },
       [&](const std::filesystem::path& folder) {
         EXPECT_EQ(read_text(folder / "system.md"), "");
       }},
      {"a folder named config.toml",
       [&](const std::filesystem::path& folder) {
         std::filesystem::create_directories(folder / "config.toml");
       },
       [&](const std::filesystem::path& folder) {
         EXPECT_TRUE(std::filesystem::is_directory(folder / "config.toml"));
       }},
      {"a profile folder with its own mode",
       [&](const std::filesystem::path& folder) {
         std::filesystem::create_directories(folder);
         std::filesystem::permissions(folder, std::filesystem::perms(0755));
       },
       [&](const std::filesystem::path& folder) { EXPECT_EQ(mode_of(folder), 0755u); }},
  };
  for (const Case& entry : cases) {
    // A new folder per case, so one case's leftovers cannot affect the next.
    TempDir dir;
    auto runtime = new_profile_runtime(dir.path(), "p", nullptr, false);
    entry.prepare(runtime->dir);
    ASSERT_TRUE(ensure_profile_layout(*runtime).has_value()) << entry.what;
    entry.check(runtime->dir);
    EXPECT_TRUE(std::filesystem::is_directory(runtime->dir / "workspace")) << entry.what;
  }
}

TEST(ProfileRuntimeTest, ASettingsLinkIsNeverWrittenThrough) {
  TempDir dir;
  auto runtime = new_profile_runtime(dir.path(), "p", nullptr, false);
  std::filesystem::create_directories(runtime->dir);
  // A dangling link counts as absent, and is refused rather than followed.
  std::filesystem::create_symlink(dir.path() / "elsewhere.toml", runtime->dir / "config.toml");
  // The layout step fails instead of creating the link's target.
  EXPECT_FALSE(ensure_profile_layout(*runtime).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.toml"));
}

TEST(ProfileRuntimeTest, TheActiveProfileIsTheStoredOneOrTheOldest) {
  struct Row {
    std::string id;
  };
  // The rows are in age order, oldest first, which is why the fallback is always "old".
  const std::vector<Row> rows = {{"old"}, {"mid"}, {"new"}};
  // A stored id present among the rows wins. A stored id not among them, or no stored id, falls
  // back to the first row. With no rows, the result is nullopt even when an id is stored.
  EXPECT_EQ(choose_active_profile(std::optional<std::string>("mid"), rows), "mid");
  EXPECT_EQ(choose_active_profile(std::optional<std::string>("gone"), rows), "old");
  EXPECT_EQ(choose_active_profile(std::optional<std::string>(), rows), "old");
  EXPECT_EQ(choose_active_profile(std::optional<std::string>("mid"), std::vector<Row>()),
            std::nullopt);
}

TEST(ProfileRuntimeTest, ConnectionsOfAProfileAreItsOwnIdsOnly) {
  // An id belongs to profile a if it is "local:a" exactly or "local:a/" followed by more.
  // "local:ab" shares the prefix but not the boundary, so it does not match, and neither does
  // another scheme or an empty profile part.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"local:a", true},      {"local:a/p1", true}, {"local:ab", false},
      {"local:ab/p1", false}, {"remote:a", false},  {"local:", false}};
  for (const auto& [id, expected] : cases)
    EXPECT_EQ(is_profile_connection_id(id, "a"), expected) << id;
}

TEST(ProfileRuntimeTest, LookupsNameTheMissingProfile) {
  TempDir dir;
  auto state = state_with(dir, {new_profile_runtime(dir.path(), "p", nullptr, false)}, "p");
  EXPECT_EQ(lookup_profile(*state, "p").value()->id, "p");
  // The not-found error names the id that was asked for.
  EXPECT_EQ(lookup_profile(*state, "q").error(),
            AppError::not_found("agent profile 'q' not found"));
  ASSERT_TRUE(
      register_profile(*state, new_profile_runtime(dir.path(), "q", nullptr, true)).has_value());
  EXPECT_TRUE(lookup_profile(*state, "q").value()->shares_memory());
  EXPECT_EQ(all_profiles(*state).value().size(), 2u);
}

}  // namespace
}  // namespace velmoran::app
