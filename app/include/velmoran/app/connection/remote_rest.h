// `RemoteRest`: the read-only REST side of a remote server — its work
// folder, a provider's configured effort, skills, MCP server statuses,
// tools, models, the stored sessions and one conversation — each read with
// one GET under "/api/" and decoded strictly.
//
//   auto rest = VELMORAN_TRY(RemoteRest::create("https://host:8443/", token));
//   auto tools = VELMORAN_TRY(rest->list_tools());
//
// Every read resolves its path against the base URL (the base's own path
// plays no part), carries the token as "Authorization: Bearer …" when there
// is one, never follows a redirect, gives up after `kRestTimeout` for the
// whole exchange and refuses a body over `kMaxRestBodyBytes` (`RestLimits`). Nothing is
// cached: each call asks the server again. No error text holds the token.
//
// Failures are `Internal` with one of the k* texts below, except
// `provider_effort`'s `InvalidArgument` kUnknownProvider and
// `get_conversation`'s `InvalidArgument` kInvalidSessionId.
//
// Threading: one instance serves any number of calls on any threads at once;
// every read blocks its caller for at most `kRestTimeout`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/dto/config_records.h"
#include "velmoran/app/dto/connection_records.h"
#include "velmoran/app/dto/session_records.h"
#include "velmoran/base/result.h"

namespace velmoran::app {

// The URL parser's text fills the braces.
inline constexpr std::string_view kInvalidRestUrl = "invalid REST URL: {}";
// The path (say "/api/tools"), then the HTTP client's text.
inline constexpr std::string_view kRestGetFailed = "GET {} failed: {}";
// The path, then the status code and its reason phrase ("401 Unauthorized").
inline constexpr std::string_view kRestGetStatus = "GET {} failed: HTTP {}";
// The path, then kRestDecodeFailed with the request URL.
inline constexpr std::string_view kRestInvalidResponse = "GET {}: invalid response: {}";
// The request URL fills the braces.
inline constexpr std::string_view kRestDecodeFailed = "error decoding response body for url ({})";

// The longest a REST read may take, from connecting to the end of the body.
inline constexpr std::chrono::seconds kRestTimeout{30};
// Past this a body is refused (kRestInvalidResponse): a hostile or broken
// server cannot make the application hold an unbounded answer.
inline constexpr std::size_t kMaxRestBodyBytes = std::size_t{256} << 20;

// The limits of every read; tests shorten them.
struct RestLimits {
  std::chrono::milliseconds timeout = kRestTimeout;
  std::size_t max_body_bytes = kMaxRestBodyBytes;
};

class RemoteRest {
 public:
  // A client for the server at `base_url` (its REST base, "http(s)://host[:port]/").
  // Errors: `Internal` "failed to build HTTP client: {}".
  static Result<std::unique_ptr<RemoteRest>> create(std::string base_url,
                                                    std::optional<std::string> token,
                                                    RestLimits limits = {});

  RemoteRest(const RemoteRest&) = delete;
  RemoteRest& operator=(const RemoteRest&) = delete;
  ~RemoteRest();

  const std::string& base_url() const;

  // "work_dir" of GET /api/config.
  Result<std::string> work_dir();
  // The configured effort of `provider` in GET /api/config, compared byte
  // for byte. Errors: `InvalidArgument` kUnknownProvider when not listed.
  Result<EffortLevel> provider_effort(std::string_view provider);
  // GET /api/skills, in the server's order.
  Result<std::vector<std::string>> list_skills();
  // GET /api/mcp-servers, in the server's order.
  Result<std::vector<McpStatusDto>> list_mcp_statuses();
  // GET /api/tools: each tool's function name and description, in order.
  Result<std::vector<ToolSummaryDto>> list_tools();
  // GET /api/models as the model picker's record.
  Result<ModelsDto> list_models();
  // GET /api/sessions, in the server's order.
  Result<std::vector<ConversationMetaDto>> list_sessions();
  // GET /api/sessions/{id}. Errors: `InvalidArgument` kInvalidSessionId
  // when `session_id` is not a UUID (nothing is sent).
  Result<ConversationDto> get_conversation(const std::string& session_id);

  struct State;

 private:
  explicit RemoteRest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmoran::app
