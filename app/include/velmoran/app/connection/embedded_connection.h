// `EmbeddedConnection`: the engine of one profile, or of one of its projects,
// running inside the application and driven over ACP through the in-memory
// duplex stream (engine_handle.h).
//
// `start_embedded_connection` builds one and registers it; the connection
// then serves sessions: a session is open while its update subscription is
// parked in the connection's `SessionBook`, prompting while a turn holds it
// (prompt_turn.h). `restart` swaps the engine in place; sessions must be
// opened again afterwards, and requests still parked for the user are
// answered "cancelled".
//
// Sessions belong to a connection by their stored working folder: one
// without a folder, or with "/", belongs to the profile's default
// connection; any other belongs to the connection whose canonical work
// folder it names (compared part by part, after resolving links).
//
// Threading: every operation may be called from any thread, concurrently,
// also several prompts of different sessions at once. Locks: the engine
// handle's readers-writer lock (held to copy out of it; `load_session` holds
// it across session/load; `restart` alone writes), then `open_sessions`, then
// the update routes. `prompting_sessions`, `last_activity` and the pending
// permission map are never held with another lock. Blocking operations take a
// token and return `TaskJoin` cancelled (or the request's failure) when it is
// cancelled.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/connection/engine_handle.h"
#include "velmoran/app/connection/prompt_turn.h"
#include "velmoran/app/connection/session_requests.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/app/state/profile_runtime.h"
#include "velmoran/config/config.h"
#include "velmoran/store/conversation.h"

namespace velmoran::app {

inline constexpr std::string_view kEmbeddedName = "Local";
inline constexpr std::string_view kSessionOfAnotherProject =
    "this chat belongs to another project of the agent";
// The session id fills the braces.
inline constexpr std::string_view kConversationNotFound = "Conversation {} not found";
inline constexpr std::string_view kSessionHasRunningChat =
    "session {} has a chat running; try again once it finishes";

// A session the agent created: its id and the agent's whole answer.
struct OpenedSessionInfo {
  std::string session_id;
  json::Json answer;
};

class EmbeddedConnection final : public AgentConnection {
 public:
  // A connection over `engine`, made by the embedded start.
  EmbeddedConnection(EmbeddedStartParams params, bool is_default_connection,
                     std::unique_ptr<EngineHandle> engine);
  EmbeddedConnection(const EmbeddedConnection&) = delete;
  EmbeddedConnection& operator=(const EmbeddedConnection&) = delete;
  ~EmbeddedConnection() override;

  const std::string& id() const override { return params_.connection_id; }
  std::string name() const override { return std::string(kEmbeddedName); }
  ConnectionKind kind() const override { return ConnectionKind::Embedded; }
  ConnectionCapabilities capabilities() const override { return {true, true}; }
  std::optional<std::string> url() const override { return std::nullopt; }
  ConnectionDescriptor descriptor() const override;

  Result<std::vector<ConversationMetaDto>> list_sessions() override;
  Result<ConversationDto> get_conversation(const std::string& session_id) override;
  Result<NewSessionDto> new_session(const std::optional<std::string>& model,
                                    const std::vector<std::string>& skills,
                                    const CancellationToken& token) override;
  Result<std::optional<SessionSettingsDto>> load_session(const std::string& session_id,
                                                         const CancellationToken& token) override;
  Result<void> switch_model(const std::string& session_id, const std::string& provider,
                            const std::string& model) override;
  Result<void> set_mode(const std::string& session_id, SessionMode mode,
                        const CancellationToken& token) override;
  Result<void> set_effort(const std::string& session_id, EffortLevel effort,
                          const CancellationToken& token) override;
  Result<EffortLevel> provider_effort(const std::string& provider) override;
  Result<std::optional<std::string>> prompt(const std::string& session_id, const std::string& text,
                                            std::vector<ImagePayload> images, TurnCallback callback,
                                            const CancellationToken& token) override;
  Result<void> respond_permission(const std::string& tool_call_id, Decision decision) override;
  Result<ModelsDto> list_models() override { return models(); }
  Result<std::vector<ToolSummaryDto>> list_tools() override { return tools(); }
  Result<std::vector<McpStatusDto>> list_mcp_statuses() override { return mcp_statuses(); }
  Result<std::string> work_dir() override { return configured_work_dir(); }
  // The catalogues, which never fail here.
  ModelsDto models() const;
  std::vector<ToolSummaryDto> tools() const;
  std::vector<McpStatusDto> mcp_statuses() const;
  // The work folder as given at start, not the canonical one.
  std::string configured_work_dir() const { return params_.work_dir.string(); }
  const std::filesystem::path& canonical_work_dir() const { return canonical_work_dir_; }
  bool is_default_connection() const { return is_default_; }

  // Whether a stored session with working folder `cwd` belongs here (see the
  // top of this file). Reads the file system.
  bool session_belongs_here(const std::optional<std::filesystem::path>& cwd) const;

  // The stored sessions that belong here, newest first. Errors: the
  // listing's (`Io`, `TaskJoin`).
  Result<std::vector<store::ConversationMeta>> list_stored_sessions() const;

  // Creates a session in the canonical work folder (session/new) and opens
  // it. Errors: `Internal` kSessionNewFailed, kPoisonedLock.
  Result<OpenedSessionInfo> open_new_session(const std::optional<std::string>& model,
                                             const std::vector<std::string>& skills,
                                             const CancellationToken& token);

  // Opens a stored session (session/load) unless a turn runs in it (then
  // nothing, and nothing is sent). Errors: kSessionOfAnotherProject
  // (`InvalidArgument`), the listing's, `Internal` kSessionLoadFailed,
  // kPoisonedLock.
  Result<std::optional<json::Json>> open_stored_session(const std::string& session_id,
                                                        const CancellationToken& token);

  // Runs one turn of `session_id`, opening the session first when it is
  // neither open nor in a turn. Returns the turn's notice. Errors:
  // `Internal` kSessionNotActive (a turn runs), those of `load_session` and
  // of `prompt_turn`.
  Result<std::optional<std::string>> run_prompt(const std::string& session_id,
                                                std::string_view text, json::Json image_blocks,
                                                const TurnCallback& callback,
                                                const CancellationToken& token);

  // Sends session/cancel and answers the session's parked permission
  // requests "cancelled". Errors: `Internal` kCancelFailed.
  Result<void> cancel(const std::string& session_id) override;

  // Delivers the user's decision (its wire name) to a parked permission
  // request. Errors: as `PendingPermissionMap::respond`.
  Result<void> answer_permission(const std::string& tool_call_id, std::string option_id);

  // Deletes a stored session of this connection: ownership, a running turn
  // refused, the session closed here, its lease taken (a turn in another
  // process refuses), then its ".json" removed and its ".jsonl" and ".lock"
  // removed when there. Errors: kSessionOfAnotherProject, kSessionHasRunningChat,
  // kInvalidSessionId (`InvalidArgument`); `SessionLeased`; `Other`
  // kConversationNotFound; `Io`; kPoisonedLock.
  Result<void> delete_session(const std::string& session_id) override;

  Result<void> send_mode(const std::string& session_id, std::string_view mode_id,
                         const CancellationToken& token);
  Result<void> send_effort(const std::string& session_id, std::string_view effort_id,
                           const CancellationToken& token);
  // Switches the live session's model in the engine's session table, after
  // the engine's model check. Errors: the check's `Config` texts; `Other`
  // "session not found: {}".
  Result<void> switch_engine_model(const std::string& session_id, std::string_view provider,
                                   std::string_view model);
  // The effort configured for `provider`, from the settings file read anew.
  // Errors: the settings file's; `InvalidArgument` kUnknownProvider.
  Result<config::Effort> configured_effort(std::string_view provider) const;

  // The skills in the engine's skills folder, by name. Errors: `Io`.
  Result<std::vector<std::string>> list_skills() override;

  // Rebuilds the engine from the settings file; the old engine keeps running
  // when that fails. Errors: those of `connect_embedded_engine`,
  // kPoisonedLock.
  Result<void> restart(const CancellationToken& token) override;

  // None while a turn runs or a permission request waits; else the instant
  // of the last activity.
  std::optional<ActivityInstant> is_busy() override;

  // The engine in use now.
  std::shared_ptr<client::EngineClient> engine() const;

  // For tests: the session bookkeeping and the parked permission requests.
  SessionBook& book() { return *book_; }
  PendingPermissionMap& pending() { return *params_.pending; }

 private:
  struct EngineView {
    std::shared_ptr<client::EngineClient> engine;
    jsonrpc::ConnectionHandle client;
    std::shared_ptr<UpdateSubscribers> subscribers;
  };
  EngineView read_engine() const;
  void touch_activity();
  Result<void> check_session_owner(const std::string& session_id) const;

  EmbeddedStartParams params_;
  bool is_default_;
  std::filesystem::path canonical_work_dir_;
  mutable std::shared_mutex engine_lock_;
  std::unique_ptr<EngineHandle> engine_;
  // Shared with the leases of running turns, which may outlive a call.
  std::shared_ptr<SessionBook> book_ = std::make_shared<SessionBook>();
  Mutex<std::chrono::steady_clock::time_point> last_activity_;
};

}  // namespace velmoran::app
