/*
 * Tests that answer_rest_get turns a GET target on an engine client into a status and a JSON body.
 * SetUp writes a TOML config into a temporary root and builds the engine from it. The config has
 * two providers, one carrying a key and a key variable, and an MCP server with an env token whose
 * command path cannot exist. The tests check that the config and catalogue endpoints reflect the
 * engine's own state without echoing any of those values. They also check that a conversation
 * saved straight through the store is listed and loads under several id spellings, and that
 * malformed or unknown targets get fixed error bodies.
 */
#include "velmoran/serve/rest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "velmoran/base/json.h"
#include "velmoran/base/time.h"
#include "velmoran/base/uuid.h"
#include "velmoran/client/models_info.h"
#include "velmoran/store/conversation.h"

namespace velmoran::serve {
namespace {

using json::Json;
using testing::TempDir;

// Both values exist only in the config file, so finding either in a response body means the REST
// layer copied them out.
constexpr std::string_view kSecretKey = "sk-secret-never-served";
constexpr std::string_view kMcpHeaderSecret = "mcp-header-secret";

// The MCP command points inside the fresh temp root, where nothing exists, so that server fails to
// connect and reports an error the catalogue test reads back. Provider "other" sets no effort,
// which the config test expects to come back filled in.
std::string settings_text(const TempDir& root) {
  return R"(default_provider = "local"
max_iterations = 7

[providers.local]
api_base = "http://127.0.0.1:9/v1"
default_model = "m1"
models = ["m1", "m2"]
effort = "high"

[providers.other]
kind = "anthropic"
api_base = "https://127.0.0.1:9/v1"
default_model = "c1"
models = []
env_var = "OTHER_KEY_VARIABLE"
api_key = ")" +
         std::string(kSecretKey) + R"("

[mcp_servers.absent]
command = ")" +
         (root / "no-such-server").string() + R"("
[mcp_servers.absent.env]
TOKEN = ")" +
         std::string(kMcpHeaderSecret) + "\"\n";
}

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file must be written before build(), because the builder reads it from config_path.
    std::ofstream(root_ / "config.toml") << settings_text(root_);
    auto built = client::EngineClientBuilder()
                     .config_path(root_ / "config.toml")
                     .work_dir(root_.path())
                     .data_dir(root_ / "data")
                     .build();
    // An ASSERT in SetUp ends the test before its body runs, so engine_ is never dereferenced
    // while null.
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    engine_ = std::move(built).value();
  }

  // Status and parse failures are recorded without aborting. An unparsable body yields a null
  // Json, so later comparisons fail instead of reading an empty optional.
  Json get_json(std::string_view target, unsigned expected_status = 200) {
    const RestAnswer answer = answer_rest_get(*engine_, target);
    EXPECT_EQ(answer.status, expected_status) << target << ": " << answer.body;
    auto parsed = json::parse(answer.body);
    EXPECT_TRUE(parsed.has_value()) << answer.body;
    return parsed.has_value() ? parsed.value() : Json();
  }

  TempDir root_;
  std::shared_ptr<client::EngineClient> engine_;
};

TEST_F(RestTest, ConfigShowsWorkFolderAndProvidersButNoSecret) {
  const RestAnswer answer = answer_rest_get(*engine_, "/api/config");
  ASSERT_EQ(answer.status, 200u);
  // The raw text is searched rather than the parsed object, so a leak under any key name would
  // still be caught.
  EXPECT_EQ(answer.body.find(kSecretKey), std::string::npos);
  EXPECT_EQ(answer.body.find("OTHER_KEY_VARIABLE"), std::string::npos);
  EXPECT_EQ(answer.body.find(kMcpHeaderSecret), std::string::npos);
  const Json config = json::parse(answer.body).value();
  EXPECT_EQ(config["work_dir"], root_.path().string());
  EXPECT_EQ(config["default_provider"], "local");
  EXPECT_EQ(config["max_iterations"], 7);
  // Full equality on the local provider proves it exposes exactly these four keys and nothing like
  // api_key.
  EXPECT_EQ(config["providers"]["local"], (Json{{"api_base", "http://127.0.0.1:9/v1"},
                                                {"default_model", "m1"},
                                                {"models", {"m1", "m2"}},
                                                {"effort", "high"}}));
  EXPECT_EQ(config["providers"]["other"]["kind"], "anthropic");
  // "other" sets no effort in the config, so "default" here is supplied by the REST projection.
  EXPECT_EQ(config["providers"]["other"]["effort"], "default");
}

TEST_F(RestTest, CataloguesComeFromTheEngine) {
  // Only the .md file counts as a skill, and its name is the file stem without the extension.
  std::ofstream(engine_->paths().skills_dir / "review.md") << "Review.";
  std::ofstream(engine_->paths().skills_dir / "notes.txt") << "not a skill";
  EXPECT_EQ(get_json("/api/skills"), Json::array({"review"}));

  const Json models = get_json("/api/models");
  const client::ModelsInfo info = client::models_info(engine_->config());
  EXPECT_EQ(models["default_provider"], info.default_provider);
  EXPECT_EQ(models["providers"]["local"],
            (Json{{"default_model", "m1"}, {"models", {"m1", "m2"}}}));
  // Comparing sizes checks that every configured provider is listed, including one with an empty
  // models list.
  EXPECT_EQ(models["providers"].size(), info.providers.size());

  const Json mcp = get_json("/api/mcp-servers");
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0]["name"], "absent");
  EXPECT_EQ(mcp[0]["transport"], "stdio");
  EXPECT_EQ(mcp[0]["connected"], false);
  EXPECT_EQ(mcp[0]["tool_count"], 0);
  // The expected error text is taken from the engine's own status, so this does not depend on the
  // wording of the failure.
  EXPECT_EQ(mcp[0]["error"], engine_->mcp_statuses()[0].error.value());

  const Json tools = get_json("/api/tools");
  const auto definitions = engine_->tools()->definitions();
  ASSERT_EQ(tools.size(), definitions.size());
  // Tools are compared index by index, so the REST listing must keep the registry's order.
  for (std::size_t tool_idx = 0; tool_idx < definitions.size(); ++tool_idx) {
    EXPECT_EQ(tools[tool_idx]["function"]["name"], definitions[tool_idx].name);
    EXPECT_EQ(tools[tool_idx]["function"]["description"], definitions[tool_idx].description);
  }
}

TEST_F(RestTest, SessionsAndOneConversationInTheStoredForm) {
  // An empty history directory lists as an empty array rather than an error.
  EXPECT_EQ(get_json("/api/sessions"), Json::array());
  store::Conversation conversation;
  conversation.meta.id = Uuid::new_v4();
  conversation.meta.created_at = now_utc();
  conversation.meta.updated_at = conversation.meta.created_at;
  conversation.meta.model = "m1";
  conversation.meta.provider = "local";
  conversation.messages = {llm::Message::user_text("hello there")};
  // The conversation is saved directly to the history directory, so the REST calls below must read
  // it back from disk.
  ASSERT_TRUE(store::save_conversation(engine_->paths().history_dir, conversation).has_value());
  const std::string id = conversation.meta.id.to_string();

  const Json sessions = get_json("/api/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], id);
  EXPECT_EQ(sessions[0]["model"], "m1");
  // The title is taken from the first user message's text.
  EXPECT_EQ(sessions[0]["title"], "hello there");

  // The hyphenated, braced and simple spellings must all resolve to the same stored file, and the
  // reply always gives the hyphenated form in meta.id.
  for (const std::string& spelling : {id, "{" + id + "}", conversation.meta.id.to_simple()}) {
    SCOPED_TRACE(spelling);
    const Json whole = get_json("/api/sessions/" + spelling);
    EXPECT_EQ(whole["meta"]["id"], id);
    // Messages come back in the stored form: a role plus content as an array of typed parts.
    EXPECT_EQ(whole["messages"],
              Json::array({Json{{"role", "user"},
                                {"content", {{{"type", "text"}, {"text", "hello there"}}}}}}));
  }
}

TEST_F(RestTest, RefusesWhatIsNotAStoredSessionOrAPath) {
  struct Case {
    std::string target;
    unsigned status;
    std::string_view error;
  };
  // Traversal attempts, including percent-encoded ones, and an empty id all get 400 with the
  // invalid-id body. A well-formed unknown UUID gets 404 session-not-found. Unknown paths,
  // including bare "/api", get the generic 404.
  const std::vector<Case> cases = {
      {"/api/sessions/..", 400, kInvalidSessionId},
      {"/api/sessions/../../config.toml", 400, kInvalidSessionId},
      {"/api/sessions/%2e%2e%2fconfig.toml", 400, kInvalidSessionId},
      {"/api/sessions/", 400, kInvalidSessionId},
      {"/api/sessions/" + Uuid::new_v4().to_string(), 404, kSessionNotFound},
      {"/api/nothing", 404, kNotFound},
      {"/api", 404, kNotFound},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(get_json(row.target, row.status), (Json{{"error", std::string(row.error)}}));
  }
}

}  // namespace
}  // namespace velmoran::serve
