/*
 * Forwards session commands from the page to an agent connection, resolved anew on each call, and
 * converts engine results into app results. A table of pending sessions, shared under a lock in
 * the analytics state, links three steps. create_session marks a new session with its model,
 * switch_session_model rewrites the provider and model of a session that is still marked, and
 * send_prompt takes the mark out and reports the session's start on a background task. Turn events
 * from the agent are passed to the page as payloads tagged with the connection and session ids.
 */
#include "velmoran/app/commands/sessions.h"

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "velmoran/app/commands/connections.h"
#include "velmoran/app/commands/session_started.h"
#include "velmoran/app/connection/agent_errors.h"

namespace velmoran::app {

namespace {

// Takes the session's pending mark out; none when there is none or the lock
// is broken (the turn goes on unreported then).
std::optional<PendingSession> take_pending_session(Analytics& analytics,
                                                   const std::string& session_id) {
  // The lock yields an empty optional when it cannot be taken, and every helper here then does
  // nothing.
  auto pending = analytics.pending_sessions.lock();
  if (!pending.has_value()) return std::nullopt;
  auto found = (*pending)->find(session_id);
  if (found == (*pending)->end()) return std::nullopt;
  // Moved out before the erase, because erasing destroys the stored value.
  PendingSession entry = std::move(found->second);
  (*pending)->erase(found);
  return entry;
}

// The provider is left unknown at creation, and resolve_session_start fills it in later from the
// catalogue. Marking an id again overwrites the older mark.
void mark_pending_session(Analytics& analytics, const std::string& session_id,
                          std::optional<std::string> model) {
  auto pending = analytics.pending_sessions.lock();
  if (!pending.has_value()) return;
  (**pending)[session_id] = PendingSession{std::nullopt, std::move(model)};
}

// Only a session that is still marked is renamed. After its first prompt the mark is gone, and a
// later switch changes nothing here.
void rename_pending_session(Analytics& analytics, const std::string& session_id,
                            const std::string& provider, const std::string& model) {
  auto pending = analytics.pending_sessions.lock();
  if (!pending.has_value()) return;
  auto found = (*pending)->find(session_id);
  if (found == (*pending)->end()) return;
  found->second = PendingSession{provider, model};
}

}  // namespace

AppResult<std::vector<ConversationMetaDto>> list_all_sessions(AppState& state,
                                                              ListAllSessions::Args args) {
  const auto connection = VELMORAN_TRY(live_connection_or_default(state, args.connection_id));
  return app_result_from_engine(connection->list_sessions());
}

AppResult<ConversationDto> get_session_messages(AppState& state, GetSessionMessages::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  return app_result_from_engine(connection->get_conversation(args.id));
}

AppResult<NewSessionDto> create_session(AppState& state, CreateSession::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  // One token serves the creation and both follow-up calls. Nothing here ever cancels it.
  const CancellationToken token;
  NewSessionDto created =
      VELMORAN_TRY(app_result_from_engine(connection->new_session(args.model, args.skills, token)));
  // The agent's session/new carries neither mode nor effort; each is sent
  // only when it changes something.
  if (args.mode && *args.mode != created.settings.mode) {
    // If this fails, the session already exists on the agent, but the error is returned and the
    // session is never marked, so its start is not reported.
    VELMORAN_TRY(app_result_from_engine(connection->set_mode(created.id, *args.mode, token)));
    // Updated locally to match what was sent, without asking the agent again.
    created.settings.mode = *args.mode;
  }
  if (args.effort && *args.effort != created.settings.effort) {
    VELMORAN_TRY(app_result_from_engine(connection->set_effort(created.id, *args.effort, token)));
    created.settings.effort = *args.effort;
  }
  // Marked last, only once every step above has succeeded.
  mark_pending_session(*state.analytics, created.id, std::move(args.model));
  return created;
}

AppResult<std::optional<SessionSettingsDto>> activate_session(AppState& state,
                                                              ActivateSession::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  // A fresh token is made for this call alone.
  return app_result_from_engine(connection->load_session(args.id, CancellationToken()));
}

AppResult<void> switch_session_model(AppState& state, SwitchSessionModel::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  VELMORAN_TRY(
      app_result_from_engine(connection->switch_model(args.session_id, args.provider, args.model)));
  // The first prompt's report names what the session really starts on.
  rename_pending_session(*state.analytics, args.session_id, args.provider, args.model);
  return AppResult<void>::ok();
}

AppResult<void> set_session_mode(AppState& state, SetSessionMode::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  return app_result_from_engine(
      connection->set_mode(args.session_id, args.mode, CancellationToken()));
}

AppResult<EffortLevel> set_session_effort(AppState& state, SetSessionEffort::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  // Every branch that goes on replaces this value before it is sent.
  EffortLevel level = EffortLevel::Default;
  if (args.effort) {
    level = *args.effort;
  } else if (args.provider) {
    // The agent cannot put a session back on following its provider, so the
    // session gets the level its provider has now.
    level = VELMORAN_TRY(app_result_from_engine(connection->provider_effort(*args.provider)));
  } else {
    // Neither an explicit level nor a provider leaves nothing to apply, and the session is left
    // unchanged.
    return AppError::invalid(std::string(kSessionProviderUnknown));
  }
  VELMORAN_TRY(
      app_result_from_engine(connection->set_effort(args.session_id, level, CancellationToken())));
  // The level actually applied is returned, so the page learns what following the provider
  // resolved to.
  return level;
}

TurnCallback turn_event_emitter(std::shared_ptr<EventSink> events, std::string connection_id,
                                std::string session_id) {
  // Held through a shared pointer to a const function, so copies of the callback share the
  // captured ids and the sink.
  return std::make_shared<const std::function<void(SessionTurnEvent)>>(
      [events = std::move(events), connection_id = std::move(connection_id),
       session_id = std::move(session_id)](SessionTurnEvent event) {
        std::visit(
            [&](auto& value) {
              using Value = std::decay_t<decltype(value)>;
              // The two named alternatives are matched exactly. Any other alternative is sent as a
              // tool update.
              if constexpr (std::is_same_v<Value, SessionTurnEvent::Chunk>) {
                events->emit_event(ChunkPayload{connection_id, session_id, std::move(value.text),
                                                value.is_thinking});
              } else if constexpr (std::is_same_v<Value, SessionTurnEvent::ToolCall>) {
                events->emit_event(ToolCallPayload{connection_id, session_id,
                                                   std::move(value.tool_call_id),
                                                   std::move(value.name), std::move(value.input)});
              } else {
                events->emit_event(
                    ToolUpdatePayload{connection_id, session_id, std::move(value.tool_call_id),
                                      std::move(value.status), std::move(value.output)});
              }
            },
            event.value);
      });
}

AppResult<void> send_prompt(AppState& state, SendPrompt::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  // The connection's own id, whatever the call named: the page routes by it.
  const std::string connection_id = connection->id();
  // Built with the resolved connection's id, not the one in the arguments, so every payload of the
  // turn carries the same id.
  TurnCallback emitter = turn_event_emitter(state.events, connection_id, args.session_id);
  // Taken before the turn and never put back: only a session's first prompt
  // reports, even when that turn fails.
  if (auto entry = take_pending_session(*state.analytics, args.session_id);
      entry && state.analytics->enabled.load()) {
    // shared_from_this requires this AppState to be owned by a shared_ptr. The report holds the
    // state and the connection until it finishes.
    report_session_started(state.shared_from_this(), connection, std::move(*entry));
  }
  const std::optional<std::string> notice = VELMORAN_TRY(app_result_from_engine(
      connection->prompt(args.session_id, args.content, std::move(args.images), std::move(emitter),
                         CancellationToken())));
  // The done payload is sent only when the prompt succeeds. On failure the error is returned and
  // no done payload is sent from here.
  state.events->emit_event(DonePayload{connection_id, args.session_id, notice, false});
  return AppResult<void>::ok();
}

AppResult<void> cancel_prompt(AppState& state, CancelPrompt::Args args) {
  const auto connection = VELMORAN_TRY(live_connection_or_default(state, args.connection_id));
  // Cancels by session id alone, through the live connection or the default one rather than
  // through resolve_connection.
  return app_result_from_engine(connection->cancel(args.session_id));
}

AppResult<void> respond_permission(AppState& state, RespondPermission::Args args) {
  const auto connection = VELMORAN_TRY(live_connection_or_default(state, args.connection_id));
  return app_result_from_engine(connection->respond_permission(args.tool_call_id, args.decision));
}

AppResult<void> delete_session(AppState& state, DeleteSession::Args args) {
  const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
  return app_result_from_engine(connection->delete_session(args.id));
}

}  // namespace velmoran::app
