/*
 * Runs agent sessions for one work directory against an in-process engine, reached through an ACP
 * client. Readers take engine_lock_ shared to copy out the engine, its client handle and
 * subscribers, while restart takes it exclusively to swap in a new engine. book_ records open and
 * prompting sessions, holds the parked subscriptions of opened sessions and hands out prompt
 * leases. Stored sessions are filtered to those whose recorded directory resolves to this
 * connection's work directory; sessions with no directory or the root belong to the default
 * connection only. Deleting sessions and loading conversations do their file work on the blocking
 * pool.
 */
#include "velmoran/app/connection/embedded_connection.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "velmoran/app/connection/session_conversions.h"
#include "velmoran/app/dto/config_records.h"
#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/uuid.h"
#include "velmoran/config/settings_file.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/runtime/session_table.h"
#include "velmoran/runtime/turn_preparation.h"
#include "velmoran/store/lease.h"

namespace velmoran::app {

namespace {

// Equal part by part, so a trailing or doubled "/" makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Skips empty components, which the iterator yields for a trailing separator: "/a/b/" and "/a/b"
  // both compare as /, a, b.
  auto next = [](std::filesystem::path::iterator it, std::filesystem::path::iterator end) {
    while (it != end && it->empty())
      ++it;
    return it;
  };
  auto a_it = next(a.begin(), a.end());
  auto b_it = next(b.begin(), b.end());
  while (a_it != a.end() && b_it != b.end()) {
    if (*a_it != *b_it) return false;
    a_it = next(++a_it, a.end());
    b_it = next(++b_it, b.end());
  }
  // Both must run out together, so /a does not match /a/b.
  return a_it == a.end() && b_it == b.end();
}

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code error;
  // A path that cannot be resolved, for example one that no longer exists, is compared as given.
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical;
}

EngineError poisoned() {
  return EngineError::internal(std::string(kPoisonedLock));
}

// Step 5 of a deletion, on the blocking pool: the metadata file must be
// there; the message log and the lease go with it when present.
Result<void> remove_session_files(const std::filesystem::path& history_dir, const Uuid& id) {
  const std::filesystem::path meta = store::metadata_path(history_dir, id);
  std::error_code error;
  if (!std::filesystem::exists(meta, error) || error) {
    return EngineError::other(fill_placeholders(kConversationNotFound, {id.to_string()}));
  }
  // Only the metadata removal must succeed; the error codes from removing the log and the lease
  // are not checked.
  if (!std::filesystem::remove(meta, error) || error) {
    return EngineError(IoError::from_error_code(error));
  }
  std::filesystem::remove(store::message_log_path(history_dir, id), error);
  std::filesystem::remove(store::lease_path(history_dir, id), error);
  return Result<void>::ok();
}

}  // namespace

// canonical_work_dir_ is resolved once here, so later changes to the directory on disk are not
// seen.
EmbeddedConnection::EmbeddedConnection(EmbeddedStartParams params, bool is_default_connection,
                                       std::unique_ptr<EngineHandle> engine)
    : params_(std::move(params)),
      is_default_(is_default_connection),
      canonical_work_dir_(canonical_or_given(params_.work_dir)),
      engine_(std::move(engine)),
      last_activity_(std::chrono::steady_clock::now()) {}

EmbeddedConnection::~EmbeddedConnection() {
  // Parked subscriptions withdraw from the engine's routes, which must still
  // be there.
  static_cast<void>(clear_open_sessions(*book_));
  // The engine is reset explicitly after the sessions are cleared, rather than left to the order
  // in which members are destroyed.
  engine_.reset();
}

EmbeddedConnection::EngineView EmbeddedConnection::read_engine() const {
  // The view is copied out so callers keep using it after the shared lock is released.
  std::shared_lock lock(engine_lock_);
  return EngineView{engine_->engine(), engine_->client().handle(), engine_->client().subscribers()};
}

std::shared_ptr<client::EngineClient> EmbeddedConnection::engine() const {
  return read_engine().engine;
}

void EmbeddedConnection::touch_activity() {
  // If the lock is poisoned, the time stays unchanged.
  if (auto last = last_activity_.lock(); last.has_value())
    **last = std::chrono::steady_clock::now();
}

bool EmbeddedConnection::session_belongs_here(
    const std::optional<std::filesystem::path>& cwd) const {
  // A session with no directory, or stored at the filesystem root, belongs only to the default
  // connection; any other must resolve to this work directory.
  if (!cwd || same_path(*cwd, "/")) return is_default_;
  return same_path(canonical_or_given(*cwd), canonical_work_dir_);
}

Result<std::vector<store::ConversationMeta>> EmbeddedConnection::list_stored_sessions() const {
  const EngineView view = read_engine();
  // Lists stored sessions with no filter, then keeps only this connection's own.
  std::vector<store::ConversationMeta> listed =
      VELMORAN_TRY(runtime::list_stored_sessions(view.engine->paths().history_dir, std::nullopt));
  std::vector<store::ConversationMeta> kept;
  for (auto& meta : listed) {
    if (session_belongs_here(meta.cwd)) kept.push_back(std::move(meta));
  }
  return kept;
}

Result<void> EmbeddedConnection::check_session_owner(const std::string& session_id) const {
  const EngineView view = read_engine();
  const std::vector<store::ConversationMeta> listed =
      VELMORAN_TRY(runtime::list_stored_sessions(view.engine->paths().history_dir, std::nullopt));
  for (const auto& meta : listed) {
    if (meta.id.to_string() != session_id) continue;
    if (!session_belongs_here(meta.cwd)) {
      return EngineError::invalid_argument(std::string(kSessionOfAnotherProject));
    }
    return Result<void>::ok();
  }
  // An id not found in storage passes, so sessions that are not stored yet are not refused here.
  return Result<void>::ok();
}

Result<OpenedSessionInfo> EmbeddedConnection::open_new_session(
    const std::optional<std::string>& model, const std::vector<std::string>& skills,
    const CancellationToken& token) {
  Result<OpenedSession> opened = [&]() -> Result<OpenedSession> {
    // Held until the agent answers, so a restart cannot swap the engine
    // under the request.
    std::shared_lock lock(engine_lock_);
    return acp_new_session(engine_->client().handle(), engine_->client().subscribers(),
                           canonical_work_dir_.string(), model, skills, token);
  }();
  if (!opened.has_value()) return std::move(opened).error();
  OpenedSessionInfo info{opened->session_id, std::move(opened->answer)};
  VELMORAN_TRY(park_subscription(*book_, std::move(opened->subscription)));
  touch_activity();
  return info;
}

Result<std::optional<json::Json>> EmbeddedConnection::open_stored_session(
    const std::string& session_id, const CancellationToken& token) {
  // A session that is mid-prompt is already loaded. The empty answer makes load_session report no
  // settings.
  if (is_prompting(*book_, session_id)) return std::optional<json::Json>();
  VELMORAN_TRY(check_session_owner(session_id));
  Result<OpenedSession> opened = [&]() -> Result<OpenedSession> {
    std::shared_lock lock(engine_lock_);
    return acp_load_session(engine_->client().handle(), engine_->client().subscribers(), session_id,
                            canonical_work_dir_.string(), token);
  }();
  if (!opened.has_value()) return std::move(opened).error();
  json::Json answer = std::move(opened->answer);
  VELMORAN_TRY(park_subscription(*book_, std::move(opened->subscription)));
  touch_activity();
  return std::optional<json::Json>(std::move(answer));
}

Result<std::optional<std::string>> EmbeddedConnection::run_prompt(const std::string& session_id,
                                                                  std::string_view text,
                                                                  json::Json image_blocks,
                                                                  const TurnCallback& callback,
                                                                  const CancellationToken& token) {
  // A session that is neither open nor prompting is loaded first. This lets a prompt reach a
  // stored session even after restart has cleared the open ones.
  if (!is_open(*book_, session_id) && !is_prompting(*book_, session_id)) {
    VELMORAN_TRY(open_stored_session(session_id, token));
  }
  PromptLease lease = VELMORAN_TRY(PromptLease::take(book_, session_id));
  // Activity is stamped before and after the turn, so is_busy reports the time the turn ended once
  // it finishes.
  touch_activity();
  const EngineView view = read_engine();
  auto result =
      prompt_turn(view.client, std::move(lease),
                  prompt_params(session_id, text, std::move(image_blocks)), callback, token);
  touch_activity();
  return result;
}

Result<void> EmbeddedConnection::cancel(const std::string& session_id) {
  const EngineView view = read_engine();
  Result<void> sent = acp_cancel(view.client, session_id);
  // A cancelled turn no longer waits for these answers; left parked they
  // would keep the connection busy for good.
  params_.pending->cancel_session(session_id);
  // The result of sending the cancel is returned, but the pending questions are cancelled either
  // way.
  return sent;
}

Result<void> EmbeddedConnection::answer_permission(const std::string& tool_call_id,
                                                   std::string option_id) {
  return params_.pending->respond(tool_call_id, std::move(option_id));
}

Result<void> EmbeddedConnection::delete_session(const std::string& session_id) {
  VELMORAN_TRY(check_session_owner(session_id));
  // A running turn blocks deletion. Otherwise the open entry is dropped before the files are
  // removed.
  if (is_prompting(*book_, session_id)) {
    return EngineError::invalid_argument(fill_placeholders(kSessionHasRunningChat, {session_id}));
  }
  {
    auto open = book_->open_sessions.lock();
    if (!open.has_value()) return poisoned();
    (*open)->erase(session_id);
  }
  const EngineView view = read_engine();
  const std::optional<Uuid> id = Uuid::parse(session_id);
  if (!id) return EngineError::invalid_argument(std::string(kInvalidSessionId));
  const std::filesystem::path history_dir = view.engine->paths().history_dir;
  return spawn_blocking([history_dir, id = *id]() -> Result<void> {
           // A turn of another process holds the lease while it runs: refused.
           const store::SessionLease lease =
               VELMORAN_TRY(store::acquire_session_lease(history_dir, id));
           // On failure the lease is released so the session stays usable; on success its file
           // went with the others.
           Result<void> removed = remove_session_files(history_dir, id);
           if (!removed.has_value()) store::release_session_lease(lease);
           return removed;
         })
      .join();
}

Result<void> EmbeddedConnection::send_mode(const std::string& session_id, std::string_view mode_id,
                                           const CancellationToken& token) {
  return acp_set_mode(read_engine().client, session_id, mode_id, token);
}

Result<void> EmbeddedConnection::send_effort(const std::string& session_id,
                                             std::string_view effort_id,
                                             const CancellationToken& token) {
  return acp_set_config_option(read_engine().client, session_id, "effort", effort_id, token);
}

Result<void> EmbeddedConnection::switch_engine_model(const std::string& session_id,
                                                     std::string_view provider,
                                                     std::string_view model) {
  const EngineView view = read_engine();
  // The provider and model must be allowed by the engine's config before anything is built for
  // them.
  llm::ResolvedProvider wanted =
      VELMORAN_TRY(llm::check_model_allowed(view.engine->config(), provider, model));
  auto build = runtime::session_provider_builder(
      view.engine->provider_settings(), *view.engine->http_clients(), llm::build_provider_client);
  VELMORAN_TRY(
      runtime::set_session_model(view.engine->sessions(), session_id, std::move(wanted), build));
  return Result<void>::ok();
}

Result<config::Effort> EmbeddedConnection::configured_effort(std::string_view provider) const {
  // Reads the settings file on every call, so edits made since start are seen.
  const config::Config config =
      VELMORAN_TRY(config::read_engine_config_file(params_.settings_file));
  auto found = config.providers.find(std::string(provider));
  if (found == config.providers.end()) {
    return EngineError::invalid_argument(fill_placeholders(kUnknownProvider, {provider}));
  }
  return found->second.effort;
}

Result<std::vector<std::string>> EmbeddedConnection::list_skills() {
  return client::list_skill_names(read_engine().engine->paths().skills_dir);
}

Result<void> EmbeddedConnection::restart(const CancellationToken& token) {
  // The new engine is connected before the lock is taken, so sessions keep working on the old one
  // while it starts.
  std::unique_ptr<EngineHandle> fresh = VELMORAN_TRY(connect_embedded_engine(params_, token));
  const std::uint64_t fresh_epoch = fresh->client().epoch();
  {
    std::unique_lock lock(engine_lock_);
    // Open sessions are cleared while the old engine is still in place, because their
    // subscriptions withdraw from its routes. If clearing fails, the lock is released and `fresh`,
    // the unused new engine, is destroyed on return.
    VELMORAN_TRY(clear_open_sessions(*book_));
    std::swap(engine_, fresh);
  }
  // The old engine's questions can no longer be answered usefully; left
  // parked they would keep the connection busy for good.
  params_.pending->cancel_other_clients(fresh_epoch);
  // `fresh` now holds the old engine; its tasks end here, outside the lock.
  fresh.reset();
  return Result<void>::ok();
}

std::optional<ActivityInstant> EmbeddedConnection::is_busy() {
  // A waiting permission question, any prompting session or a poisoned activity lock all count as
  // busy and give no instant; otherwise the last activity time is returned.
  if (params_.pending->is_waiting()) return std::nullopt;
  {
    auto prompting = book_->prompting_sessions.lock();
    if (prompting.has_value() && !(*prompting)->empty()) return std::nullopt;
  }
  auto last = last_activity_.lock();
  if (!last.has_value()) return std::nullopt;
  return **last;
}

ConnectionDescriptor EmbeddedConnection::descriptor() const {
  ConnectionDescriptor descriptor;
  descriptor.id = params_.connection_id;
  descriptor.name = std::string(kEmbeddedName);
  descriptor.kind = ConnectionKind::Embedded;
  descriptor.can_edit_host_config = true;
  descriptor.supports_delete = true;
  return descriptor;
}

Result<std::vector<ConversationMetaDto>> EmbeddedConnection::list_sessions() {
  const std::vector<store::ConversationMeta> stored = VELMORAN_TRY(list_stored_sessions());
  std::vector<ConversationMetaDto> listed;
  listed.reserve(stored.size());
  for (const auto& meta : stored)
    listed.push_back(session_meta_to_dto(meta));
  return listed;
}

Result<ConversationDto> EmbeddedConnection::get_conversation(const std::string& session_id) {
  const EngineView view = read_engine();
  const std::filesystem::path history_dir = view.engine->paths().history_dir;
  const std::optional<Uuid> id = Uuid::parse(session_id);
  // A malformed id is refused before any file is touched.
  if (!id) return EngineError::invalid_argument(std::string(kInvalidSessionId));
  Result<store::Conversation> conversation = spawn_blocking([history_dir, id = *id] {
                                               return store::load_conversation(history_dir, id);
                                             }).join();
  if (conversation.has_value()) return conversation_to_dto(std::move(conversation).value());
  // A session is stored with its first turn; until then a live one is an
  // empty conversation, not a missing one.
  std::error_code missing;
  // A live session is looked for only when the metadata file is confirmed absent, not when its
  // status cannot be read.
  if (!std::filesystem::exists(store::metadata_path(history_dir, *id), missing) && !missing) {
    if (auto live = runtime::lookup_session(view.engine->sessions(), session_id)) {
      std::vector<std::string> skills = view.engine->sessions().read([&](const auto& sessions) {
        const auto entry = sessions.find(id->to_string());
        // The skills default to empty if the session left the table between the lookup and this
        // read.
        return entry == sessions.end() ? std::vector<std::string>() : entry->second.skills;
      });
      return unstored_conversation(id->to_string(), *live, std::move(skills));
    }
  }
  // Every other case returns the load error.
  return std::move(conversation).error();
}

Result<NewSessionDto> EmbeddedConnection::new_session(const std::optional<std::string>& model,
                                                      const std::vector<std::string>& skills,
                                                      const CancellationToken& token) {
  OpenedSessionInfo opened = VELMORAN_TRY(open_new_session(model, skills, token));
  return NewSessionDto{std::move(opened.session_id), session_settings_from_options(opened.answer)};
}

Result<std::optional<SessionSettingsDto>> EmbeddedConnection::load_session(
    const std::string& session_id, const CancellationToken& token) {
  const std::optional<json::Json> answer = VELMORAN_TRY(open_stored_session(session_id, token));
  // No answer, which means the session was already prompting, gives no settings rather than an
  // error.
  if (!answer) return std::optional<SessionSettingsDto>();
  return std::optional<SessionSettingsDto>(session_settings_from_options(*answer));
}

Result<void> EmbeddedConnection::switch_model(const std::string& session_id,
                                              const std::string& provider,
                                              const std::string& model) {
  return switch_engine_model(session_id, provider, model);
}

Result<void> EmbeddedConnection::set_mode(const std::string& session_id, SessionMode mode,
                                          const CancellationToken& token) {
  return send_mode(session_id, mode_id(mode), token);
}

Result<void> EmbeddedConnection::set_effort(const std::string& session_id, EffortLevel effort,
                                            const CancellationToken& token) {
  return send_effort(session_id, effort_id(effort), token);
}

Result<EffortLevel> EmbeddedConnection::provider_effort(const std::string& provider) {
  return effort_level_of(VELMORAN_TRY(configured_effort(provider)));
}

Result<std::optional<std::string>> EmbeddedConnection::prompt(const std::string& session_id,
                                                              const std::string& text,
                                                              std::vector<ImagePayload> images,
                                                              TurnCallback callback,
                                                              const CancellationToken& token) {
  return run_prompt(session_id, text, image_blocks(std::move(images)), callback, token);
}

Result<void> EmbeddedConnection::respond_permission(const std::string& tool_call_id,
                                                    Decision decision) {
  return answer_permission(tool_call_id, std::string(decision_option_id(decision)));
}

ModelsDto EmbeddedConnection::models() const {
  return models_dto(client::models_info(read_engine().engine->config()));
}

std::vector<ToolSummaryDto> EmbeddedConnection::tools() const {
  std::vector<ToolSummaryDto> tools;
  for (const auto& definition : read_engine().engine->tools()->definitions()) {
    tools.push_back(ToolSummaryDto{definition.name, definition.description});
  }
  return tools;
}

std::vector<McpStatusDto> EmbeddedConnection::mcp_statuses() const {
  std::vector<McpStatusDto> statuses;
  for (const auto& status : read_engine().engine->mcp_statuses()) {
    statuses.push_back(McpStatusDto{status.name, status.transport, status.connected,
                                    status.tool_count, status.error});
  }
  return statuses;
}

}  // namespace velmoran::app
