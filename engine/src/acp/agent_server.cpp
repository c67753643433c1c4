// Method dispatch and the handlers that do not run a turn.
#include "velmoran/acp/agent_server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_parts.h"
#include "velmoran/acp/acp_error.h"
#include "velmoran/acp/session_state.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/time.h"
#include "velmoran/base/uuid.h"
#include "velmoran/client/engine_client.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/store/conversation.h"
#include "velmoran/store/skill.h"

namespace velmoran::acp {
namespace detail {

// Wraps one update in a session/update notification. The result of notify is dropped, so a failed
// send never fails the caller; the update is simply lost.
void send_session_update(const jsonrpc::ConnectionHandle& connection, std::string_view session_id,
                         json::Json update) {
  json::Json params = json::Json::object();
  params["sessionId"] = session_id;
  params["update"] = std::move(update);
  static_cast<void>(connection.notify("session/update", std::move(params)));
}

// Builds the ACP text content block {"type":"text","text":...}, used both for chunks and for
// replayed user text.
json::Json text_content(std::string_view text) {
  json::Json content = json::Json::object();
  content["type"] = "text";
  content["text"] = text;
  return content;
}

namespace {

// Prebuilds an agent_message_chunk notification around `content`, naming "/update/content/text" as
// the JSON pointer given to `make_join_frame`. Each `notify_piece` call then passes only a
// streamed piece's text against that frame.
std::shared_ptr<const jsonrpc::JoinFrame> chunk_frame(std::string_view session_id,
                                                      json::Json content) {
  json::Json params = json::Json::object();
  params["sessionId"] = session_id;
  params["update"] = json::Json::object();
  params["update"]["sessionUpdate"] = "agent_message_chunk";
  params["update"]["content"] = std::move(content);
  // The content's "text" is a string by construction, so this cannot fail.
  return jsonrpc::make_join_frame("session/update", std::move(params), "/update/content/text")
      .value();
}

}  // namespace

// Both frames are built once here, one for plain text and one for thinking chunks, and each `send`
// reuses them.
ChunkUpdates::ChunkUpdates(jsonrpc::ConnectionHandle connection, std::string_view session_id)
    : connection_(std::move(connection)),
      text_frame_(chunk_frame(session_id, text_content(""))),
      thinking_frame_(chunk_frame(session_id, thinking_chunk_update(""))) {}

// The result of notify_piece is dropped, as in send_session_update, so a failed chunk never
// interrupts the turn.
void ChunkUpdates::send(const std::shared_ptr<const jsonrpc::JoinFrame>& frame,
                        std::string_view text) const {
  static_cast<void>(connection_.notify_piece(frame, text));
}

}  // namespace detail

namespace {

using detail::ServerState;
using detail::text_content;
using jsonrpc::ConnectionHandle;
using jsonrpc::Request;
using jsonrpc::Responder;

// Monotonic time, used for the last_used stamps and for prune_sessions, so a change of the wall
// clock cannot age sessions.
SteadyTime now() {
  return std::chrono::steady_clock::now();
}

// Sends the value as the result, or the engine error mapped by engine_error_to_acp_error. The
// responder is consumed on both paths.
void answer(Responder responder, Result<json::Json> result) {
  if (result.has_value()) {
    static_cast<void>(std::move(responder).respond(std::move(result).value()));
  } else {
    static_cast<void>(
        std::move(responder).respond_error(engine_error_to_acp_error(result.error())));
  }
}

// ---- params shapes --------------------------------------------------------

enum class Shape : std::uint8_t { String, Array, Object, Integer, Any };

// One expected member of params: its key, the JSON type it must have, and whether its absence is
// refused.
struct Field {
  std::string_view key;
  Shape shape;
  bool required;
};

// Integer accepts only JSON integers, so 1.0 is refused. Any accepts every value, null included.
bool has_shape(const json::Json& value, Shape shape) {
  switch (shape) {
    case Shape::String:
      return value.is_string();
    case Shape::Array:
      return value.is_array();
    case Shape::Object:
      return value.is_object();
    case Shape::Integer:
      return value.is_number_integer();
    case Shape::Any:
      return true;
  }
  // Only a value outside the enumerators reaches this line; it keeps every path returning.
  return false;
}

// Null counts as absent for optional fields, as serde-style readers treat it.
std::optional<std::string> shape_fault(const std::optional<json::Json>& params,
                                       std::initializer_list<Field> fields) {
  // Absent params and non-object params give the same message. Fields are checked in list order
  // and the first fault wins, and members not listed are ignored. Example: {"cwd":null} passes
  // when cwd is optional, but fails as "invalid type" when it is required, because null is not a
  // string.
  if (!params || !params->is_object()) return std::string("params must be an object");
  for (const Field& field : fields) {
    auto found = params->find(field.key);
    if (found == params->end() || (!field.required && found->is_null())) {
      if (field.required) return "missing field `" + std::string(field.key) + "`";
      continue;
    }
    if (!has_shape(*found, field.shape)) {
      return "invalid type for field `" + std::string(field.key) + "`";
    }
  }
  return std::nullopt;
}

// Expects `prompt` to be an array, which the caller's shape check ensures. Each block must be an
// object with a string type. Text needs a string text, image and audio need string data and
// mimeType, resource_link needs string name and uri, and resource needs an object resource. Any
// other type is an unknown variant. Only the first fault is reported, and an empty array passes.
std::optional<std::string> prompt_fault(const json::Json& prompt) {
  for (const auto& block : prompt) {
    if (!block.is_object()) return std::string("a prompt block must be an object");
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return std::string("missing field `type`");
    const auto& name = type->get_ref<const std::string&>();
    auto needs = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
      for (auto key : keys) {
        auto found = block.find(key);
        if (found == block.end() || !found->is_string()) {
          return "missing field `" + std::string(key) + "`";
        }
      }
      return std::nullopt;
    };
    if (name == "text") {
      if (auto fault = needs({"text"})) return fault;
    } else if (name == "image") {
      if (auto fault = needs({"data", "mimeType"})) return fault;
    } else if (name == "resource_link") {
      if (auto fault = needs({"name", "uri"})) return fault;
    } else if (name == "audio") {
      if (auto fault = needs({"data", "mimeType"})) return fault;
    } else if (name == "resource") {
      auto resource = block.find("resource");
      if (resource == block.end() || !resource->is_object()) {
        return std::string("missing field `resource`");
      }
    } else {
      return "unknown variant `" + name + "`";
    }
  }
  return std::nullopt;
}

// Answers -32602 and returns true when `fault` holds one.
bool refuse_params(std::optional<std::string> fault, Responder& responder) {
  // Consumes the responder only when it refuses. On false the caller still owns the responder and
  // must answer it.
  if (!fault) return false;
  jsonrpc::RpcError error = jsonrpc::RpcError::invalid_params();
  error.data = json::Json(std::move(*fault));
  static_cast<void>(std::move(responder).respond_error(std::move(error)));
  return true;
}

// Runs `body` as a task of the connection, so a handler that touches files
// never holds up the reading of further messages.
template <class Body>
void in_task(const ConnectionHandle& connection, Responder responder, Body body) {
  // The move-only responder sits behind a shared pointer so the lambda can hold it, and the task
  // moves it out once to answer. The cancellation token is ignored, so a started handler always
  // answers.
  auto shared = std::make_shared<Responder>(std::move(responder));
  static_cast<void>(
      connection.spawn([shared, body = std::move(body)](const CancellationToken&) mutable {
        answer(std::move(*shared), body());
      }));
}

// ---- initialize ----------------------------------------------------------

json::Json setup_description(const AgentEngine& engine) {
  // Collects what a client needs to set up a session: each provider with its models, the MCP
  // server statuses, the skills, the tool definitions, the work dir and the thinking meta key and
  // value. initialize sends it as `_meta`.
  json::Json providers = json::Json::object();
  for (const auto& [name, provider] : engine.config.providers) {
    json::Json entry = json::Json::object();
    entry["default_model"] = provider.default_model;
    entry["models"] = provider.models;
    providers[name] = std::move(entry);
  }
  json::Json models = json::Json::object();
  models["default_provider"] = engine.default_settings.name;
  models["providers"] = std::move(providers);

  json::Json servers = json::Json::array();
  for (const auto& status : engine.mcp_servers) {
    json::Json entry = json::Json::object();
    entry["name"] = status.name;
    entry["transport"] = status.transport;
    if (status.command) entry["command"] = *status.command;
    if (status.url) entry["url"] = *status.url;
    entry["connected"] = status.connected;
    entry["tool_count"] = status.tool_count;
    if (status.error) entry["error"] = *status.error;
    servers.push_back(std::move(entry));
  }

  json::Json description = json::Json::object();
  description["models"] = std::move(models);
  description["mcp_servers"] = std::move(servers);
  // The same lister as the client builder's, so every skill offered here is
  // one session/new accepts.
  if (auto skills = client::list_skill_names(engine.paths.skills_dir); skills.has_value()) {
    // If listing fails, the skills key is left out rather than failing initialize.
    description["skills"] = skills.value();
  }
  json::Json tool_list = json::Json::array();
  for (const auto& definition : engine.registry->definitions()) {
    tool_list.push_back(tools::tool_definition_json(definition));
  }
  description["tools"] = std::move(tool_list);
  description["work_dir"] = engine.work_dir.string();
  description["thinking"] =
      json::Json::object({{"meta_key", kThinkingMetaKey}, {"meta_value", kThinkingMetaValue}});
  return description;
}

json::Json initialize(const ServerState& state, const json::Json& params) {
  // Stores the client's capabilities for the turns that follow, replacing any stored by an earlier
  // initialize. A missing or non-object value is stored as an empty object.
  auto announced = params.find("clientCapabilities");
  state.capabilities->replace(
      announced != params.end() && announced->is_object() ? *announced : json::Json::object());
  json::Json capabilities = json::Json::object();
  capabilities["loadSession"] = true;
  capabilities["promptCapabilities"] =
      json::Json::object({{"image", true}, {"audio", false}, {"embeddedContext", false}});
  capabilities["mcpCapabilities"] = json::Json::object({{"http", false}, {"sse", false}});
  capabilities["sessionCapabilities"] = json::Json::object({{"list", json::Json::object()}});

  json::Json response = json::Json::object();
  // Echoes the client's own protocol version. The shape check has already required it to be an
  // integer, so at() finds it.
  response["protocolVersion"] = params.at("protocolVersion");
  response["agentCapabilities"] = std::move(capabilities);
  response["authMethods"] = json::Json::array();
  response["agentInfo"] = json::Json::object({{"name", kAgentName}, {"version", kAgentVersion}});
  response["_meta"] = setup_description(*state.engine);
  return response;
}

// ---- session/new -----------------------------------------------------------

Result<std::shared_ptr<const llm::LlmProvider>> provider_for(const AgentEngine& engine,
                                                             const llm::ResolvedProvider& wanted) {
  // Returns an empty pointer when no builder is configured or when the wanted settings equal the
  // engine defaults. Only sessions that differ from the defaults get a provider of their own.
  if (!engine.build_session_provider || wanted == engine.default_settings) {
    return std::shared_ptr<const llm::LlmProvider>();
  }
  return engine.build_session_provider(wanted);
}

// Reads the session back from the table, so the modes and config options describe what was stored,
// not what was asked.
Result<json::Json> answer_with_options(const AgentEngine& engine, const std::string& id,
                                       bool with_id) {
  auto summary = VELMORAN_TRY(runtime::lookup_session(*engine.sessions, id));
  json::Json response = json::Json::object();
  if (with_id) response["sessionId"] = id;
  response["modes"] = session_mode_state(summary.mode == core::AgentMode::Architect);
  response["configOptions"] = session_config_options(engine.config, summary.model, summary.effort);
  return response;
}

// Malformed `_meta` parts are ignored, not refused. A non-string model is dropped, and a skills
// array with any non-string element is dropped whole. Example: ["a", 1] gives no skills at all.
Result<json::Json> new_session(const AgentEngine& engine, const json::Json& params) {
  std::vector<std::string> skills;
  std::optional<std::string> model;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    if (auto wanted = meta->find("model"); wanted != meta->end() && wanted->is_string()) {
      model = wanted->get<std::string>();
    }
    if (auto names = meta->find("skills");
        names != meta->end() && names->is_array() &&
        std::all_of(names->begin(), names->end(), [](const auto& n) { return n.is_string(); })) {
      for (const auto& name : *names)
        skills.push_back(name.template get<std::string>());
    }
  }
  // The id is made first, but nothing is stored until the model, the provider and every skill have
  // been checked, so a failed request leaves no session behind.
  Uuid uuid = Uuid::new_v4();
  std::string id = uuid.to_string();
  llm::ResolvedProvider settings =
      model ? VELMORAN_TRY(llm::resolve_provider(engine.config, *model)) : engine.default_settings;
  auto provider = VELMORAN_TRY(provider_for(engine, settings));
  // Every named skill must resolve, and the first unknown name fails the whole request. The
  // resolved paths are discarded; only the names go into the entry.
  for (const auto& name : skills) {
    VELMORAN_TRY(store::resolve_skill_path(engine.paths.skills_dir, name));
  }
  // The shape check required cwd as a string, so at() and get succeed here.
  std::filesystem::path cwd = canonical_or_given(params.at("cwd").get<std::string>());
  std::filesystem::path work_dir = resolve_session_cwd(cwd, engine.work_dir);
  runtime::SessionEntry entry = runtime::new_session_entry(
      uuid, std::move(settings), std::move(provider), cwd, work_dir, std::move(skills));
  // The insert and the pruning happen under one write lock. insert_or_assign replaces any entry
  // already under the same id.
  engine.sessions->write([&](runtime::SessionTable::Map& sessions) {
    sessions.insert_or_assign(id, std::move(entry));
    prune_sessions(sessions, now());
  });
  return answer_with_options(engine, id, true);
}

// ---- session/list and session/load -----------------------------------------

Result<json::Json> list_sessions(const AgentEngine& engine, const json::Json& params) {
  // The cwd filter is optional. cursor passes the shape check but is never read, so every matching
  // session comes back in one response.
  std::optional<std::filesystem::path> filter;
  if (auto cwd = params.find("cwd"); cwd != params.end() && cwd->is_string()) {
    filter = canonical_or_given(cwd->get<std::string>());
  }
  auto metas = VELMORAN_TRY(runtime::list_stored_sessions(engine.paths.history_dir, filter));
  json::Json sessions = json::Json::array();
  for (const auto& meta : metas) {
    json::Json info = json::Json::object();
    info["sessionId"] = meta.id.to_string();
    // A session stored without a cwd is listed with "/".
    info["cwd"] = meta.cwd ? meta.cwd->string() : std::string("/");
    if (meta.title) info["title"] = *meta.title;
    // The timestamp is written in RFC 3339 with the numeric-offset designator.
    info["updatedAt"] = format_rfc3339(meta.updated_at, UtcDesignator::NumericOffset);
    sessions.push_back(std::move(info));
  }
  return json::Json::object({{"sessions", std::move(sessions)}});
}

// A provider that exists in the config but fails validation is refused here, before anything is
// built from it.
Result<const config::ProviderConfig*> find_valid_provider(const config::Config& config,
                                                          std::string_view name) {
  const config::ProviderConfig* provider = VELMORAN_TRY(config::find_provider(config, name));
  VELMORAN_TRY(llm::validate_provider(name, *provider));
  return provider;
}

// Used when a stored session names a provider but no model; the provider's default model is taken.
Result<llm::ResolvedProvider> build_named_provider(const AgentEngine& engine,
                                                   std::string_view name) {
  const config::ProviderConfig* provider = VELMORAN_TRY(find_valid_provider(engine.config, name));
  return llm::build_resolved_provider(engine.config.max_iterations, name, *provider,
                                      provider->default_model);
}

// The replay updates of one stored message, in block order.
std::vector<json::Json> replay_updates(const llm::Message& message,
                                       const tools::ToolExecutor& registry) {
  // User text and images become user_message_chunk, and assistant text and thinking become
  // agent_message_chunk, with empty ones skipped. Tool uses become tool_call updates marked
  // in_progress, and tool results become tool_call_update marked completed or failed. Any other
  // block or role yields nothing.
  std::vector<json::Json> updates;
  auto chunk = [&](std::string_view kind, json::Json content) {
    json::Json update = json::Json::object();
    update["sessionUpdate"] = kind;
    update["content"] = std::move(content);
    updates.push_back(std::move(update));
  };
  for (const auto& block : message.content) {
    if (message.role == llm::Role::User) {
      if (const auto* text = std::get_if<llm::TextBlock>(&block)) {
        chunk("user_message_chunk", text_content(text->text));
      } else if (const auto* image = std::get_if<llm::ImageBlock>(&block)) {
        chunk("user_message_chunk",
              json::Json::object(
                  {{"type", "image"}, {"data", image->data}, {"mimeType", image->mime_type}}));
      }
    } else if (message.role == llm::Role::Assistant) {
      if (const auto* text = std::get_if<llm::TextBlock>(&block)) {
        if (!text->text.empty()) chunk("agent_message_chunk", text_content(text->text));
      } else if (const auto* thinking = std::get_if<llm::ThinkingBlock>(&block)) {
        if (!thinking->thinking.empty()) {
          chunk("agent_message_chunk", thinking_chunk_update(thinking->thinking));
        }
      } else if (const auto* call = std::get_if<llm::ToolUseBlock>(&block)) {
        json::Json update = json::Json::object();
        update["sessionUpdate"] = "tool_call";
        update["toolCallId"] = call->id;
        update["title"] = call->name;
        // A tool whose kind is Other sends no kind key at all.
        tools::ToolKind kind = registry.traits(call->name).kind;
        if (kind != tools::ToolKind::Other) update["kind"] = tools::tool_kind_name(kind);
        update["status"] = "in_progress";
        // rawInput is left out when tool_call_raw_input gives nothing for the arguments.
        if (auto raw_input = tool_call_raw_input(call->arguments)) {
          update["rawInput"] = std::move(*raw_input);
        }
        updates.push_back(std::move(update));
      }
    } else if (message.role == llm::Role::Tool) {
      if (const auto* result = std::get_if<llm::ToolResultBlock>(&block)) {
        json::Json update = json::Json::object();
        update["sessionUpdate"] = "tool_call_update";
        update["toolCallId"] = result->tool_call_id;
        update["status"] = result->is_error ? "failed" : "completed";
        update["rawOutput"] = result->content;
        updates.push_back(std::move(update));
      }
    }
  }
  return updates;
}

Result<json::Json> load_session(const AgentEngine& engine, const ConnectionHandle& connection,
                                const json::Json& params) {
  // The id is parsed before anything is read, so a malformed id is reported as invalid params
  // rather than as a missing conversation.
  const std::string id = params.at("sessionId").get<std::string>();
  auto uuid = Uuid::parse(id);
  if (!uuid) return EngineError::invalid_argument(std::string(kInvalidSessionIdFormat));
  store::Conversation conversation =
      VELMORAN_TRY(store::load_conversation(engine.paths.history_dir, *uuid));
  const store::ConversationMeta& meta = conversation.meta;

  std::optional<std::string> warning;
  llm::ResolvedProvider settings = engine.default_settings;
  // With a stored provider, a stored model is checked against it, or else that provider's default
  // model is built. If this fails, the load continues on the defaults and a warning is queued
  // instead of failing. A stored model with no provider is put onto the default provider's
  // settings.
  if (meta.provider) {
    auto restored = meta.model
                        ? llm::check_model_allowed(engine.config, *meta.provider, *meta.model)
                        : build_named_provider(engine, *meta.provider);
    if (restored.has_value()) {
      settings = std::move(restored).value();
    } else {
      warning = fill_placeholders(kRestoreWarning, {*meta.provider, restored.error().to_string(),
                                                    engine.default_settings.name});
    }
  } else if (meta.model) {
    settings.model = *meta.model;
  }
  // A stored effort overrides the effort of whichever settings were chosen above.
  if (meta.effort) settings.effort = *meta.effort;
  auto provider = VELMORAN_TRY(provider_for(engine, settings));
  std::filesystem::path cwd = canonical_or_given(params.at("cwd").get<std::string>());
  std::filesystem::path work_dir = resolve_session_cwd(cwd, engine.work_dir);

  // Every spelling of the id loads the one live session of its UUID; the
  // replay and the errors keep the spelling of this request.
  const std::string key = uuid->to_string();
  // Runs under one write lock. A session that is already live is only touched, so it keeps its
  // current settings, and the settings restored above go unused. Otherwise a new entry is made
  // from the stored meta, with Code as the mode when none was stored.
  auto summary = engine.sessions->write(
      [&](runtime::SessionTable::Map& sessions) -> Result<runtime::SessionSummary> {
        if (auto live = sessions.find(key); live != sessions.end()) {
          live->second.last_used = now();
        } else {
          runtime::SessionEntry entry =
              runtime::new_session_entry(*uuid, settings, provider, cwd, work_dir, meta.skills);
          entry.mode = meta.mode.value_or(core::AgentMode::Code);
          entry.effort_override = meta.effort;
          sessions.insert_or_assign(key, std::move(entry));
        }
        // Pruning runs before the lookup, so if it removes this key the load reports the session
        // as not found.
        prune_sessions(sessions, now());
        auto live = sessions.find(key);
        if (live == sessions.end()) {
          return EngineError::other(fill_placeholders(runtime::kSessionNotFound, {id}));
        }
        // A session with a turn running is refused as busy rather than loaded.
        if (live->second.turn_lock->is_held()) return EngineError::prompt_in_flight(id);
        return runtime::SessionSummary{live->second.settings.name, live->second.settings.model,
                                       live->second.mode, live->second.settings.effort};
      });
  if (!summary.has_value()) return std::move(summary).error();

  // The warning and the replay go out as notifications before this function returns its response,
  // so the client holds the history when the load answer arrives.
  if (warning) {
    json::Json update = json::Json::object();
    update["sessionUpdate"] = "agent_message_chunk";
    update["content"] = text_content(*warning);
    detail::send_session_update(connection, id, std::move(update));
  }
  for (const auto& message : conversation.messages) {
    for (auto& update : replay_updates(message, *engine.registry)) {
      detail::send_session_update(connection, id, std::move(update));
    }
  }
  json::Json response = json::Json::object();
  response["modes"] = session_mode_state(summary->mode == core::AgentMode::Architect);
  response["configOptions"] =
      session_config_options(engine.config, summary->model, summary->effort);
  return response;
}

// ---- set_mode, set_config_option, cancel -----------------------------------

Result<json::Json> set_mode(const AgentEngine& engine, const json::Json& params) {
  const std::string id = params.at("sessionId").get<std::string>();
  const std::string& mode_id = params.at("modeId").get_ref<const std::string&>();
  // The mode text is checked before the table is touched; an unknown mode is an invalid argument,
  // which is sent as invalid params.
  auto mode = core::parse_agent_mode(mode_id);
  if (!mode)
    return EngineError::invalid_argument(fill_placeholders(kUnknownSessionMode, {mode_id}));
  // An id that session_key cannot turn into a key is reported as not found, just like an id with
  // no entry.
  const std::optional<std::string> key = runtime::session_key(id);
  if (!key) return EngineError::other(fill_placeholders(runtime::kSessionNotFound, {id}));
  auto changed = engine.sessions->write([&](runtime::SessionTable::Map& sessions) -> Result<void> {
    auto found = sessions.find(*key);
    if (found == sessions.end()) {
      return EngineError::other(fill_placeholders(runtime::kSessionNotFound, {id}));
    }
    found->second.mode = *mode;
    found->second.last_used = now();
    return ok();
  });
  if (!changed.has_value()) return std::move(changed).error();
  return json::Json::object();
}

// Reads a snapshot, builds the provider outside the lock so the table is never held while
// building, then commits only if the session is unchanged. If another writer changed it in
// between, the loop retries with fresh settings. It ends when the commit succeeds or when the
// session has gone.
Result<void> set_effort(const AgentEngine& engine, const std::string& id, config::Effort effort) {
  const std::optional<std::string> key = runtime::session_key(id);
  if (!key) return EngineError::other(fill_placeholders(runtime::kSessionNotFound, {id}));
  for (;;) {
    struct Snapshot {
      llm::ResolvedProvider settings;
      std::optional<config::Effort> effort_override;
    };
    auto snapshot =
        engine.sessions->read([&](const runtime::SessionTable::Map& sessions) -> Result<Snapshot> {
          auto found = sessions.find(*key);
          if (found == sessions.end()) {
            return EngineError::other(fill_placeholders(runtime::kSessionNotFound, {id}));
          }
          return Snapshot{found->second.settings, found->second.effort_override};
        });
    if (!snapshot.has_value()) return std::move(snapshot).error();
    llm::ResolvedProvider wanted = snapshot->settings;
    wanted.effort = effort;
    auto provider = VELMORAN_TRY(provider_for(engine, wanted));
    auto committed =
        engine.sessions->write([&](runtime::SessionTable::Map& sessions) -> Result<bool> {
          auto found = sessions.find(*key);
          if (found == sessions.end()) {
            return EngineError::other(fill_placeholders(runtime::kSessionNotFound, {id}));
          }
          runtime::SessionEntry& entry = found->second;
          const llm::ResolvedProvider& before = snapshot->settings;
          // Name, model, effort and override are all compared. Any difference means a concurrent
          // change, and returning false restarts the loop.
          if (entry.settings.name != before.name || entry.settings.model != before.model ||
              entry.settings.effort != before.effort ||
              entry.effort_override != snapshot->effort_override) {
            return false;
          }
          entry.settings = wanted;
          entry.provider = provider;
          entry.effort_override = effort;
          entry.last_used = now();
          return true;
        });
    if (!committed.has_value()) return std::move(committed).error();
    if (committed.value()) return ok();
  }
}

// Only model and effort are accepted, and the value must be a string id. `refuse` answers invalid
// params at once, while an engine failure goes through `answer` at the end.
void set_config_option(const AgentEngine& engine, const json::Json& params, Responder responder) {
  const std::string id = params.at("sessionId").get<std::string>();
  const std::string& config_id = params.at("configId").get_ref<const std::string&>();
  auto refuse = [&](std::string text) {
    jsonrpc::RpcError error = jsonrpc::RpcError::invalid_params();
    error.data = json::Json(std::move(text));
    static_cast<void>(std::move(responder).respond_error(std::move(error)));
  };
  if (config_id != "model" && config_id != "effort") {
    return refuse(fill_placeholders(kUnknownConfigOption, {config_id}));
  }
  const json::Json& value = params.at("value");
  if (!value.is_string()) return refuse(fill_placeholders(kConfigOptionNeedsValueId, {config_id}));
  const std::string& value_id = value.get_ref<const std::string&>();
  // Every failure is gathered as a Result here, so the responder is answered exactly once below.
  auto changed = [&]() -> Result<json::Json> {
    if (config_id == "model") {
      auto settings = VELMORAN_TRY(llm::resolve_provider(engine.config, value_id));
      // A model change goes to set_session_model with a builder that applies the same
      // default-or-build rule as provider_for.
      runtime::BuildSessionProvider build = [&engine](const llm::ResolvedProvider& wanted) {
        return provider_for(engine, wanted);
      };
      VELMORAN_TRY(runtime::set_session_model(*engine.sessions, id, std::move(settings), build));
    } else {
      auto effort = config::effort_from_text(value_id);
      if (!effort) {
        return EngineError::invalid_argument(fill_placeholders(kUnknownEffort, {value_id}));
      }
      VELMORAN_TRY(set_effort(engine, id, *effort));
    }
    // Reads the session back after the change, so the returned options show the stored state.
    auto summary = VELMORAN_TRY(runtime::lookup_session(*engine.sessions, id));
    return json::Json::object(
        {{"configOptions", session_config_options(engine.config, summary.model, summary.effort)}});
  }();
  answer(std::move(responder), std::move(changed));
}

// Unknown or malformed ids are ignored, because a notification has no reply. Otherwise the
// session's cancellation token fires and last_used is refreshed.
void cancel_session(const AgentEngine& engine, const std::string& id) {
  const std::optional<std::string> key = runtime::session_key(id);
  if (!key) return;
  engine.sessions->write([&](runtime::SessionTable::Map& sessions) {
    auto found = sessions.find(*key);
    if (found == sessions.end()) return;
    found->second.last_used = now();
    found->second.cancel.cancel();
  });
}

}  // namespace

// Each handler checks the shape of params first and answers -32602 on a fault. Each handler holds
// its own copy of state, which shares the engine and capabilities by pointer. initialize and
// set_mode answer inline. new, list, load and set_config_option run as connection tasks, and
// prompt goes to handle_prompt.
jsonrpc::Dispatcher make_agent_dispatcher(std::shared_ptr<const AgentEngine> engine,
                                          std::shared_ptr<ClientCapabilities> capabilities) {
  ServerState state{std::move(engine), std::move(capabilities)};
  jsonrpc::Dispatcher dispatcher;
  dispatcher.on_request("initialize", [state](ConnectionHandle, Request request, Responder reply) {
    if (refuse_params(shape_fault(request.params, {{"protocolVersion", Shape::Integer, true},
                                                   {"clientCapabilities", Shape::Object, false}}),
                      reply)) {
      return;
    }
    static_cast<void>(std::move(reply).respond(initialize(state, *request.params)));
  });
  dispatcher.on_request(
      "session/new", [state](ConnectionHandle connection, Request request, Responder reply) {
        if (refuse_params(shape_fault(request.params, {{"cwd", Shape::String, true},
                                                       {"mcpServers", Shape::Array, false},
                                                       {"_meta", Shape::Object, false}}),
                          reply)) {
          return;
        }
        in_task(connection, std::move(reply), [state, params = std::move(*request.params)] {
          return new_session(*state.engine, params);
        });
      });
  dispatcher.on_request(
      "session/prompt", [state](ConnectionHandle connection, Request request, Responder reply) {
        auto fault = shape_fault(
            request.params, {{"sessionId", Shape::String, true}, {"prompt", Shape::Array, true}});
        // Prompt blocks are checked only after the outer shape has passed, so at() finds an array.
        if (!fault) fault = prompt_fault(request.params->at("prompt"));
        if (refuse_params(std::move(fault), reply)) return;
        detail::handle_prompt(state, connection, std::move(*request.params), std::move(reply));
      });
  dispatcher.on_request(
      "session/list", [state](ConnectionHandle connection, Request request, Responder reply) {
        // Unlike the other methods, session/list accepts missing params and treats them as an
        // empty object.
        if (!request.params) request.params = json::Json::object();
        if (refuse_params(shape_fault(request.params, {{"cwd", Shape::String, false},
                                                       {"cursor", Shape::String, false}}),
                          reply)) {
          return;
        }
        in_task(connection, std::move(reply), [state, params = std::move(*request.params)] {
          return list_sessions(*state.engine, params);
        });
      });
  dispatcher.on_request("session/load", [state](ConnectionHandle connection, Request request,
                                                Responder reply) {
    if (refuse_params(shape_fault(request.params, {{"sessionId", Shape::String, true},
                                                   {"cwd", Shape::String, true},
                                                   {"mcpServers", Shape::Array, false}}),
                      reply)) {
      return;
    }
    // The connection is captured so the task can send replay notifications before it answers.
    in_task(connection, std::move(reply), [state, connection, params = std::move(*request.params)] {
      return load_session(*state.engine, connection, params);
    });
  });
  dispatcher.on_request("session/set_config_option", [state](ConnectionHandle connection,
                                                             Request request, Responder reply) {
    if (refuse_params(shape_fault(request.params, {{"sessionId", Shape::String, true},
                                                   {"configId", Shape::String, true},
                                                   {"value", Shape::Any, true}}),
                      reply)) {
      return;
    }
    // set_config_option answers by itself, since it can refuse before any engine call, so it is
    // spawned directly rather than through in_task.
    auto shared = std::make_shared<Responder>(std::move(reply));
    static_cast<void>(connection.spawn(
        [state, shared, params = std::move(*request.params)](const CancellationToken&) {
          set_config_option(*state.engine, params, std::move(*shared));
        }));
  });
  dispatcher.on_request(
      "session/set_mode", [state](ConnectionHandle, Request request, Responder reply) {
        if (refuse_params(shape_fault(request.params, {{"sessionId", Shape::String, true},
                                                       {"modeId", Shape::String, true}}),
                          reply)) {
          return;
        }
        answer(std::move(reply), set_mode(*state.engine, *request.params));
      });
  dispatcher.on_notification(
      "session/cancel", [state](ConnectionHandle, jsonrpc::Notification note) {
        // A malformed cancel is dropped without any reply.
        if (shape_fault(note.params, {{"sessionId", Shape::String, true}})) return;
        cancel_session(*state.engine, note.params->at("sessionId").get<std::string>());
      });
  return dispatcher;
}

// Runs one connection until it closes or the token fires, then reports the connection's end error
// if there is one.
Result<void> serve_acp_agent(std::shared_ptr<const AgentEngine> engine,
                             std::unique_ptr<jsonrpc::Transport> transport,
                             const CancellationToken& token) {
  auto capabilities = std::make_shared<ClientCapabilities>();
  auto connection = VELMORAN_TRY(jsonrpc::Connection::start(
      std::move(transport), make_agent_dispatcher(std::move(engine), std::move(capabilities))));
  // The wait's own result is dropped; only end_error decides the outcome.
  static_cast<void>(connection->wait_closed(token));
  auto failure = connection->end_error();
  // close runs whether or not there was a failure, before the result is returned.
  connection->close();
  if (failure) return *failure;
  return ok();
}

}  // namespace velmoran::acp
