// The chat-session commands of the page: listing, reading, creating and
// reopening sessions, changing their settings, running a prompt turn and
// acting on it from outside (cancel, permission answers), and deleting a
// stored session.
//
// Every command works on one connection, named by its optional connection id
// (the selection's when absent). `list_all_sessions`, `cancel_prompt` and
// `respond_permission` only look up a live connection
// (`live_connection_or_default`): listing, cancelling or answering never
// brings an agent up. The others use `resolve_connection`, which starts a
// "local:" agent that is not running yet. A failed lookup is the command's
// answer, unchanged, and then no connection operation runs; a failed
// connection operation answers `app_error_from_engine` of its error and is
// never retried.
//
// A session created here is marked in the usage record's pending sessions
// (`Analytics::pending_sessions`) until its first prompt, which takes the mark
// and reports "session_started" (session_started.h) when usage collection is
// on.
//
//   auto done = send_prompt(state, SendPrompt::Args{session_id, "hello", {}, std::nullopt});
//
// Threading: any thread but the main one (each blocks on its agent); any
// number may run at once, `cancel_prompt` and `respond_permission` typically
// while `send_prompt` of the same session waits for its turn. The pending
// sessions' lock is held for one insertion, replacement or removal, never
// across a call to the agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/connection/prompt_turn.h"
#include "velmoran/app/dto/session_commands.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/app/state/event_sink.h"

namespace velmoran::app {

// Invalid: `set_session_effort` with neither an effort nor a provider.
inline constexpr std::string_view kSessionProviderUnknown =
    "the session's provider is unknown, so its configured effort is too";

// The sessions the connection lists, in its order (most recently updated
// first for the embedded kind). Never starts an agent.
AppResult<std::vector<ConversationMetaDto>> list_all_sessions(AppState& state,
                                                              ListAllSessions::Args args);

// One stored conversation; a live session with no stored turn yet is an
// empty one. Errors besides the lookup's: invalid "invalid session id"; the
// store's (not found for a session neither stored nor live).
AppResult<ConversationDto> get_session_messages(AppState& state, GetSessionMessages::Args args);

// Creates a session with the model (the agent's default when absent) and
// skills, then sets the mode and the effort that were given and differ from
// what the agent reported, mode first. Marks the session pending its first
// prompt (provider absent, the model argument) unless a step failed; a
// session whose mode or effort failed stays created on the agent.
AppResult<NewSessionDto> create_session(AppState& state, CreateSession::Args args);

// Opens a stored session for prompting: its settings, or none while a turn of
// it runs on this connection (nothing is sent to the agent then).
AppResult<std::optional<SessionSettingsDto>> activate_session(AppState& state,
                                                              ActivateSession::Args args);

// Puts the session on `provider` and `model` (both must be in the agent's
// provider list); a pending mark of the session then names them.
AppResult<void> switch_session_model(AppState& state, SwitchSessionModel::Args args);

// Sends the mode, also when the session already runs in it.
AppResult<void> set_session_mode(AppState& state, SetSessionMode::Args args);

// Sets the given effort, or without one the effort configured for `provider`
// now, and answers the level set. Errors besides the lookup's (which comes
// first): Invalid kSessionProviderUnknown when neither is given (nothing is
// sent); the provider lookup's.
AppResult<EffortLevel> set_session_effort(AppState& state, SetSessionEffort::Args args);

// The per-turn callback: every turn event becomes its "stream:" event on
// `events` at once, with `connection_id` and `session_id`, in the order the
// turn reports them. Emitting never fails, so the turn never hears of it.
TurnCallback turn_event_emitter(std::shared_ptr<EventSink> events, std::string connection_id,
                                std::string session_id);

// Runs one turn of the session with the text and images, passed on as they
// are (an empty text and no images included): the turn's events are emitted
// while it runs, then "stream:done" with the turn's notice, all before this
// returns. Every payload carries the connection's own id. A failed turn
// emits no "stream:done" (events already emitted stay). Takes the session's
// pending mark first, whatever the outcome, and starts its report when
// usage collection is on. Errors besides the lookup's: the turn's, among
// them other kSessionNotActive for a session whose turn is already running.
// Blocks for the whole turn.
AppResult<void> send_prompt(AppState& state, SendPrompt::Args args);

// Asks the agent to stop the session's turn, whether or not one runs; does
// not wait for the turn to end (its `send_prompt` then answers, after its
// "stream:done").
AppResult<void> cancel_prompt(AppState& state, CancelPrompt::Args args);

// Answers the permission request waiting under the tool call id on that
// connection. Errors besides the lookup's: other "no pending permission
// request {}" (none waits, or it was answered already).
AppResult<void> respond_permission(AppState& state, RespondPermission::Args args);

// Deletes a stored session's files. Errors besides the lookup's: invalid
// "this chat belongs to another project of the agent", invalid "invalid
// session id", invalid for a session whose turn is running here,
// not_found "Conversation {} not found", session_locked while another
// process runs a turn of it. A pending mark of the session stays.
AppResult<void> delete_session(AppState& state, DeleteSession::Args args);

}  // namespace velmoran::app
