/*
 * Reads a remote server's REST endpoints using GET requests. Each public method calls
 * `State::rest_get` with a path and a reader. The path is resolved against the base URL, fetched
 * with an optional bearer token, collected into a body no larger than `max_body_bytes`, and
 * decoded; the result is then converted into the DTOs the connection returns. Any decode or size
 * failure becomes one invalid-response error naming the path and URL, so the readers' own messages
 * are dropped. The HTTP client is created once, with its connect, read and total timeouts all set
 * to `limits.timeout`.
 */
#include "velmoran/app/connection/remote_rest.h"

#include <utility>

#include "connection/remote_records.h"
#include "velmoran/app/connection/session_conversions.h"
#include "velmoran/app/dto/config_records.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/uuid.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/tools/http_status.h"

namespace velmoran::app {

namespace {

// How a failure of the HTTP client names the request it concerns.
constexpr std::string_view kForUrl = "{} for url ({})";
// Used both for listing sessions and as the prefix for fetching one session.
constexpr std::string_view kSessionsPath = "/api/sessions";

// The text of an HTTP client failure: libcurl's own for a request failure.
std::string client_failure_text(const EngineError& error) {
  // A request failure carries its own message, which is used on its own; any other error is
  // rendered whole.
  if (const auto* request = error.request()) return request->message;
  return error.to_string();
}

}  // namespace

// Settings fixed at creation plus the HTTP client shared by every request.
struct RemoteRest::State {
  std::string base_url;
  std::optional<std::string> token;
  RestLimits limits;
  std::shared_ptr<llm::HttpClient> client;

  // GET `path` and the whole body of a 2xx answer, read with `reader`.
  template <class Reader>
  Result<json::ReadType<Reader>> rest_get(std::string_view path, Reader&& reader) const {
    const std::string url = VELMORAN_TRY(request_url(path));
    const std::string body = VELMORAN_TRY(fetch(path, url));
    auto decoded = remote::decode_rest_body(body, std::forward<Reader>(reader));
    // The reader's error is replaced by the generic invalid-response error.
    if (!decoded.has_value()) return invalid_response(path, url);
    return decoded;
  }

  Result<std::string> request_url(std::string_view path) const {
    // Joins the base URL and the path; a failure is reported through `kInvalidRestUrl`.
    auto url = llm::resolve_url(base_url, path);
    if (url.has_value()) return url;
    return EngineError::internal(
        fill_placeholders(kInvalidRestUrl, {client_failure_text(url.error())}));
  }

  // Sends the GET and reads the body of a 2xx answer, up to the size limit.
  Result<std::string> fetch(std::string_view path, const std::string& url) const {
    llm::HeaderList headers;
    // The Authorization header is sent only when a token was given.
    if (token) headers.push_back({"Authorization", "Bearer " + *token});
    // Requests cannot be cancelled from outside; only the client's timeouts bound them.
    const CancellationToken never_cancelled;
    auto response = llm::get(*client, url, headers, never_cancelled);
    if (!response.has_value()) {
      const std::string described =
          fill_placeholders(kForUrl, {client_failure_text(response.error()), url});
      return EngineError::internal(fill_placeholders(kRestGetFailed, {path, described}));
    }
    // The body of a refusal is never read; dropping the response ends it.
    if (response->status() < 200 || response->status() > 299) {
      return EngineError::internal(
          fill_placeholders(kRestGetStatus, {path, tools::http_status_text(response->status())}));
    }
    std::string body;
    for (;;) {
      // Reads until an empty chunk, which marks the end of the body. A read error or a body that
      // would exceed the limit gives the invalid-response error. For example, with a 1000-byte
      // limit, 900 bytes already read and a 200-byte chunk, 1100 > 1000, so the read fails before
      // that chunk is appended.
      auto piece = response->next_chunk(never_cancelled);
      if (!piece.has_value()) return invalid_response(path, url);
      if (!piece->has_value()) return body;
      if (body.size() + (*piece)->size() > limits.max_body_bytes) {
        return invalid_response(path, url);
      }
      body += **piece;
    }
  }

  static EngineError invalid_response(std::string_view path, const std::string& url) {
    return EngineError::internal(fill_placeholders(
        kRestInvalidResponse, {path, fill_placeholders(kRestDecodeFailed, {url})}));
  }
};

// The HTTP client is created before any state is stored; if creation fails, its error is returned
// and no `RemoteRest` exists.
Result<std::unique_ptr<RemoteRest>> RemoteRest::create(std::string base_url,
                                                       std::optional<std::string> token,
                                                       RestLimits limits) {
  llm::HttpClientOptions options;
  options.connect_timeout = limits.timeout;
  options.read_timeout = limits.timeout;
  options.total_timeout = limits.timeout;
  auto state = std::make_unique<State>();
  state->client = VELMORAN_TRY(llm::HttpClient::create(options));
  state->base_url = std::move(base_url);
  state->token = std::move(token);
  state->limits = limits;
  return std::unique_ptr<RemoteRest>(new RemoteRest(std::move(state)));
}

RemoteRest::RemoteRest(std::unique_ptr<State> state) : state_(std::move(state)) {}
RemoteRest::~RemoteRest() = default;

const std::string& RemoteRest::base_url() const {
  return state_->base_url;
}

Result<std::string> RemoteRest::work_dir() {
  // Each call fetches /api/config again; nothing is cached between calls.
  remote::RestConfig config =
      VELMORAN_TRY(state_->rest_get("/api/config", &remote::read_rest_config));
  return std::move(config.work_dir);
}

Result<EffortLevel> RemoteRest::provider_effort(std::string_view provider) {
  const remote::RestConfig config =
      VELMORAN_TRY(state_->rest_get("/api/config", &remote::read_rest_config));
  const auto found = config.providers.find(std::string(provider));
  // A provider the server's config does not list is an invalid argument, not an internal error.
  if (found == config.providers.end()) {
    return EngineError::invalid_argument(fill_placeholders(kUnknownProvider, {provider}));
  }
  return effort_level_of(found->second.effort);
}

Result<std::vector<std::string>> RemoteRest::list_skills() {
  // The body must be a JSON array of strings.
  return state_->rest_get("/api/skills", &json::read<std::vector<std::string>>);
}

Result<std::vector<McpStatusDto>> RemoteRest::list_mcp_statuses() {
  return state_->rest_get("/api/mcp-servers", [](const json::Json& value) {
    return json::read_sequence(value, &remote::read_mcp_status);
  });
}

Result<std::vector<ToolSummaryDto>> RemoteRest::list_tools() {
  return state_->rest_get("/api/tools", [](const json::Json& value) {
    return json::read_sequence(value, &remote::read_tool);
  });
}

Result<ModelsDto> RemoteRest::list_models() {
  const client::ModelsInfo info =
      VELMORAN_TRY(state_->rest_get("/api/models", &remote::read_models_info));
  return models_dto(info);
}

Result<std::vector<ConversationMetaDto>> RemoteRest::list_sessions() {
  // Each element goes through the metadata reader, which checks the minimum length of array forms.
  const auto metas = VELMORAN_TRY(state_->rest_get(kSessionsPath, [](const json::Json& value) {
    return json::read_sequence(value, &remote::read_conversation_meta);
  }));
  std::vector<ConversationMetaDto> sessions;
  sessions.reserve(metas.size());
  for (const auto& meta : metas)
    sessions.push_back(session_meta_to_dto(meta));
  return sessions;
}

Result<ConversationDto> RemoteRest::get_conversation(const std::string& session_id) {
  // Only a UUID may go into the path: text such as "../config" would
  // otherwise reach another endpoint, token and all.
  if (!Uuid::parse(session_id)) {
    return EngineError::invalid_argument(std::string(kInvalidSessionId));
  }
  // Safe to build only after the UUID check above; the id becomes the last path segment.
  const std::string path = std::string(kSessionsPath) + "/" + session_id;
  store::Conversation conversation =
      VELMORAN_TRY(state_->rest_get(path, &remote::read_conversation));
  return conversation_to_dto(std::move(conversation));
}

}  // namespace velmoran::app
