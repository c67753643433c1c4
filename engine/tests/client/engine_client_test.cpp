/*
 * Tests of EngineClientBuilder in its two modes: quick start, where provider name, key and base
 * come from builder calls alone, and settings mode, where a TOML file is named by config_path.
 * Each test builds in its own TempRoot; settings_builder writes the file under profile and points
 * a builder at it, and the test then adds options before build(). The checks read the resolved
 * provider settings, the settings kept in config(), the folder paths, the tool registry and the
 * sub-agents' copy of it, sub-agents, memory and the sessions table. Tests that change the
 * process's current folder use ScopedCurrentDir, so relative paths resolve against the temp root
 * and the folder is restored afterwards.
 */
#include "velmoran/client/engine_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/client_test_support.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/config/settings_file.h"

namespace velmoran::client {
namespace {

namespace fs = std::filesystem;
using testing::local_settings;
using testing::ScopedCurrentDir;
using testing::TempRoot;
using testing::write_text;

// A keyless local endpoint; no test here sends a request to it.
constexpr std::string_view kLocalBase = "http://127.0.0.1:9/v1";

// Keeps the order definitions() gives, so tests can compare whole ordered lists.
std::vector<std::string> tool_names(const tools::ToolExecutor& executor) {
  std::vector<std::string> names;
  for (const tools::ToolDefinition& definition : executor.definitions()) {
    names.push_back(definition.name);
  }
  return names;
}

class EngineClientTest : public ::testing::Test {
 protected:
  // Settings mode over `settings`, the data in the temp folder.
  EngineClientBuilder settings_builder(std::string_view settings) {
    write_text(settings_file(), settings);
    EngineClientBuilder builder;
    builder.config_path(settings_file());
    return builder;
  }

  fs::path settings_file() const { return root_.path() / "profile" / "config.toml"; }

  TempRoot root_;
};

TEST_F(EngineClientTest, QuickStartFillsInTheDefaultsOfTheProviderName) {
  // A key in the environment must not be picked up: quick start has no env_var.
  ASSERT_EQ(::setenv("OPENAI_API_KEY", "sk-from-environment", 1), 0);
  struct Row {
    const char* name;
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    std::string expected_name;
    std::string_view expected_base;
    std::string_view expected_model;
    config::ProviderKind expected_kind;
    std::string expected_key;
  };
  // A name other than gemini, anthropic or openai, including the empty name, becomes
  // OpenAiCompatible on the OpenAI defaults; with no name but a key, the name is "openai".
  const std::vector<Row> rows = {
      {"key alone", std::nullopt, "sk-test", "openai", kOpenAiDefaultBase, kOpenAiDefaultModel,
       config::ProviderKind::OpenAi, "sk-test"},
      {"gemini", "gemini", std::nullopt, "gemini", kGeminiDefaultBase, kGeminiDefaultModel,
       config::ProviderKind::Gemini, ""},
      {"anthropic", "anthropic", std::nullopt, "anthropic", kAnthropicDefaultBase,
       kAnthropicDefaultModel, config::ProviderKind::Anthropic, ""},
      {"another name", "lm-studio", std::nullopt, "lm-studio", kOpenAiDefaultBase,
       kOpenAiDefaultModel, config::ProviderKind::OpenAiCompatible, ""},
      {"empty name", "", std::nullopt, "", kOpenAiDefaultBase, kOpenAiDefaultModel,
       config::ProviderKind::OpenAiCompatible, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineClientBuilder builder;
    if (row.provider) builder.provider(*row.provider);
    if (row.api_key) builder.api_key(*row.api_key);
    // Each row gets its own data folder so that the rows share no files.
    builder.data_dir(root_.path() / row.name);
    const auto engine = builder.build();
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    const llm::ResolvedProvider& resolved = (*engine)->provider_settings();
    EXPECT_EQ(resolved.name, row.expected_name);
    EXPECT_EQ(resolved.api_base, row.expected_base);
    EXPECT_EQ(resolved.model, row.expected_model);
    EXPECT_EQ(resolved.kind, row.expected_kind);
    EXPECT_EQ(resolved.api_key, row.expected_key);
    // The same timeout and iteration limit for every provider name.
    EXPECT_EQ(resolved.timeout_secs, 120u);
    EXPECT_EQ(resolved.max_iterations, 10u);

    const config::Config& settings = (*engine)->config();
    EXPECT_EQ(settings.default_provider, row.expected_name);
    // Quick start writes exactly one provider entry, keyed by the resolved name.
    ASSERT_EQ(settings.providers.size(), 1u);
    const config::ProviderConfig& entry = settings.providers.at(row.expected_name);
    EXPECT_EQ(entry.models, std::vector<std::string>{std::string(row.expected_model)});
    EXPECT_EQ(entry.api_key, row.expected_key);
    EXPECT_FALSE(entry.env_var.has_value());
    // The entry has no kind, so the resolved kind comes from the provider name.
    EXPECT_FALSE(entry.kind.has_value());
    EXPECT_EQ(entry.effort, config::Effort::Default);
    EXPECT_FALSE(settings.allow_shell);
  }
  ::unsetenv("OPENAI_API_KEY");
}

TEST_F(EngineClientTest, QuickStartTakesTheGivenBaseModelAndLimits) {
  // Every quick-start option reaches the resolved settings; max_iterations also reaches config(),
  // unlike in settings mode below.
  const auto engine = EngineClientBuilder()
                          .provider("local")
                          .api_base("http://127.0.0.1:1234/v1")
                          .model("qwen")
                          .max_iterations(4)
                          .timeout_secs(9)
                          .context_window(32000)
                          .max_tokens(500)
                          .effort(config::Effort::High)
                          .skills({"review"})
                          .data_dir(root_.path() / "data")
                          .build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  const llm::ResolvedProvider& resolved = (*engine)->provider_settings();
  EXPECT_EQ(resolved.api_base, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(resolved.model, "qwen");
  EXPECT_EQ(resolved.max_iterations, 4u);
  EXPECT_EQ(resolved.timeout_secs, 9u);
  EXPECT_EQ(resolved.context_window, 32000u);
  EXPECT_EQ(resolved.max_tokens, 500u);
  EXPECT_EQ(resolved.effort, config::Effort::High);
  EXPECT_EQ((*engine)->config().max_iterations, 4u);
  EXPECT_EQ((*engine)->paths().default_skills, std::vector<std::string>{"review"});
}

TEST_F(EngineClientTest, QuickStartRefusesAKeyOverPlainHttp) {
  // A key with a plain http base is refused; the message names the default provider "openai" and
  // the base.
  const auto engine = EngineClientBuilder()
                          .api_key("sk-test")
                          .api_base("http://127.0.0.1:1234/v1")
                          .data_dir(root_.path() / "data")
                          .build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(engine.error().message(),
            fill_placeholders(llm::kKeyOverPlainHttp, {"openai", "http://127.0.0.1:1234/v1"}));
}

TEST_F(EngineClientTest, AppConfigWithQuickStartFailsBeforeAnythingIsRead) {
  config::Config settings;
  settings.default_provider = "local";
  // provider() together with app_config() is a conflict; the check comes first, so the missing
  // file is not read.
  const auto engine = EngineClientBuilder()
                          .provider("openai")
                          .app_config(settings)
                          .config_path(root_.path() / "missing.toml")
                          .data_dir(root_.path() / "data")
                          .build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(engine.error().message(), kAppConfigWithQuickStart);
  // The data folder was never created, so the failure came before any disk work.
  EXPECT_FALSE(fs::exists(root_.path() / "data"));
}

TEST_F(EngineClientTest, SettingsModeOverridesChangeTheResolvedSettingsOnly) {
  // The file sets timeout, effort and max_tokens, which the builder options below then override.
  auto builder = settings_builder(local_settings(kLocalBase) +
                                  "timeout_secs = 30\neffort = \"low\"\nmax_tokens = 10\n");
  builder.timeout_secs(5)
      .effort(config::Effort::High)
      .max_iterations(3)
      .context_window(1000)
      .max_tokens(77);
  const auto engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  const llm::ResolvedProvider& resolved = (*engine)->provider_settings();
  EXPECT_EQ(resolved.timeout_secs, 5u);
  EXPECT_EQ(resolved.effort, config::Effort::High);
  EXPECT_EQ(resolved.max_iterations, 3u);
  EXPECT_EQ(resolved.context_window, 1000u);
  EXPECT_EQ(resolved.max_tokens, 77u);

  const config::Config& settings = (*engine)->config();
  // Unlike quick start, settings mode leaves config().max_iterations at its default of 10 and
  // keeps the file's own timeout and max_tokens.
  EXPECT_EQ(settings.max_iterations, 10u);
  const config::ProviderConfig& entry = settings.providers.at("local");
  EXPECT_EQ(entry.timeout_secs, 30u);
  EXPECT_EQ(entry.max_tokens, 10u);
  EXPECT_FALSE(entry.context_window.has_value());
  // Effort alone is written back into the provider entry as well.
  EXPECT_EQ(entry.effort, config::Effort::High);
  // The registry's delegate_task works from the overridden settings.
  EXPECT_EQ((*engine)->delegate_setup().config, settings);
}

TEST_F(EngineClientTest, SettingsModeResolvesTheProviderOfTheModel) {
  auto builder = settings_builder(local_settings(kLocalBase));
  builder.model("m2");
  auto engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ((*engine)->provider_settings().model, "m2");

  // Reassigned from a fresh settings builder, so the m2 choice does not carry over to the m9 try.
  builder = settings_builder(local_settings(kLocalBase));
  builder.model("m9");
  engine = builder.build();
  ASSERT_FALSE(engine.has_value());
  // m9 is listed by no provider, so no provider can be resolved for it.
  EXPECT_EQ(engine.error().message(), fill_placeholders(llm::kModelNotFound, {"m9"}));
}

TEST_F(EngineClientTest, SettingsFileErrorsEndTheBuild) {
  EngineClientBuilder builder;
  builder.config_path(root_.path() / "absent.toml");
  const auto engine = builder.build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Config);
  // The message is filled with the missing path and an empty second value.
  EXPECT_EQ(
      engine.error().message(),
      fill_placeholders(config::kConfigNotFound, {(root_.path() / "absent.toml").native(), ""}));
}

TEST_F(EngineClientTest, WorkDirIsTakenAgainstTheCurrentFolderAndMadeCanonical) {
  fs::create_directories(root_.path() / "proj" / "sub");
  fs::create_directory_symlink(root_.path() / "proj", root_.path() / "link");
  write_text(root_.path() / "file.txt", "x");
  const ScopedCurrentDir in_root(root_.path());

  struct Row {
    std::string given;
    std::optional<fs::path> canonical;
    std::string error;
  };
  // Relative paths are taken against the current folder, ".." and symlinks are resolved, and a
  // file or a missing path is a Config error with the OS reason in it.
  const std::vector<Row> rows = {
      {"proj", root_.path() / "proj", ""},
      {"proj/sub/..", root_.path() / "proj", ""},
      {"link", root_.path() / "proj", ""},
      {(root_.path() / "link" / "sub").native(), root_.path() / "proj" / "sub", ""},
      {"file.txt", std::nullopt, "work_dir 'file.txt' is not a directory"},
      {"nope", std::nullopt,
       "work_dir 'nope' is inaccessible: No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    auto builder = settings_builder(local_settings(kLocalBase));
    builder.work_dir(row.given);
    const auto engine = builder.build();
    if (row.canonical) {
      ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
      EXPECT_EQ((*engine)->config().work_dir, *row.canonical);
      // The canonical path is stored both in config() and in paths().
      EXPECT_EQ((*engine)->paths().work_dir, *row.canonical);
    } else {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error().kind(), EngineError::Kind::Config);
      EXPECT_EQ(engine.error().message(), row.error);
    }
  }
}

TEST_F(EngineClientTest, ConfiguredWorkDirIsCheckedLikeTheOption) {
  fs::create_directories(root_.path() / "proj");
  auto builder = settings_builder(
      local_settings(kLocalBase, "work_dir = \"" + (root_.path() / "proj").native() + "\"\n"));
  auto engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ((*engine)->paths().work_dir, root_.path() / "proj");

  // The option wins over the setting.
  builder = settings_builder(local_settings(kLocalBase, "work_dir = \"/nonexistent-velmoran\"\n"));
  builder.work_dir(root_.path());
  engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ((*engine)->config().work_dir, root_.path());
}

TEST_F(EngineClientTest, WithoutAnyWorkDirTheToolsWorkInTheCurrentFolder) {
  const ScopedCurrentDir in_root(root_.path());
  const auto engine = settings_builder(local_settings(kLocalBase)).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  // config() keeps no work_dir while paths() falls back to the current folder.
  EXPECT_FALSE((*engine)->config().work_dir.has_value());
  EXPECT_EQ((*engine)->paths().work_dir, root_.path());
}

TEST_F(EngineClientTest, AVanishedCurrentFolderFailsRelativeWorkDirsAndToolFolders) {
  write_text(settings_file(), local_settings(kLocalBase));
  const fs::path gone = root_.path() / "gone";
  fs::create_directories(gone);
  const ScopedCurrentDir in_gone(gone);
  // Removing the empty folder we stand in leaves the process with no current folder;
  // ScopedCurrentDir still returns to the saved one at the end.
  fs::remove(gone);

  auto engine = EngineClientBuilder().config_path(settings_file()).work_dir("proj").build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(engine.error().message(),
            "work_dir 'proj' is relative, and the current directory is unknown: No such file or "
            "directory (os error 2)");

  // With no work_dir at all, the tools' folder cannot be found either, which ends the build with
  // its own message.
  engine = EngineClientBuilder().config_path(settings_file()).build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(engine.error().message(),
            fill_placeholders(kNoCurrentDirForTools, {"No such file or directory (os error 2)"}));
}

TEST_F(EngineClientTest, DataFolderComesFromTheOptionTheSettingOrTheSettingsFile) {
  // app_config wins over the file, which is never written in this test, but the file's folder
  // still serves as the data folder.
  config::Config settings = config::parse_config(local_settings(kLocalBase)).value();
  // app_config wins over the file, which is never read (it does not exist),
  // but the file's folder is the data folder.
  auto engine = EngineClientBuilder().app_config(settings).config_path(settings_file()).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  const EnginePaths& paths = (*engine)->paths();
  const fs::path profile = root_.path() / "profile";
  EXPECT_EQ(paths.settings_file, settings_file());
  EXPECT_EQ(paths.data_dir, profile);
  EXPECT_EQ(paths.history_dir, profile / "history");
  EXPECT_EQ(paths.skills_dir, profile / "skills");
  EXPECT_EQ(paths.identity_file, profile / "system.md");
  // The build creates history and skills and the memory database file, but not system.md.
  EXPECT_TRUE(fs::is_directory(profile / "history"));
  EXPECT_TRUE(fs::is_directory(profile / "skills"));
  EXPECT_FALSE(fs::exists(profile / "system.md"));
  EXPECT_TRUE(fs::exists(profile / config::kMemoryDbFileName));
  const runtime::TurnPaths turn = (*engine)->turn_paths();
  EXPECT_EQ(turn.history_dir, paths.history_dir);
  EXPECT_EQ(turn.identity_file, paths.identity_file);

  // The order of precedence is: the data_dir option, then the setting, then the settings file's
  // folder.
  settings.data_dir = root_.path() / "from-setting";
  engine = EngineClientBuilder().app_config(settings).config_path(settings_file()).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ((*engine)->paths().data_dir, root_.path() / "from-setting");

  engine = EngineClientBuilder()
               .app_config(settings)
               .config_path(settings_file())
               .data_dir(root_.path() / "from-option")
               .build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ((*engine)->paths().data_dir, root_.path() / "from-option");
  EXPECT_TRUE(fs::is_directory(root_.path() / "from-option" / "history"));
}

TEST_F(EngineClientTest, ARelativeSettingsPathIsMadeAbsoluteButNotResolved) {
  config::Config settings = config::parse_config(local_settings(kLocalBase)).value();
  fs::create_directories(root_.path() / "real");
  fs::create_directory_symlink(root_.path() / "real", root_.path() / "alias");
  const ScopedCurrentDir in_root(root_.path());
  // The relative path is made absolute against the current folder, but the symlink alias is kept
  // as given.
  const auto engine =
      EngineClientBuilder().app_config(settings).config_path("alias/config.toml").build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ((*engine)->paths().settings_file, root_.path() / "alias" / "config.toml");
  EXPECT_EQ((*engine)->paths().data_dir, root_.path() / "alias");
}

TEST_F(EngineClientTest, AnEmptySettingsPathCannotBeMadeAbsolute) {
  config::Config settings = config::parse_config(local_settings(kLocalBase)).value();
  // An empty settings path cannot be made absolute, which is an Io error rather than a Config one.
  const auto engine = EngineClientBuilder().app_config(settings).config_path("").build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(engine.error().to_string(), "IO error: cannot make an empty path absolute");
}

TEST_F(EngineClientTest, HistoryFolderThatCannotBeCreatedEndsTheBuild) {
  // A file where the history folder should go makes its creation fail.
  write_text(root_.path() / "profile" / "history", "a file in the way");
  const auto engine = settings_builder(local_settings(kLocalBase)).build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Io);
}

TEST_F(EngineClientTest, RegistryHoldsTheBuiltInsMemoryToolsAndDelegateTaskLast) {
  struct Row {
    bool allow_shell;
    std::vector<std::string> names;
  };
  // Definitions come back in name order, so delegate_task is first and execute_command goes in at
  // index 3, after edit_memory.
  const std::vector<std::string> without_shell = {
      "delegate_task", "edit_file", "edit_memory",   "forget",    "list_dir",  "read_file",
      "remember",      "search",    "search_memory", "web_fetch", "write_file"};
  std::vector<std::string> with_shell = without_shell;
  with_shell.insert(with_shell.begin() + 3, "execute_command");
  for (const Row& row : {Row{false, without_shell}, Row{true, with_shell}}) {
    SCOPED_TRACE(row.allow_shell);
    // The file enables the shell, but the builder's allow_shell option overrides it both ways.
    auto builder = settings_builder(local_settings(kLocalBase, "allow_shell = true\n"));
    builder.allow_shell(row.allow_shell);
    const auto engine = builder.build();
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    EXPECT_EQ((*engine)->config().allow_shell, row.allow_shell);
    EXPECT_EQ(tool_names(*(*engine)->tools()), row.names);

    // The sub-agents' copy is the same registry without delegate_task.
    std::vector<std::string> snapshot = row.names;
    // The sub-agents' copy is the list without its first entry, delegate_task.
    snapshot.erase(snapshot.begin());
    EXPECT_EQ(tool_names(*(*engine)->delegate_setup().executor), snapshot);
    const Result<std::string> call =
        (*engine)->delegate_setup().executor->execute("delegate_task", "{}", tools::ToolContext{});
    ASSERT_FALSE(call.has_value());
    // Calling delegate_task through the copy fails as an unknown tool instead of recursing.
    EXPECT_EQ(call.error().message(), "Unknown tool: delegate_task");
  }
}

// An extra tool that only names itself.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition definition() const override {
    // The description "extra <name>" is what the test below looks for to tell an extra tool from a
    // built-in.
    return tools::make_tool_definition(name_, "extra " + name_, json::Json::object());
  }
  Result<std::string> execute(std::string_view, const tools::ToolContext&) const override {
    return "extra " + name_ + " ran";
  }
  tools::ToolTraits traits() const override {
    return tools::ToolTraits{true, false, tools::ToolKind::Read};
  }

 private:
  std::string name_;
};

// Extra tools replace built-ins of the same name and add new names, but the memory tools and
// delegate_task are registered after them and take their names back.
TEST_F(EngineClientTest, ExtraToolsReplaceBuiltInsButNotDelegateTask) {
  auto builder = settings_builder(local_settings(kLocalBase));
  builder.tools({std::make_shared<NamedTool>("read_file"), std::make_shared<NamedTool>("zeta"),
                 std::make_shared<NamedTool>("delegate_task"),
                 std::make_shared<NamedTool>("remember")});
  const auto engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  const auto& registry = *(*engine)->tools();
  EXPECT_EQ(registry.execute("read_file", "{}", tools::ToolContext{}).value(),
            "extra read_file ran");
  EXPECT_EQ(registry.execute("zeta", "{}", tools::ToolContext{}).value(), "extra zeta ran");
  EXPECT_EQ(registry.traits("read_file"), (tools::ToolTraits{true, false, tools::ToolKind::Read}));
  // The memory tools and delegate_task come later and win.
  EXPECT_EQ(registry.traits("delegate_task"),
            (tools::ToolTraits{false, false, tools::ToolKind::Other}));
  for (const tools::ToolDefinition& definition : registry.definitions()) {
    if (definition.name == "remember" || definition.name == "delegate_task") {
      EXPECT_NE(definition.description, "extra " + definition.name);
    }
  }
}

TEST_F(EngineClientTest, SubagentsComeFromTheAgentsFolderAndDelegateTaskIsAlwaysThere) {
  auto engine = settings_builder(local_settings(kLocalBase)).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  // With no agents folder there are no sub-agents, but delegate_task is registered anyway.
  EXPECT_TRUE((*engine)->subagents().empty());
  EXPECT_EQ((*engine)->tools()->traits("delegate_task").kind, tools::ToolKind::Other);

  const fs::path agents = root_.path() / "profile" / "agents";
  write_text(agents / "reviewer.md", "+++\ndescription = \"Reviews diffs\"\n+++\nYou review.\n");
  // Front matter with a number as description is skipped without ending the build.
  write_text(agents / "broken.md", "+++\ndescription = 5\n+++\n");
  // A FIFO must neither stall the build nor end it.
  ASSERT_EQ(::mkfifo((agents / "pipe.md").c_str(), 0600), 0);
  engine = settings_builder(local_settings(kLocalBase)).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  ASSERT_EQ((*engine)->subagents().size(), 1u);
  EXPECT_EQ((*engine)->subagents()[0].name, "reviewer");
  for (const tools::ToolDefinition& definition : (*engine)->tools()->definitions()) {
    if (definition.name != "delegate_task") continue;
    // delegate_task's "agent" parameter is an enum of the loaded sub-agent names.
    EXPECT_EQ(definition.parameters["properties"]["agent"]["enum"],
              json::Json::array({"reviewer"}));
  }

  // A file where the folder should be cannot be listed.
  fs::remove_all(agents);
  // A file at the agents path cannot be listed, and that ends the build with an Io error.
  write_text(agents, "not a folder");
  engine = settings_builder(local_settings(kLocalBase)).build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Io);
}

TEST_F(EngineClientTest, AlwaysAllowedToolsAndSkillsFollowTheirOptions) {
  const std::string settings = local_settings(
      kLocalBase, "always_allowed_tools = [\"read_file\"]\ndefault_skills = [\"base\"]\n");
  auto engine = settings_builder(settings).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ(*(*engine)->always_allowed(), core::AlwaysAllowedTools{"read_file"});
  EXPECT_EQ((*engine)->paths().default_skills, std::vector<std::string>{"base"});

  auto builder = settings_builder(settings);
  // Empty lists passed as options clear both the file's always-allowed tools and its skills.
  builder.always_allowed_tools({}).skills({});
  engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_TRUE((*engine)->always_allowed()->empty());
  // The setting in config() keeps the file's value; only the value used for the engine changes.
  EXPECT_EQ((*engine)->config().default_skills, std::vector<std::string>{"base"});

  builder = settings_builder(settings);
  builder.always_allowed_tools({"search", "list_dir"}).skills({"rust", "go"});
  engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  // Given in another order; the two sides are compared as AlwaysAllowedTools values, while the
  // skills keep their given order.
  EXPECT_EQ(*(*engine)->always_allowed(), (core::AlwaysAllowedTools{"list_dir", "search"}));
  EXPECT_EQ((*engine)->paths().default_skills, (std::vector<std::string>{"rust", "go"}));
}

TEST_F(EngineClientTest, MemoryErrorsEndTheBuildAndAGivenMemoryIsUsed) {
  // An embedding model with no provider to serve it is a Config error.
  auto engine =
      settings_builder(local_settings(kLocalBase, "[memory]\nembedding_model = \"e\"\n")).build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(engine.error().message(), config::kMemoryModelWithoutProvider);

  config::Config settings = config::parse_config(local_settings(kLocalBase)).value();
  auto memory = rag::open_long_term_memory(settings, root_.path() / "elsewhere").value();
  auto builder =
      settings_builder(local_settings(kLocalBase, "[memory]\nembedding_model = \"e\"\n"));
  // A memory handed in is used as given, so no database file is opened in the profile folder.
  builder.memory(memory);
  engine = builder.build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ((*engine)->memory(), memory);
  EXPECT_FALSE(fs::exists(root_.path() / "profile" / config::kMemoryDbFileName));
}

TEST_F(EngineClientTest, TheSessionTableStartsEmpty) {
  const auto engine = settings_builder(local_settings(kLocalBase)).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ(
      (*engine)->sessions().read([](const runtime::SessionTable::Map& map) { return map.size(); }),
      0u);
  EXPECT_NE((*engine)->provider(), nullptr);
  EXPECT_NE((*engine)->http_clients(), nullptr);
}

TEST(ListSkillNamesTest, ListsMarkdownStemsThatAreSkillNamesSorted) {
  TempRoot root;
  const fs::path skills = root.path() / "skills";
  // Only names ending in lower-case ".md" whose stem is a valid skill name count: "x..y", ".md",
  // "c.MD", "notes.txt", "plain" and "tail.md.bak" are all left out.
  for (const char* file :
       {"b.md", "A.md", "x..y.md", ".md", "notes.txt", "c.MD", "a.b.md", "plain", "tail.md.bak"}) {
    write_text(skills / file, "x");
  }
  // A folder named "folder.md" counts as a skill named "folder".
  fs::create_directories(skills / "folder.md");
  const auto names = list_skill_names(skills);
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  // Sorted by byte order, so "A" comes before the lower-case names.
  EXPECT_EQ(*names, (std::vector<std::string>{"A", "a.b", "b", "folder"}));

  const auto missing = list_skill_names(root.path() / "absent");
  ASSERT_FALSE(missing.has_value());
  // A missing skills folder is an Io error carrying the OS reason.
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmoran::client
