// `AgentConnection`: what every live agent connection offers, whatever its
// kind (the engine inside the process, or a remote server), and the registry
// of live connections by connection id.
//
// A connection is shared: the registry holds one reference, and every command
// another for as long as it works with it, so a connection removed from the
// registry or replaced in it goes on serving the calls already under way and
// ends when its last holder lets go. Every fallible operation fails with an
// `EngineError`; the commands convert it with `app_error_from_engine`.
//
//   if (auto connection = get_connection(state.connections, id)) {
//     VELMORAN_TRY(connection->cancel(session_id));
//   }
//
// Threading: every operation may be called from any thread, concurrently;
// each kind guards its own state. Operations that wait on the agent or on
// files block their caller and say so. The registry's lock is held for one
// lookup, insertion or removal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/connection/prompt_turn.h"
#include "velmoran/app/dto/connection_records.h"
#include "velmoran/app/dto/session_records.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"

namespace velmoran::app {

// Errors every kind of connection gives alike (`InvalidArgument`).
inline constexpr std::string_view kInvalidSessionId = "invalid session id";
// The provider name fills the braces.
inline constexpr std::string_view kUnknownProvider = "unknown provider '{}'";

struct ConnectionCapabilities {
  bool can_edit_host_config = false;
  // Stored sessions can be deleted through the connection.
  bool supports_delete = false;
  friend bool operator==(const ConnectionCapabilities&, const ConnectionCapabilities&) = default;
};

// An instant of the monotonic clock: when a connection was last active.
using ActivityInstant = std::chrono::steady_clock::time_point;

class AgentConnection {
 public:
  virtual ~AgentConnection() = default;

  // "local:<profile>", "local:<profile>/<project>" or "remote:<server>";
  // fixed for the connection's life.
  virtual const std::string& id() const = 0;
  // The display name.
  virtual std::string name() const = 0;
  virtual ConnectionKind kind() const = 0;
  virtual ConnectionCapabilities capabilities() const = 0;
  // The address a remote connection dials; none for the embedded kind.
  virtual std::optional<std::string> url() const = 0;
  // What the page shows of the connection, status "connected".
  virtual ConnectionDescriptor descriptor() const = 0;

  // The stored sessions of this connection, most recently updated first.
  virtual Result<std::vector<ConversationMetaDto>> list_sessions() = 0;
  // One stored conversation. Errors: `InvalidArgument` "invalid session id";
  // the loader's.
  virtual Result<ConversationDto> get_conversation(const std::string& session_id) = 0;
  // Creates a session and opens it here. Blocks until the agent answers.
  virtual Result<NewSessionDto> new_session(const std::optional<std::string>& model,
                                            const std::vector<std::string>& skills,
                                            const CancellationToken& token) = 0;
  // Opens a stored session here; none when a turn of it runs on this
  // connection. Blocks until the agent answers.
  virtual Result<std::optional<SessionSettingsDto>> load_session(
      const std::string& session_id, const CancellationToken& token) = 0;
  virtual Result<void> switch_model(const std::string& session_id, const std::string& provider,
                                    const std::string& model) = 0;
  virtual Result<void> set_mode(const std::string& session_id, SessionMode mode,
                                const CancellationToken& token) = 0;
  virtual Result<void> set_effort(const std::string& session_id, EffortLevel effort,
                                  const CancellationToken& token) = 0;
  // The effort configured for a provider.
  virtual Result<EffortLevel> provider_effort(const std::string& provider) = 0;
  // Runs one turn, calling `callback` once per event; returns when the turn
  // has ended, with its notice. Blocks; `token` gives up waiting.
  virtual Result<std::optional<std::string>> prompt(const std::string& session_id,
                                                    const std::string& text,
                                                    std::vector<ImagePayload> images,
                                                    TurnCallback callback,
                                                    const CancellationToken& token) = 0;
  // Asks the agent to stop the session's running turn; returns without
  // waiting for the turn to end.
  virtual Result<void> cancel(const std::string& session_id) = 0;
  // Answers the permission request waiting under `tool_call_id`.
  virtual Result<void> respond_permission(const std::string& tool_call_id, Decision decision) = 0;
  // Deletes a stored session. Blocks on the file system.
  virtual Result<void> delete_session(const std::string& session_id) = 0;
  // The catalogues. A remote connection reads them from its server each
  // time (blocking, and failing with the read's error); the embedded one
  // never fails.
  virtual Result<ModelsDto> list_models() = 0;
  virtual Result<std::vector<ToolSummaryDto>> list_tools() = 0;
  virtual Result<std::vector<McpStatusDto>> list_mcp_statuses() = 0;
  // The skills the agent has, by name. Blocks on the file system.
  virtual Result<std::vector<std::string>> list_skills() = 0;
  // Rebuilds the agent behind the connection in place (same id, same
  // registry entry); open sessions must be opened again. Blocks.
  virtual Result<void> restart(const CancellationToken& token) = 0;
  // The folder the agent works in, as text. A remote connection asks its
  // server (blocking, and failing with the read's error).
  virtual Result<std::string> work_dir() = 0;
  // None while the connection is busy (a turn runs, or a permission request
  // waits for the user), else the instant of its last activity.
  virtual std::optional<ActivityInstant> is_busy() = 0;
};

// The connection registered under `id`, or null (no error: an id that is not
// registered, or a broken registry lock).
std::shared_ptr<AgentConnection> get_connection(const RwLock<ConnectionRegistry>& registry,
                                                const std::string& id);

// Registers `connection` under its id, replacing (and releasing) an earlier
// one. A broken registry lock drops `connection` unregistered; nothing fails.
void register_connection(RwLock<ConnectionRegistry>& registry,
                         std::shared_ptr<AgentConnection> connection);

// Removes the connection registered under `id` and hands it back (null when
// none was), so the caller decides where its last reference goes: a
// connection's teardown joins its threads. A broken registry lock removes
// nothing. Never fails.
std::shared_ptr<AgentConnection> unregister_connection(RwLock<ConnectionRegistry>& registry,
                                                       const std::string& id);

}  // namespace velmoran::app
