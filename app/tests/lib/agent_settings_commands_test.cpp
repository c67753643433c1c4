// The skill, sub-agent, MCP server and agent restart commands through the
// dispatcher with every registered body, on a real state and real folders:
// every refusal the page can meet, and what the commands leave on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dispatch_call.h"
#include "lib/app_data.h"
#include "support/temp_dir.h"
#include "velmoran/app/commands/agent_files.h"
#include "velmoran/app/commands/mcp_servers.h"
#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

// Reads the whole file in binary so \r\n is kept byte for byte; a missing file gives an empty
// string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AgentSettingsCommandsTest : public ::testing::Test {
 protected:
  // Builds a fresh app state in the temp root with one profile p whose folders are laid out,
  // registers every command and publishes the state; active names the active profile or leaves
  // none, and each test calls this before call.
  void start(std::optional<std::string> active) {
    auto db = std::make_unique<AppDb>(open_app_db(root_.path()).value());
    auto analytics = init_analytics(*db, AnalyticsSettings{}).value();
    auto profile = new_profile_runtime(root_.path(), "p", nullptr, false);
    ASSERT_TRUE(ensure_profile_layout(*profile).has_value());
    profile_dir_ = profile->dir;
    state_ = build_app_state(root_.path(), std::move(db), nullptr, std::move(analytics), {profile},
                             std::move(active), std::nullopt);
    register_commands(dispatcher_);
    dispatcher_.publish_state(state_);
  }

  // A missing reply fails the expectation and yields "", so the caller's comparison fails as well
  // instead of crashing.
  std::string call(std::string command, std::string_view args) {
    const auto reply = testing_support::dispatch_call(dispatcher_, std::move(command), args);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  // The exact text of a refused reply, {"err": ...}, so it can be compared with call's reply as
  // strings.
  static std::string error(const AppError& app_error) {
    return json::Json{{"err", app_error_to_json(app_error)}}.dump();
  }

  // Every file under the profile's skills and agents folders.
  std::vector<std::filesystem::path> agent_files() const {
    std::vector<std::filesystem::path> found;
    // The error_code overload makes a missing folder yield no entries instead of throwing.
    for (const auto folder : {kSkillsFolder, kAgentsFolder}) {
      std::error_code ignored;
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(profile_dir_ / folder, ignored))
        found.push_back(entry.path());
    }
    return found;
  }

  // Members are destroyed in reverse order, so the dispatcher and state go before the temp folder
  // they point into.
  testing::TempDir root_;
  std::filesystem::path profile_dir_;
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
};

// The reply of a command that succeeds with nothing to return.
constexpr std::string_view kOk = R"({"ok":null})";

TEST_F(AgentSettingsCommandsTest, EveryRefusalOfTheSettingsCommandsIsItsErrorObject) {
  // Saving fs first gives the name-taken cases something to collide with, and the snapshot below
  // lets the test prove that no refusal rewrote the settings file.
  start("p");
  ASSERT_EQ(call("save_mcp_server", R"({"name": "fs", "input": {"command": "npx"}})"), kOk);
  const std::string settings_before = read_text(config_file_path(profile_dir_));
  // The refusal a command gives when the named file does not exist: NotFound with the system's
  // message.
  const AppError missing_file = app_error_from_io(IoError::from_errno(ENOENT));

  struct Case {
    std::string_view label;
    std::string command;
    std::string args;
    AppError expected;
  };
  // Covers unknown profiles, missing files, the MCP name rule, the one-of command-or-URL rule,
  // names taken after trimming, case-sensitive lookup, and checks that a refused server is
  // rejected before its profile is looked up.
  std::vector<Case> cases = {
      {"unknown profile", "list_subagents", R"({"profileId": "zzz"})",
       AppError::not_found(fill_placeholders(kProfileNotFound, {"zzz"}))},
      {"unknown profile to restart", "restart_agent", R"({"profileId": "zzz"})",
       AppError::not_found(fill_placeholders(kProfileNotFound, {"zzz"}))},
      {"unknown profile to start", "start_agent", R"({"profileId": "zzz"})",
       AppError::not_found(fill_placeholders(kProfileNotFound, {"zzz"}))},
      {"skill never saved", "get_skill_content", R"({"name": "never"})", missing_file},
      {"skill to delete missing", "delete_skill", R"({"name": "never"})", missing_file},
      {"sub-agent to delete missing", "delete_subagent", R"({"name": "never"})", missing_file},
      {"server name with a space", "save_mcp_server",
       R"({"name": "my server", "input": {"command": "npx"}})",
       AppError::invalid(std::string(kMcpServerNameRule))},
      {"server name with a dot", "save_mcp_server",
       R"({"name": "fs.local", "input": {"command": "npx"}})",
       AppError::invalid(std::string(kMcpServerNameRule))},
      {"server name in Cyrillic", "save_mcp_server",
       R"({"name": "сервер", "input": {"command": "npx"}})",
       AppError::invalid(std::string(kMcpServerNameRule))},
      {"blank server name", "save_mcp_server", R"({"name": "  ", "input": {"command": "npx"}})",
       AppError::invalid(std::string(kMcpServerNameRule))},
      {"name checked before the command", "save_mcp_server", R"({"name": "", "input": {}})",
       AppError::invalid(std::string(kMcpServerNameRule))},
      {"command of spaces only", "save_mcp_server",
       R"({"name": "x", "input": {"command": "   ", "url": null}})",
       AppError::invalid(std::string(kMcpCommandOrUrl))},
      {"command and URL", "save_mcp_server",
       R"({"name": "x", "input": {"command": "npx", "url": "http://127.0.0.1:1/mcp"}})",
       AppError::invalid(std::string(kMcpCommandOrUrl))},
      {"name taken", "save_mcp_server",
       R"({"name": "fs", "originalName": null, "input": {"command": "node"}})",
       AppError::invalid(fill_placeholders(kMcpServerExists, {"fs"}))},
      {"rename onto a taken name", "save_mcp_server",
       R"({"name": " fs ", "originalName": "other", "input": {"command": "node"}})",
       AppError::invalid(fill_placeholders(kMcpServerExists, {"fs"}))},
      {"server names are case-sensitive", "get_mcp_server", R"({"name": "FS"})",
       AppError::not_found(fill_placeholders(kMcpServerNotFound, {"FS"}))},
      // A refused server is refused before the profile is looked up.
      {"refused before the profile", "save_mcp_server",
       R"({"profileId": "zzz", "name": "x", "input": {}})",
       AppError::invalid(std::string(kMcpCommandOrUrl))},
  };
  // Names are JSON-escaped as typed; the last one carries an escaped NUL character.
  const std::vector<std::string> bad_names = {"",    ".",    "..",  "/x",    "a/b",
                                              "./a", "a..b", "x..", "../up", "a\\u0000b"};
  for (const std::string& name : bad_names) {
    // The name as the agent settings view typed it, decoded.
    const std::string decoded = json::parse("\"" + name + "\"").value().get<std::string>();
    const AppError refused = AppError::invalid(fill_placeholders(kInvalidMarkdownName, {decoded}));
    // The name is pasted in unescaped, so its JSON escapes reach the dispatcher as written.
    const std::string named = R"({"name": ")" + name + R"("})";
    const std::string with_content = R"({"name": ")" + name + R"(", "content": "x"})";
    // Each bad name gives six cases: four commands that take only a name and two saves that also
    // take content.
    for (const char* command :
         {"get_skill_content", "delete_skill", "get_subagent_content", "delete_subagent"})
      cases.push_back({"bad name", command, named, refused});
    for (const char* command : {"save_skill_content", "save_subagent_content"})
      cases.push_back({"bad name", command, with_content, refused});
  }

  // After every refusal, no skill or sub-agent file may exist and the settings file must be
  // byte-identical to the snapshot.
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.label) + ": " + row.command + " " + row.args);
    EXPECT_EQ(call(row.command, row.args), error(row.expected));
  }
  EXPECT_EQ(agent_files(), std::vector<std::filesystem::path>());
  EXPECT_EQ(read_text(config_file_path(profile_dir_)), settings_before);
}

TEST_F(AgentSettingsCommandsTest, WithoutAnActiveAgentTheProfileScopedCommandsSaySo) {
  // No active profile, so commands that fall back to the active one must answer kNoAgentYet.
  start(std::nullopt);
  const std::string no_agent = error(AppError::not_found(std::string(kNoAgentYet)));
  EXPECT_EQ(call("list_subagents", "{}"), no_agent);
  EXPECT_EQ(call("save_skill_content", R"({"name": "a", "content": "x"})"), no_agent);
  // An explicit null profileId behaves like an omitted one.
  EXPECT_EQ(call("get_mcp_server", R"({"profileId": null, "name": "a"})"), no_agent);
  EXPECT_EQ(call("restart_agent", "{}"), no_agent);
  // With nothing active, nothing is restarted and nothing fails.
  EXPECT_EQ(call("restart_all_agents", "{}"), kOk);
  EXPECT_EQ(agent_files(), std::vector<std::filesystem::path>());
}

TEST_F(AgentSettingsCommandsTest, SkillsSubagentsAndServersRoundTripThroughTheCommands) {
  start("p");
  // A skill name may contain a space, unlike an MCP server name, and the content is stored
  // exactly, \r\n included.
  EXPECT_EQ(call("save_skill_content", R"({"name": "my skill", "content": "Be terse.\r\n"})"), kOk);
  EXPECT_EQ(read_text(profile_dir_ / "skills" / "my skill.md"), "Be terse.\r\n");
  EXPECT_EQ(call("get_skill_content", R"({"profileId": "p", "name": "my skill"})"),
            R"({"ok":"Be terse.\r\n"})");
  // The description comes from the front matter between the +++ lines; the fields it leaves out
  // are listed as null.
  EXPECT_EQ(call("save_subagent_content",
                 R"({"name": "reviewer", "content": "+++\ndescription = \"Reviews\"\n+++\nBody"})"),
            kOk);
  EXPECT_EQ(call("list_subagents", "{}"),
            R"({"ok":[{"name":"reviewer","description":"Reviews","model":null,"provider":null,)"
            R"("tools":null,"maxIterations":null}]})");
  EXPECT_EQ(call("delete_subagent", R"({"name": "reviewer"})"), kOk);
  EXPECT_EQ(call("list_subagents", "{}"), R"({"ok":[]})");
  // No default skill: the file goes and nothing else happens.
  EXPECT_EQ(call("delete_skill", R"({"name": "my skill"})"), kOk);
  EXPECT_FALSE(std::filesystem::exists(profile_dir_ / "skills" / "my skill.md"));

  // The server name, URL and header name are trimmed while the header value keeps its spaces; the
  // env given with a URL comes back empty and the timeout is kept.
  EXPECT_EQ(call("save_mcp_server",
                 R"({"name": " fs ", "input": {"url": " http://127.0.0.1:9/mcp ",)"
                 R"( "headers": {" X-Key ": " v "}, "env": {"A": "b"}, "toolTimeoutSecs": 600}})"),
            kOk);
  EXPECT_EQ(call("get_mcp_server", R"({"name": "fs"})"),
            R"({"ok":{"name":"fs","command":null,"args":[],"env":{},)"
            R"("url":"http://127.0.0.1:9/mcp","headers":{"X-Key":" v "},"toolTimeoutSecs":600}})");
  EXPECT_EQ(call("delete_mcp_server", R"({"name": "fs"})"), kOk);
  EXPECT_EQ(call("get_mcp_server", R"({"name": "fs"})"),
            error(AppError::not_found(fill_placeholders(kMcpServerNotFound, {"fs"}))));
  // Deleting what is not there still succeeds.
  EXPECT_EQ(call("delete_mcp_server", R"({"name": "fs"})"), kOk);
}

}  // namespace
}  // namespace velmoran::app
