// `velmoran init` run for real, in a private home folder: the file it writes
// is the one the engine starts from, and a first prompt goes out to the
// default provider with the key from the provider's variable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velmoran/base/json.h"
#include "velmoran/base/process.h"
#include "velmoran/client/engine_client.h"
#include "velmoran/config/default_config_template.h"
#include "velmoran/config/init_settings.h"
#include "velmoran/config/known_providers.h"
#include "velmoran/config/settings_file.h"
#include "velmoran/llm/provider_selection.h"

namespace velmoran {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::ScriptedResponse;
using testing::TempDir;

const fs::path kFixturesDir = VELMORAN_LLM_FIXTURES_DIR;
constexpr const char* kKeyVariable = "ANTHROPIC_API_KEY";
constexpr const char* kKey = "sk-ant-from-the-environment";
// Generous bound for "did not hang"; never a performance figure.
constexpr auto kPatience = seconds(60);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct VelmoranRun {
  std::optional<ExitStatus> exit;
  std::string out;
  std::string err;
};

// Runs the velmoran executable with `args` and `env` on top of ours, its
// standard input at its end, to its exit.
VelmoranRun run_velmoran(std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env) {
  SpawnOptions options;
  options.program = VELMORAN_EXECUTABLE;
  options.args = std::move(args);
  options.env = std::move(env);
  options.stderr_mode = StdioMode::Pipe;
  VelmoranRun run;
  auto child = spawn_process(std::move(options));
  EXPECT_TRUE(child.has_value()) << child.error().to_string();
  if (!child) return run;
  CapturedStream out;
  CapturedStream err;
  const auto deadline = deadline_after(kPatience);
  const auto captured = capture_output(*child, out, err, {}, CancellationToken(), deadline);
  EXPECT_TRUE(captured && *captured == WaitStatus::Ready);
  const auto exited = child->wait(CancellationToken(), deadline);
  if (exited && exited->has_value()) run.exit = exited->value();
  run.out = std::move(out.bytes);
  run.err = std::move(err.bytes);
  return run;
}

// `velmoran init` with `home` as the home folder; the settings file it wrote.
fs::path run_init(const fs::path& home) {
  const VelmoranRun run = run_velmoran({"init"}, {{"HOME", home.string()}});
  const fs::path path = home / config::kConfigDirName / config::kConfigFileName;
  EXPECT_EQ(run.exit, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.err, "Created settings file at " + path.string() + "\n");
  return path;
}

TEST(InitTest, WritesTheInitTextPrivatelyAndTheEngineStartsFromIt) {
  const TempDir home;
  const fs::path path = run_init(home.path());
  EXPECT_EQ(read_file(path), config::init_settings_text());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);

  const auto settings = config::read_engine_config_file(path);
  ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
  EXPECT_EQ(settings->default_provider, config::kDefaultConfigTemplateProvider);
  EXPECT_TRUE(settings->providers.contains(settings->default_provider));

  // The engine builds from the file and serves until its input ends; a
  // settings file naming a provider it does not define stops it at start with
  // kProviderNotFound instead.
  const VelmoranRun served =
      run_velmoran({}, {{"HOME", home.path().string()}, {kKeyVariable, kKey}});
  EXPECT_EQ(served.exit, ExitStatus::exited(0));
  EXPECT_EQ(served.err, "");
  EXPECT_EQ(served.out, "");
}

TEST(InitTest, SecondInitLeavesTheFileAsItIs) {
  const TempDir home;
  const fs::path path = run_init(home.path());
  std::ofstream(path, std::ios::app) << "# mine\n";
  const VelmoranRun again = run_velmoran({"init"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(again.exit, ExitStatus::exited(0));
  EXPECT_EQ(read_file(path), config::init_settings_text() + "# mine\n");
}

TEST(InitTest, FirstPromptReachesTheDefaultProviderWithTheKeyFromItsVariable) {
  const TempDir home;
  const fs::path path = run_init(home.path());
  const ScopedEnv key(kKeyVariable, kKey);
  auto engine = client::EngineClientBuilder().config_path(path).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();

  const config::KnownProvider& known =
      *config::find_known_provider(config::kDefaultConfigTemplateProvider);
  const llm::ResolvedProvider& settings = (*engine)->provider_settings();
  EXPECT_EQ(settings.name, known.name);
  EXPECT_EQ(settings.kind, config::ProviderKind::Anthropic);
  EXPECT_EQ(settings.api_base, known.api_base);
  EXPECT_EQ(settings.model, known.default_model);
  EXPECT_EQ(settings.api_key, kKey);
  EXPECT_EQ(settings.effort, known.effort);

  // The same provider, pointed at a loopback server playing the Messages API:
  // the public API is out of reach here, and a key is never sent over plain
  // HTTP by a configured table, so only the address is changed after the
  // settings were resolved.
  LoopbackServer server;
  server.push(ScriptedResponse::event_stream(read_file(kFixturesDir / "anthropic/text.sse"), 64));
  llm::ResolvedProvider on_loopback = settings;
  on_loopback.api_base = server.url("/v1");
  auto http = llm::shared_http_client(*(*engine)->http_clients(), on_loopback.timeout_secs);
  ASSERT_TRUE(http.has_value()) << http.error().to_string();
  const auto provider = llm::make_provider(on_loopback, std::move(http).value());
  const std::vector<llm::Message> prompt = {llm::Message::user_text("Hello")};
  const auto answer = provider->chat(prompt, {}, CancellationToken());
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  ASSERT_FALSE(answer->content.empty());

  ASSERT_EQ(server.requests().size(), 1u);
  const testing::ReceivedRequest request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.header_values("x-api-key"), std::vector<std::string>{kKey});
  const auto body = json::parse(request.body);
  ASSERT_TRUE(body.has_value()) << request.body;
  EXPECT_EQ(body->at("model"), known.default_model);
  EXPECT_EQ(body->at("output_config").at("effort"), "medium");
  EXPECT_EQ(body->at("messages").at(0).at("content").at(0).at("text"), "Hello");
}

}  // namespace
}  // namespace velmoran
