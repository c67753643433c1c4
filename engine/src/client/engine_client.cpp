/*
 * Assembles a ready EngineClient from builder options. build_engine_client first settles the
 * configuration, either as a one-provider quick start or from a given, file-read or default-loaded
 * config, and then lays builder overrides on top. From that config it derives and creates the data
 * folders, builds the HTTP client registry and the provider, and fills one tool registry in order:
 * built-in tools, started MCP tools, caller tools, memory tools, and last the delegate tool.
 * Sub-agents get a copy of the registry taken before the delegate tool is added, and
 * paths.work_dir is read only after the work folder has been canonicalised. list_skill_names
 * separately scans a skills folder for usable names.
 */
#include "velmoran/client/engine_client.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/config/settings_file.h"
#include "velmoran/rag/memory_tools.h"
#include "velmoran/store/skill.h"
#include "velmoran/tools/edit_file_tool.h"
#include "velmoran/tools/execute_command_tool.h"
#include "velmoran/tools/list_dir_tool.h"
#include "velmoran/tools/read_file_tool.h"
#include "velmoran/tools/search_tool.h"
#include "velmoran/tools/web_fetch_tool.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::client {

namespace fs = std::filesystem;

namespace {

struct QuickStartDefaults {
  std::string_view api_base;
  std::string_view model;
};

// Any name other than "anthropic" and "gemini" gets the kOpenAi defaults.
QuickStartDefaults quick_start_defaults(std::string_view provider_name) {
  if (provider_name == "anthropic") return {kAnthropicDefaultBase, kAnthropicDefaultModel};
  if (provider_name == "gemini") return {kGeminiDefaultBase, kGeminiDefaultModel};
  return {kOpenAiDefaultBase, kOpenAiDefaultModel};
}

EngineError work_dir_error(const fs::path& given, std::string_view reason) {
  return EngineError::config(fill_placeholders(kWorkDirText, {given.native(), reason}));
}

std::string system_error_text(std::error_code code) {
  return IoError::from_error_code(code).to_string();
}

// The canonical folder of the work_dir option or setting `given`.
Result<fs::path> canonical_work_dir(const fs::path& given) {
  // Relative and empty paths are joined to the current folder first. fs::canonical then resolves
  // links and dot parts and fails if the target does not exist, and the status taken afterwards
  // must be a folder. Example: "proj" under /home/u becomes /home/u/proj, or its link target.
  fs::path absolute = given;
  if (given.empty() || !given.native().starts_with('/')) {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) {
      return work_dir_error(given,
                            fill_placeholders(kWorkDirRelativeNoCwd, {system_error_text(error)}));
    }
    absolute = current / given;
  }
  std::error_code error;
  const fs::path canonical = fs::canonical(absolute, error);
  if (error) {
    return work_dir_error(given,
                          fill_placeholders(kWorkDirInaccessible, {system_error_text(error)}));
  }
  const fs::file_status status = fs::status(canonical, error);
  if (error) {
    return work_dir_error(given,
                          fill_placeholders(kWorkDirInaccessible, {system_error_text(error)}));
  }
  if (!fs::is_directory(status)) return work_dir_error(given, kWorkDirNotADirectory);
  return canonical;
}

// `path` against the current folder, without resolving anything.
Result<fs::path> made_absolute(const fs::path& path) {
  // Unlike canonical_work_dir, this resolves nothing and does not require the path to exist; an
  // empty path is an invalid_argument error.
  if (path.empty()) {
    return IoError::custom(std::errc::invalid_argument, std::string(kEmptyPathNotAbsolute));
  }
  if (path.is_absolute()) return path;
  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) return IoError::from_error_code(error);
  return current / path;
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code error;
  // create_directories makes any missing parents, and a folder that already exists is not an
  // error.
  fs::create_directories(folder, error);
  if (error) return IoError::from_error_code(error);
  return ok();
}

// The extension rule of skill file names: the part after the last dot, none
// when the only dot leads the name (".md" is a hidden file, not a skill).
std::optional<std::string_view> skill_stem(std::string_view file_name) {
  // The match is case-sensitive: "notes.md" gives "notes" and "a.b.md" gives "a.b", while
  // "notes.MD" and ".md" give none.
  if (file_name == "." || file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != "md") return std::nullopt;
  return file_name.substr(0, dot);
}

}  // namespace

// Each setter stores its argument, replacing any earlier value, and returns the builder for
// chaining; build_engine_client tests whether each option was set.
EngineClientBuilder& EngineClientBuilder::config_path(fs::path path) {
  config_path_ = std::move(path);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::app_config(config::Config config) {
  app_config_ = std::move(config);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::provider(std::string name) {
  provider_ = std::move(name);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::api_key(std::string key) {
  api_key_ = std::move(key);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::api_base(std::string url) {
  api_base_ = std::move(url);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::model(std::string model) {
  model_ = std::move(model);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::max_iterations(std::uint64_t limit) {
  max_iterations_ = limit;
  return *this;
}
EngineClientBuilder& EngineClientBuilder::timeout_secs(std::uint64_t seconds) {
  timeout_secs_ = seconds;
  return *this;
}
EngineClientBuilder& EngineClientBuilder::context_window(std::uint64_t tokens) {
  context_window_ = tokens;
  return *this;
}
EngineClientBuilder& EngineClientBuilder::max_tokens(std::uint32_t tokens) {
  max_tokens_ = tokens;
  return *this;
}
EngineClientBuilder& EngineClientBuilder::effort(config::Effort effort) {
  effort_ = effort;
  return *this;
}
EngineClientBuilder& EngineClientBuilder::work_dir(fs::path path) {
  work_dir_ = std::move(path);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::data_dir(fs::path path) {
  data_dir_ = std::move(path);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::allow_shell(bool allow) {
  allow_shell_ = allow;
  return *this;
}
EngineClientBuilder& EngineClientBuilder::always_allowed_tools(std::vector<std::string> names) {
  always_allowed_tools_ = std::move(names);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::skills(std::vector<std::string> names) {
  skills_ = std::move(names);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::mcp_servers(
    std::map<std::string, config::McpServerConfig> servers) {
  mcp_servers_ = std::move(servers);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::tools(
    std::vector<std::shared_ptr<const tools::Tool>> extra) {
  tools_ = std::move(extra);
  return *this;
}
EngineClientBuilder& EngineClientBuilder::memory(std::shared_ptr<rag::LongTermMemory> memory) {
  memory_ = std::move(memory);
  return *this;
}

Result<std::shared_ptr<EngineClient>> EngineClientBuilder::build() {
  // Moves the builder's contents out, leaving its fields moved-from.
  return build_engine_client(std::move(*this));
}

EngineClient::~EngineClient() = default;

runtime::TurnPaths EngineClient::turn_paths() const {
  return runtime::TurnPaths{paths_.history_dir, paths_.skills_dir, paths_.identity_file,
                            paths_.default_skills};
}

Result<std::shared_ptr<EngineClient>> build_engine_client(EngineClientBuilder builder) {
  // Everything made so far lives in `engine` until the end, so a failing step
  // releases it all (started MCP servers included) by returning.
  std::shared_ptr<EngineClient> engine(new EngineClient());
  config::Config& config = engine->config_;
  llm::ResolvedProvider& resolved = engine->provider_settings_;

  // Any of provider, api_key or api_base selects the quick start; model, limits and effort alone
  // keep the config route. A quick start together with an app_config is refused.
  const bool quick_start = builder.provider_ || builder.api_key_ || builder.api_base_;
  if (quick_start) {
    if (builder.app_config_) {
      return EngineError::config(std::string(kAppConfigWithQuickStart));
    }
    // Missing parts fall back to kQuickStartProviderName and that provider's defaults, and the
    // single model becomes both the default model and the only listed model.
    const std::string name = builder.provider_.value_or(std::string(kQuickStartProviderName));
    const QuickStartDefaults defaults = quick_start_defaults(name);
    const std::string model = builder.model_.value_or(std::string(defaults.model));

    config::ProviderConfig entry;
    entry.api_base = builder.api_base_.value_or(std::string(defaults.api_base));
    entry.default_model = model;
    entry.models = {model};
    entry.api_key = builder.api_key_.value_or(std::string());
    entry.timeout_secs = builder.timeout_secs_.value_or(kQuickStartTimeoutSecs);
    entry.context_window = builder.context_window_;
    entry.max_tokens = builder.max_tokens_;
    entry.effort = builder.effort_.value_or(config::Effort::Default);

    config.default_provider = name;
    config.max_iterations = builder.max_iterations_.value_or(kQuickStartMaxIterations);
    config.providers.emplace(name, std::move(entry));
    config.default_skills = builder.skills_;

    // The provider is validated and resolved from the entry as stored in config, which is the
    // config later copied into the delegate setup.
    const config::ProviderConfig& stored = *VELMORAN_TRY(config::find_provider(config, name));
    VELMORAN_TRY(llm::validate_provider(name, stored));
    resolved = llm::build_resolved_provider(config.max_iterations, name, stored, model);
  } else {
    // An app_config wins over config_path, and config_path wins over load_config.
    if (builder.app_config_) {
      config = std::move(*builder.app_config_);
    } else if (builder.config_path_) {
      config = VELMORAN_TRY(config::read_engine_config_file(*builder.config_path_));
    } else {
      config = VELMORAN_TRY(config::load_config());
    }
    std::optional<std::string_view> model;
    if (builder.model_) model = *builder.model_;
    resolved = VELMORAN_TRY(llm::resolve_provider(config, model));
    // Builder values override the resolved ones. Effort is also written into the provider entry,
    // so that the config copied for sub-agents agrees.
    if (builder.max_iterations_) resolved.max_iterations = *builder.max_iterations_;
    if (builder.timeout_secs_) resolved.timeout_secs = *builder.timeout_secs_;
    if (builder.context_window_) resolved.context_window = *builder.context_window_;
    if (builder.max_tokens_) resolved.max_tokens = *builder.max_tokens_;
    if (builder.effort_) {
      resolved.effort = *builder.effort_;
      const auto entry = config.providers.find(resolved.name);
      if (entry != config.providers.end()) entry->second.effort = *builder.effort_;
    }
  }

  // In both modes, builder servers are added and replace same-named servers from the config.
  for (auto& [name, server] : builder.mcp_servers_) {
    config.mcp_servers.insert_or_assign(name, std::move(server));
  }
  // An empty skills list keeps the configured defaults instead of clearing them.
  if (!builder.skills_.empty()) config.default_skills = builder.skills_;

  std::optional<fs::path> work_dir = builder.work_dir_ ? builder.work_dir_ : config.work_dir;
  // A builder work_dir beats the config's. The chosen folder is canonicalised and stored back, and
  // a missing path or a non-folder fails the build.
  if (work_dir) config.work_dir = VELMORAN_TRY(canonical_work_dir(*work_dir));

  if (builder.allow_shell_) config.allow_shell = *builder.allow_shell_;
  if (builder.always_allowed_tools_) {
    config.always_allowed_tools = std::move(*builder.always_allowed_tools_);
  }

  EnginePaths& paths = engine->paths_;
  if (builder.config_path_) {
    // An explicit config path is only made absolute; otherwise the default settings path is used.
    // Either way it feeds the data folder fallback below.
    paths.settings_file = VELMORAN_TRY(made_absolute(*builder.config_path_));
  } else {
    paths.settings_file = VELMORAN_TRY(config::config_path());
  }
  // The data folder comes from the builder, then the config, then the settings file's folder, then
  // config_dir. has_relative_path is false for an empty or root-only path. Example:
  // /etc/app/config.toml gives /etc/app.
  if (builder.data_dir_) {
    paths.data_dir = *builder.data_dir_;
  } else if (config.data_dir) {
    paths.data_dir = *config.data_dir;
  } else if (paths.settings_file.has_relative_path()) {
    paths.data_dir = paths.settings_file.parent_path();
  } else {
    paths.data_dir = VELMORAN_TRY(config::config_dir());
  }
  paths.history_dir = paths.data_dir / kHistoryDirName;
  paths.skills_dir = paths.data_dir / kSkillsDirName;
  // Both folders are created here, and failing to create either one aborts the build.
  VELMORAN_TRY(create_folder(paths.history_dir));
  VELMORAN_TRY(create_folder(paths.skills_dir));
  paths.identity_file = paths.data_dir / kIdentityFileName;
  paths.default_skills = config.default_skills;

  // One client registry backs both the main provider and, through client_registry below, the
  // sub-agents. The client is looked up by the resolved time-out.
  engine->http_clients_ = std::make_shared<llm::HttpClientRegistry>();
  auto http_client =
      VELMORAN_TRY(llm::shared_http_client(*engine->http_clients_, resolved.timeout_secs));
  engine->provider_ = llm::make_provider(resolved, std::move(http_client));

  // Tools work in the canonical work folder, or else in the folder that is current at build time.
  if (config.work_dir) {
    paths.work_dir = *config.work_dir;
  } else {
    std::error_code error;
    paths.work_dir = fs::current_path(error);
    if (error) {
      return EngineError::config(
          fill_placeholders(kNoCurrentDirForTools, {system_error_text(error)}));
    }
  }

  auto registry = std::make_shared<tools::ToolRegistry>();
  // The shell tool depends on allow_shell after builder overrides; the other built-in tools are
  // always registered.
  if (config.allow_shell) registry->register_tool(std::make_shared<tools::ExecuteCommandTool>());
  registry->register_tool(std::make_shared<tools::ReadFileTool>());
  registry->register_tool(std::make_shared<tools::WriteFileTool>());
  registry->register_tool(std::make_shared<tools::EditFileTool>());
  registry->register_tool(std::make_shared<tools::ListDirTool>());
  registry->register_tool(std::make_shared<tools::SearchTool>());
  registry->register_tool(std::make_shared<tools::WebFetchTool>());

  mcp::McpStartOptions mcp_options;
  mcp_options.start_timeout = std::chrono::seconds(kMcpStartTimeoutSecs);
  // The build itself cannot be cancelled; every server is bounded by its own
  // start time-out instead.
  mcp::McpStartup started =
      mcp::start_mcp_servers(config.mcp_servers, CancellationToken(), mcp_options);
  // The startup statuses are kept on the engine and not checked here, so a server that fails to
  // start does not fail the build.
  for (const std::shared_ptr<mcp::McpToolHandler>& tool : started.handlers) {
    registry->register_tool(tool);
  }
  engine->mcp_tools_ = std::move(started.handlers);
  engine->mcp_statuses_ = std::move(started.statuses);

  // Caller tools are registered before the sub-agent copy, so sub-agents get them too.
  for (const std::shared_ptr<const tools::Tool>& tool : builder.tools_) {
    registry->register_tool(tool);
  }

  // A supplied memory is used as it is; otherwise one is opened from config under the data folder.
  // Its tools join the registry before the sub-agent copy.
  if (builder.memory_) {
    engine->memory_ = std::move(builder.memory_);
  } else {
    engine->memory_ = VELMORAN_TRY(rag::open_long_term_memory(config, paths.data_dir));
  }
  rag::register_memory_tools(*registry, engine->memory_);

  subagents::DelegateSetup& setup = engine->delegate_setup_;
  // Sub-agent definitions are read from the agents folder under the data folder, and a read
  // failure aborts the build.
  setup.subagents =
      VELMORAN_TRY(subagents::load_subagent_definitions(paths.data_dir / kAgentsDirName));
  // A copy of the map, the tools shared: delegate_task is not in it, so a
  // sub-agent cannot delegate further.
  setup.executor = std::make_shared<const tools::ToolRegistry>(*registry);
  setup.config = config;
  setup.client_registry = engine->http_clients_;
  registry->register_tool(subagents::make_delegate_tool(setup, engine->provider_, resolved));
  engine->tools_ = std::move(registry);

  // Built from the final list, after any builder override.
  engine->always_allowed_ = std::make_shared<const core::AlwaysAllowedTools>(
      config.always_allowed_tools.begin(), config.always_allowed_tools.end());
  engine->sessions_ = std::make_unique<runtime::SessionTable>();
  return engine;
}

// Returns usable skill names sorted, since readdir gives no set order. errno is cleared before
// each readdir because a null result means either the end or an error. An entry is skipped unless
// its name ends in .md, its stem is valid UTF-8, and validate_skill_name accepts the stem. The
// entry type is not checked.
Result<std::vector<std::string>> list_skill_names(const fs::path& skills_dir) {
  DIR* folder = ::opendir(skills_dir.c_str());
  if (folder == nullptr) return IoError::from_errno(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      const int read_error = errno;
      ::closedir(folder);
      if (read_error != 0) return IoError::from_errno(read_error);
      break;
    }
    const std::optional<std::string_view> stem = skill_stem(entry->d_name);
    if (!stem || !is_valid_utf8(*stem)) continue;
    if (!store::validate_skill_name(*stem)) continue;
    names.emplace_back(*stem);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmoran::client
