/*
 * Builds the JSON that describes an ACP session: the code/architect mode state, config options
 * listing every configured model and four effort levels, thinking chunks and raw tool input. It
 * also resolves a requested working directory, accepting it only when it is an existing directory
 * inside the engine's work directory. Pruning works on the session table's map: it first drops
 * sessions idle beyond the limit, then evicts the least recently used idle sessions until the
 * count fits.
 */
#include "velmoran/acp/session_state.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velmoran/tools/tool.h"

namespace velmoran::acp {
namespace {

json::Json mode_entry(std::string_view id, std::string_view name, std::string_view description) {
  json::Json entry = json::Json::object();
  entry["id"] = id;
  entry["name"] = name;
  entry["description"] = description;
  return entry;
}

json::Json select_config_option(std::string_view id, std::string_view name,
                                std::string_view current, json::Json options) {
  json::Json option = json::Json::object();
  option["id"] = id;
  option["name"] = name;
  option["type"] = "select";
  option["currentValue"] = current;
  option["options"] = std::move(options);
  return option;
}

json::Json model_option(std::string_view model, std::string_view provider) {
  json::Json option = json::Json::object();
  option["value"] = model;
  option["name"] = model;
  option["_meta"] = json::Json::object({{"provider", provider}});
  return option;
}

// True when `path` lies inside `root`, compared component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Components are compared lexically, so both paths should already be canonical, as
  // resolve_session_cwd makes them. Root /a/b against path /a/bc compares "b" with "bc" and gives
  // false, unlike a string prefix test; a path equal to the root gives true.
  auto path_it = path.begin();
  for (auto root_it = root.begin(); root_it != root.end(); ++root_it, ++path_it) {
    // A trailing separator shows up as an empty last component.
    if (root_it->empty() && std::next(root_it) == root.end()) return true;
    if (path_it == path.end() || *path_it != *root_it) return false;
  }
  return true;
}

}  // namespace

json::Json session_mode_state(bool is_architect) {
  json::Json state = json::Json::object();
  state["currentModeId"] = is_architect ? "architect" : "code";
  state["availableModes"] =
      json::Json::array({mode_entry("code", "Code", kCodeModeDescription),
                         mode_entry("architect", "Architect", kArchitectModeDescription)});
  return state;
}

// Models are listed per provider in the config's iteration order, with one entry per model name. A
// name configured under two providers appears twice, each entry carrying its provider in _meta.
json::Json session_config_options(const config::Config& config, std::string_view model,
                                  config::Effort effort) {
  json::Json models = json::Json::array();
  for (const auto& [provider_name, provider] : config.providers) {
    for (const auto& name : provider.models)
      models.push_back(model_option(name, provider_name));
  }
  json::Json efforts = json::Json::array();
  static constexpr std::string_view kEffortNames[] = {"Default", "Low", "Medium", "High"};
  // The bound 4 matches kEffortNames and assumes kEffortTexts has at least four entries in the
  // same order; only the first entry gets a description.
  for (std::size_t effort_idx = 0; effort_idx < 4; ++effort_idx) {
    json::Json option = json::Json::object();
    option["value"] = config::kEffortTexts[effort_idx];
    option["name"] = kEffortNames[effort_idx];
    if (effort_idx == 0) option["description"] = kDefaultEffortDescription;
    efforts.push_back(std::move(option));
  }
  json::Json model_select = select_config_option("model", "Model", model, std::move(models));
  model_select["category"] = "model";
  json::Json effort_select =
      select_config_option("effort", "Effort", config::to_text(effort), std::move(efforts));
  effort_select["category"] = "thought_level";
  return json::Json::array({std::move(model_select), std::move(effort_select)});
}

// Falls back to the path as given whenever canonicalization fails, for example when the path does
// not exist.
std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return path;
  return canonical;
}

// Every failure returns engine_work_dir as passed, not canonicalized. With a canonical work dir of
// /w/proj, a request for the existing directory /w/proj/sub returns it, while /tmp, a file, or a
// path that does not exist returns engine_work_dir.
std::filesystem::path resolve_session_cwd(const std::filesystem::path& requested,
                                          const std::filesystem::path& engine_work_dir) {
  std::error_code error;
  auto canonical_requested = std::filesystem::canonical(requested, error);
  if (error) return engine_work_dir;
  auto canonical_work = std::filesystem::canonical(engine_work_dir, error);
  if (error) return engine_work_dir;
  if (std::filesystem::is_directory(canonical_requested, error) &&
      is_within(canonical_requested, canonical_work)) {
    return canonical_requested;
  }
  return engine_work_dir;
}

json::Json thinking_chunk_update(std::string_view text) {
  json::Json content = json::Json::object();
  content["type"] = "text";
  content["text"] = text;
  content["_meta"] = json::Json::object({{kThinkingMetaKey, kThinkingMetaValue}});
  return content;
}

// Arguments that are not valid JSON give nullopt, and callers then leave out rawInput.
std::optional<json::Json> tool_call_raw_input(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (!parsed.has_value()) return std::nullopt;
  return std::move(parsed).value();
}

void prune_sessions(runtime::SessionTable::Map& sessions, SteadyTime now) {
  auto is_running = [](const runtime::SessionEntry& entry) {
    return entry.turn_lock && entry.turn_lock->is_held();
  };
  std::vector<std::string> expired;
  for (const auto& [id, entry] : sessions) {
    // Sessions whose turn lock is held never expire. The now > last_used check keeps the
    // subtraction positive.
    if (now > entry.last_used && now - entry.last_used > kSessionIdleLimit && !is_running(entry)) {
      expired.push_back(id);
    }
  }
  for (const auto& id : expired)
    sessions.erase(id);
  if (sessions.size() <= kMaxLiveSessions) return;

  std::vector<std::pair<SteadyTime, std::string>> idle;
  for (const auto& [id, entry] : sessions) {
    // Running sessions are not eviction candidates, so the table can stay above kMaxLiveSessions
    // while many turns run.
    if (!is_running(entry)) idle.emplace_back(entry.last_used, id);
  }
  // Oldest last_used comes first; the stable sort keeps the map's iteration order among equal
  // times.
  std::stable_sort(idle.begin(), idle.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // With 3 sessions over the limit but only 2 idle, just those 2 are erased, because the loop also
  // stops at the end of the idle list.
  std::size_t excess = sessions.size() - kMaxLiveSessions;
  for (std::size_t idle_idx = 0; idle_idx < idle.size() && excess > 0; ++idle_idx, --excess) {
    sessions.erase(idle[idle_idx].second);
  }
}

}  // namespace velmoran::acp
