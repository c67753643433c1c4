/*
 * Answers the server's REST GET requests with a status and a compact JSON body. answer_rest_get
 * strips the query string and picks a builder by path: config, models, MCP server statuses, tool
 * definitions, skill names, the stored sessions, or one session under kSessionsPrefix. Failures
 * from the engine or the store become 500 with an {"error": text} body, and a path that matches
 * nothing becomes 404. Session metadata is shown in the same JSON form the conversation file
 * writes, by way of meta_json.
 */
#include "velmoran/serve/rest.h"

#include <optional>
#include <utility>

#include "velmoran/base/uuid.h"
#include "velmoran/client/models_info.h"
#include "velmoran/llm/message_json.h"
#include "velmoran/runtime/turn_preparation.h"
#include "velmoran/store/conversation.h"
#include "velmoran/tools/tool.h"

namespace velmoran::serve {
namespace {

using json::Json;

constexpr std::string_view kSessionsPrefix = "/api/sessions/";

RestAnswer json_answer(const Json& value) {
  return RestAnswer{200, json::to_compact(value)};
}

// Every error body has the one shape {"error": text}, whatever the status.
RestAnswer error_answer(unsigned status, std::string_view text) {
  return RestAnswer{status, json::to_compact(Json{{"error", std::string(text)}})};
}

RestAnswer engine_failure(const EngineError& error) {
  return error_answer(500, error.to_string());
}

// The settings a client may see: no key, no key variable, nothing of the MCP
// servers' environments or headers, which often hold tokens.
Json public_config(const client::EngineClient& engine) {
  const config::Config& settings = engine.config();
  Json providers = Json::object();
  for (const auto& [name, provider] : settings.providers) {
    Json entry = Json::object();
    // kind is written only when set, so a provider without one has no kind member at all rather
    // than a null.
    if (provider.kind) entry["kind"] = std::string(config::to_text(*provider.kind));
    entry["api_base"] = provider.api_base;
    entry["default_model"] = provider.default_model;
    entry["models"] = provider.models;
    entry["effort"] = std::string(config::to_text(provider.effort));
    providers[name] = std::move(entry);
  }
  return Json{{"work_dir", engine.paths().work_dir.string()},
              {"default_provider", settings.default_provider},
              {"max_iterations", settings.max_iterations},
              {"allow_shell", settings.allow_shell},
              {"default_skills", settings.default_skills},
              {"providers", std::move(providers)}};
}

Json models_json(const client::ModelsInfo& info) {
  Json providers = Json::object();
  for (const auto& [name, models] : info.providers) {
    providers[name] = Json{{"default_model", models.default_model}, {"models", models.models}};
  }
  return Json{{"default_provider", info.default_provider}, {"providers", std::move(providers)}};
}

Json mcp_statuses_json(const std::vector<client::McpServerStatus>& statuses) {
  Json list = Json::array();
  for (const auto& status : statuses) {
    list.push_back(Json{{"name", status.name},
                        {"transport", status.transport},
                        {"connected", status.connected},
                        {"tool_count", status.tool_count},
                        {"error", status.error ? Json(*status.error) : Json()}});
  }
  return list;
}

Json tools_json(const client::EngineClient& engine) {
  Json list = Json::array();
  for (const auto& definition : engine.tools()->definitions()) {
    list.push_back(tools::tool_definition_json(definition));
  }
  return list;
}

// The metadata's JSON form as the conversation file writes it.
Result<Json> meta_json(const store::ConversationMeta& meta) {
  // The whole envelope goes through the store's own serializer and is parsed back, so the meta
  // shown here follows the file's format. A failure in either step is returned as is.
  const std::string text = VELMORAN_TRY(store::conversation_envelope_to_json(meta));
  Json envelope = VELMORAN_TRY(json::parse(text));
  return std::move(envelope["meta"]);
}

RestAnswer sessions_answer(const client::EngineClient& engine) {
  auto listed = runtime::list_stored_sessions(engine.paths().history_dir, std::nullopt);
  if (!listed.has_value()) return engine_failure(listed.error());
  Json list = Json::array();
  for (const auto& meta : listed.value()) {
    auto entry = meta_json(meta);
    // One metadata entry that fails to convert fails the whole listing with 500, rather than being
    // left out.
    if (!entry.has_value()) return engine_failure(entry.error());
    list.push_back(std::move(entry).value());
  }
  return json_answer(list);
}

RestAnswer conversation_answer(const client::EngineClient& engine, std::string_view id_text) {
  // Only a UUID may name a file in the history folder: anything else (a
  // "..", a slash, an escape) is refused before the folder is touched.
  const std::optional<Uuid> id = Uuid::parse(id_text);
  // An id that Uuid::parse rejects is answered 400 without any store access.
  if (!id) return error_answer(400, kInvalidSessionId);
  auto loaded = store::load_conversation(engine.paths().history_dir, *id);
  if (!loaded.has_value()) {
    // A load failure of kind Other is answered 404 kSessionNotFound; every other kind becomes a
    // 500 carrying the error's text.
    if (loaded.error().kind() == EngineError::Kind::Other) {
      return error_answer(404, kSessionNotFound);
    }
    return engine_failure(loaded.error());
  }
  auto meta = meta_json(loaded->meta);
  if (!meta.has_value()) return engine_failure(meta.error());
  Json messages = Json::array();
  // Messages keep their stored order, each converted by message_to_value.
  for (const auto& message : loaded->messages)
    messages.push_back(llm::message_to_value(message));
  return json_answer(Json{{"meta", std::move(meta).value()}, {"messages", std::move(messages)}});
}

}  // namespace

RestAnswer answer_rest_get(const client::EngineClient& engine, std::string_view target) {
  // find returns npos when there is no '?', and substr then keeps the whole target. For example,
  // "/api/sessions/abc?x=1" becomes "/api/sessions/abc".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/config") return json_answer(public_config(engine));
  if (path == "/api/models") return json_answer(models_json(client::models_info(engine.config())));
  if (path == "/api/mcp-servers") return json_answer(mcp_statuses_json(engine.mcp_statuses()));
  if (path == "/api/tools") return json_answer(tools_json(engine));
  if (path == "/api/skills") {
    auto names = client::list_skill_names(engine.paths().skills_dir);
    if (!names.has_value()) return engine_failure(names.error());
    return json_answer(Json(names.value()));
  }
  // The exact path lists the sessions. Only a longer path with the trailing slash names one
  // session, so "/api/sessions/abc" passes "abc" to conversation_answer.
  if (path == "/api/sessions") return sessions_answer(engine);
  if (path.starts_with(kSessionsPrefix)) {
    return conversation_answer(engine, path.substr(kSessionsPrefix.size()));
  }
  // Any other path, including one under the REST prefix that no branch matched, gets 404
  // kNotFound.
  return error_answer(404, kNotFound);
}

}  // namespace velmoran::serve
