// The project commands on a real app database and real folders.
#include "velmoran/app/commands/projects.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "commands/profile_state_fixture.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::read_text;
using testing::write_file;

// Every test starts with profiles Alpha and Beta, Alpha selected, and an empty work_ folder.
class ProjectsTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  void SetUp() override {
    start();
    create("Alpha");
    create("Beta");
    ASSERT_TRUE(set_active_profile(*state_, "alpha").has_value());
    std::filesystem::create_directories(work_);
  }

  // Adds a project and records a non-fatal failure when that is refused, returning an empty
  // ProjectDto so the test can go on; with no name the command picks one itself.
  ProjectDto add(std::string_view profile, const std::filesystem::path& path,
                 std::optional<std::string> name = std::nullopt) {
    auto added = add_project(*state_, profile, name, path.string());
    EXPECT_TRUE(added.has_value()) << added.error().debug_string();
    return added.has_value() ? added.value() : ProjectDto{};
  }

  // Built from the canonical root, so paths compared with what the commands store match even when
  // the temporary root is reached through a link.
  std::filesystem::path work_ = std::filesystem::canonical(root_.path()) / "work";
};

TEST_F(ProjectsTest, EveryRefusalHasItsFixedText) {
  const std::filesystem::path file = work_ / "plain.txt";
  write_file(file, "x");
  // Alpha already holds work_ as "Existing", so the link case below meets the duplicate refusal.
  const ProjectDto existing = add("alpha", work_, "Existing");
  std::filesystem::create_directory_symlink(work_, root_.path() / "link");
  // A path that never exists, for the missing-folder case.
  const std::string missing = (root_.path() / "nowhere").string();
  struct Case {
    const char* what;
    std::function<AppResult<ProjectDto>()> call;
    AppError expected;
  };
  // Each case is refused; the checks look at kind and message, and the table ends with a count
  // showing none of them added a project.
  const std::vector<Case> cases = {
      {"blank path", [&] { return add_project(*state_, "alpha", {}, " \t "); },
       AppError::invalid(std::string(kChooseProjectFolder))},
      {"missing folder", [&] { return add_project(*state_, "alpha", {}, "  " + missing + " "); },
       AppError::not_found(fill_placeholders(kCantOpenFolder,
                                             {missing, "No such file or directory (os error 2)"}))},
      {"a file", [&] { return add_project(*state_, "alpha", {}, file.string()); },
       AppError::invalid(fill_placeholders(kNotAFolder, {file.string()}))},
      {"the root", [&] { return add_project(*state_, "alpha", {}, "/"); },
       AppError::invalid(std::string(kWholeDisk))},
      {"the data folder", [&] { return add_project(*state_, "alpha", {}, data_dir().string()); },
       AppError::invalid(fill_placeholders(kOverlapsDataFolder,
                                           {std::filesystem::canonical(data_dir()).string()}))},
      {"inside the data folder",
       [&] { return add_project(*state_, "alpha", {}, (data_dir() / "profiles").string()); },
       AppError::invalid(fill_placeholders(
           kOverlapsDataFolder, {std::filesystem::canonical(data_dir() / "profiles").string()}))},
      {"around the data folder",
       [&] { return add_project(*state_, "alpha", {}, root_.path().string()); },
       AppError::invalid(fill_placeholders(kOverlapsDataFolder,
                                           {std::filesystem::canonical(root_.path()).string()}))},
      {"the same folder through a link",
       [&] { return add_project(*state_, "alpha", {}, (root_.path() / "link").string()); },
       AppError::invalid(fill_placeholders(kAlreadyProject, {work_.string(), "Existing"}))},
      {"unknown agent", [&] { return add_project(*state_, "nobody", {}, "/"); },
       AppError::not_found(fill_placeholders(kProfileNotFound, {"nobody"}))},
      {"blank name", [&] { return rename_project(*state_, "no-such-id", "  "); },
       AppError::invalid(std::string(kProjectNeedsName))},
      {"rename unknown", [&] { return rename_project(*state_, "no-such-id", "N"); },
       AppError::not_found(fill_placeholders(kProjectNotFound, {"no-such-id"}))},
      {"shell of unknown", [&] { return set_project_allow_shell(*state_, "no-such-id", true); },
       AppError::not_found(fill_placeholders(kProjectNotFound, {"no-such-id"}))},
      {"relocate unknown", [&] { return relocate_project(*state_, "no-such-id", "/"); },
       AppError::not_found(fill_placeholders(kProjectNotFound, {"no-such-id"}))},
      {"relocate to the root", [&] { return relocate_project(*state_, existing.id, "/"); },
       AppError::invalid(std::string(kWholeDisk))},
      {"remove unknown",
       [&]() -> AppResult<ProjectDto> {
         // VELMORAN_TRY hands back the remove's error; the empty ProjectDto only fits the call to
         // the case signature.
         VELMORAN_TRY(remove_project(*state_, "no-such-id"));
         return ProjectDto{};
       },
       AppError::not_found(fill_placeholders(kProjectNotFound, {"no-such-id"}))},
      {"open unknown",
       [&]() -> AppResult<ProjectDto> {
         VELMORAN_TRY(open_project(*state_, "no-such-id"));
         return ProjectDto{};
       },
       AppError::not_found(fill_placeholders(kProjectNotFound, {"no-such-id"}))},
  };
  for (const Case& entry : cases) {
    auto result = entry.call();
    ASSERT_FALSE(result.has_value()) << entry.what;
    EXPECT_EQ(result.error(), entry.expected) << entry.what;
  }
  // Only the project added above exists.
  EXPECT_EQ(list_projects(*state_, "alpha").value().size(), 1u);
}

TEST_F(ProjectsTest, AddingStoresTheCanonicalFolderAndTrimmedName) {
  std::filesystem::create_directory_symlink(work_, root_.path() / "link");
  // Spaces around both the path and the name are trimmed, and the link is stored as the folder it
  // resolves to.
  const ProjectDto named_one =
      add("alpha", "  " + (root_.path() / "link").string() + "  ", "  Site ");
  EXPECT_EQ(named_one.path, work_.string());
  EXPECT_EQ(named_one.name, "Site");
  EXPECT_EQ(named_one.profile_id, "alpha");
  // The connection id joins the profile and project ids: "local:alpha/<project id>".
  EXPECT_EQ(named_one.connection_id, "local:alpha/" + named_one.id);
  // The id has the 36-character UUID layout with version digit 4 at index 14.
  EXPECT_EQ(named_one.id.size(), 36u);
  EXPECT_EQ(named_one.id[14], '4');
  // A new project is closed, never opened, and has no shell setting.
  EXPECT_FALSE(named_one.is_open);
  EXPECT_EQ(named_one.last_opened_at, std::nullopt);
  EXPECT_EQ(named_one.allow_shell, std::nullopt);
  // Another agent may hold the same folder; a blank name is the folder's.
  const ProjectDto other = add("beta", work_, "   ");
  EXPECT_EQ(other.name, "work");
  // also_used_by lists every other agent holding the same folder, by id and display name.
  EXPECT_EQ(other.also_used_by, (std::vector<OtherAgentDto>{{"alpha", "Alpha"}}));
  // With no profile given, the selected profile's projects are listed: Alpha's one project, which
  // shows Beta as its other user.
  const auto listed = list_projects(*state_, std::nullopt).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].also_used_by, (std::vector<OtherAgentDto>{{"beta", "Beta"}}));
}

TEST_F(ProjectsTest, ListingFlagsTheHomeAndMissingFolders) {
  const std::filesystem::path home = work_ / "home";
  const std::filesystem::path gone = work_ / "gone";
  std::filesystem::create_directories(home / "sub");
  std::filesystem::create_directories(gone);
  const char* saved_home = std::getenv("HOME");
  const std::string saved = saved_home ? saved_home : "";
  ::setenv("HOME", (home.string() + "/").c_str(), 1);
  const ProjectDto home_project = add("alpha", home);
  const ProjectDto sub_project = add("alpha", home / "sub");
  const ProjectDto gone_project = add("alpha", gone);
  // The folder turns into a file, so folder_missing is set for any path that is not a directory,
  // not only for a path that is gone.
  std::filesystem::remove(gone);
  write_file(gone, "now a file");
  const auto listed = list_projects(*state_, "alpha").value();
  // HOME is put back only if it was set before.
  if (saved_home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(listed.size(), 3u);
  // Never opened: newest first.
  EXPECT_EQ(listed[0].id, gone_project.id);
  EXPECT_TRUE(listed[0].folder_missing);
  EXPECT_EQ(listed[1].id, sub_project.id);
  // A folder inside home does not count as the home folder.
  EXPECT_FALSE(listed[1].is_home_dir);
  EXPECT_EQ(listed[2].id, home_project.id);
  EXPECT_TRUE(listed[2].is_home_dir);
  EXPECT_FALSE(listed[2].folder_missing);
  // An unknown profile gives an empty list rather than an error.
  EXPECT_TRUE(list_projects(*state_, "nobody").value().empty());
}

TEST_F(ProjectsTest, ShellSettingRenameAndRelocate) {
  const ProjectDto project = add("alpha", work_);
  auto on = set_project_allow_shell(*state_, project.id, true);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->allow_shell, true);
  // nullopt clears the shell setting back to unset, not to false.
  auto cleared = set_project_allow_shell(*state_, project.id, std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->allow_shell, std::nullopt);
  EXPECT_EQ(rename_project(*state_, project.id, " Renamed ").value().name, "Renamed");
  // Its own folder passes; another project's folder of the agent does not.
  EXPECT_EQ(relocate_project(*state_, project.id, work_.string()).value().path, work_.string());
  const std::filesystem::path elsewhere = root_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const ProjectDto second = add("alpha", elsewhere, "Second");
  // Another project of the same agent blocks the folder, and the message names that project.
  EXPECT_EQ(relocate_project(*state_, project.id, elsewhere.string()).error(),
            AppError::invalid(fill_placeholders(
                kAlreadyProject, {std::filesystem::canonical(elsewhere).string(), "Second"})));
  // Removing a project leaves its folder on disk.
  ASSERT_TRUE(remove_project(*state_, second.id).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
  // Once the other project is gone, the same folder is accepted, stored by its canonical path.
  EXPECT_EQ(relocate_project(*state_, project.id, elsewhere.string()).value().path,
            std::filesystem::canonical(elsewhere).string());
}

TEST_F(ProjectsTest, OpeningAMissingFolderOrAnUnloadedAgentStartsNothing) {
  const std::filesystem::path gone = work_ / "gone";
  std::filesystem::create_directories(gone);
  const ProjectDto project = add("alpha", gone, "Gone");
  // The folder is removed after the project was added, so only opening can find it missing.
  std::filesystem::remove(gone);
  // Opening refuses with the project's name and path, and last_opened_at stays unset afterwards.
  EXPECT_EQ(open_project(*state_, project.id).error(),
            AppError::not_found(fill_placeholders(kProjectFolderMissing, {"Gone", gone.string()})));
  EXPECT_EQ(project_dto(*state_, project.id).value().last_opened_at, std::nullopt);
  {
    auto guard = lock_app_db(*state_->db).value();
    // An orphan project row whose profile does not exist, planted under the lock in its own scope
    // so the lock is released before open_project runs.
    ASSERT_TRUE(guard
                    ->execute_script("INSERT INTO projects (id, profile_id, name, path) VALUES "
                                     "('orphan', 'ghost', 'O', '/tmp');")
                    .has_value());
  }
  // Opening it reports the missing profile by its id.
  EXPECT_EQ(open_project(*state_, "orphan").error(),
            AppError::not_found(fill_placeholders(kProfileNotFound, {"ghost"})));
  // Neither refused open left a connection running.
  EXPECT_TRUE(state_->connections.read().value()->empty());
}

}  // namespace
}  // namespace velmoran::app
