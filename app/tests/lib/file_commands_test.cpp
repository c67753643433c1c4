// The Files view and identity-file commands through the dispatcher with every
// registered body, on a real state and real folders.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "dispatch_call.h"
#include "lib/app_data.h"
#include "support/temp_dir.h"
#include "velmoran/app/commands/files.h"
#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

// Each test calls start itself, so it can choose the active profile. The state then holds one
// profile "p" inside a temporary root.
class FileCommandsTest : public ::testing::Test {
 protected:
  // std::nullopt leaves no profile active, which the error test relies on.
  void start(std::optional<std::string> active) {
    auto db = std::make_unique<AppDb>(open_app_db(root_.path()).value());
    auto analytics = init_analytics(*db, AnalyticsSettings{}).value();
    auto profile = new_profile_runtime(root_.path(), "p", nullptr, false);
    // The layout must exist before the tests write into the workspace folder recorded below.
    ASSERT_TRUE(ensure_profile_layout(*profile).has_value());
    workspace_ = profile->dir / kWorkspaceFolder;
    state_ = build_app_state(root_.path(), std::move(db), nullptr, std::move(analytics), {profile},
                             std::move(active), std::nullopt);
    register_commands(dispatcher_);
    dispatcher_.publish_state(state_);
  }

  std::string call(std::string command, std::string_view args) {
    const auto reply = testing_support::dispatch_call(dispatcher_, std::move(command), args);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  // Builds the exact reply text of an AppError, as the dispatcher writes it under "err".
  static std::string error(const AppError& app_error) {
    return json::Json{{"err", app_error_to_json(app_error)}}.dump();
  }

  testing::TempDir root_;
  std::filesystem::path workspace_;
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
};

TEST_F(FileCommandsTest, TheWorkspaceOfTheActiveAgentIsListedReadAndDeletedFrom) {
  start("p");
  std::ofstream(workspace_ / "note.txt") << "hello";
  // The workspace file appears in the listing under its relative path.
  const std::string listed = call("list_artifacts", "{}");
  EXPECT_NE(listed.find(R"("path":"note.txt")"), std::string::npos) << listed;
  // A null projectId and an empty dir answer the same listing as leaving both out.
  EXPECT_EQ(call("list_artifacts", R"({"projectId": null, "dir": ""})"), listed);
  EXPECT_EQ(call("read_artifact", R"({"path": "note.txt"})"),
            R"({"ok":{"kind":"text","text":"hello","base64":null,"mimeType":null,"size":5}})");
  EXPECT_EQ(call("delete_artifact", R"({"path": "note.txt"})"), R"({"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "note.txt"));
}

TEST_F(FileCommandsTest, AFolderThatCannotBeFoundIsAnErrorObject) {
  start(std::nullopt);
  // With no active profile there is no folder to list, so the reply is kNoAgentYet as not_found.
  EXPECT_EQ(call("list_artifacts", "{}"), error(AppError::not_found(std::string(kNoAgentYet))));
  // Unknown project and profile ids each answer not_found naming the id.
  EXPECT_EQ(call("read_artifact", R"({"projectId": "nope", "path": "a"})"),
            error(AppError::not_found(fill_placeholders(kProjectNotFound, {"nope"}))));
  EXPECT_EQ(call("read_system_prompt", R"({"profileId": "zzz"})"),
            error(AppError::not_found(fill_placeholders(kProfileNotFound, {"zzz"}))));
}

TEST_F(FileCommandsTest, TheSystemPromptOfANamedOrTheActiveAgentIsSavedAndReadBack) {
  start("p");
  // Without a profileId the prompt is saved for the active profile "p". It is then read back by
  // naming "p".
  EXPECT_EQ(call("save_system_prompt", R"({"content": "Be brief."})"), R"({"ok":null})");
  EXPECT_EQ(call("read_system_prompt", R"({"profileId": "p"})"), R"({"ok":"Be brief."})");
  const std::string path = call("get_system_prompt_path", "{}");
  EXPECT_NE(path.find("system.md"), std::string::npos) << path;
}

}  // namespace
}  // namespace velmoran::app
