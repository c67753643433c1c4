// The bodies of the chat-session commands; their logic lives in the
// commands module (commands/sessions.h).
#include "app_data.h"
#include "velmoran/app/commands/sessions.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Every session body moves its whole argument struct into the module function.
void register_session_commands(Dispatcher& dispatcher) {
  dispatcher.handle<ListAllSessions>([](AppState& state, ListAllSessions::Args args) {
    return list_all_sessions(state, std::move(args));
  });
  dispatcher.handle<GetSessionMessages>([](AppState& state, GetSessionMessages::Args args) {
    return get_session_messages(state, std::move(args));
  });
  dispatcher.handle<CreateSession>([](AppState& state, CreateSession::Args args) {
    return create_session(state, std::move(args));
  });
  dispatcher.handle<ActivateSession>([](AppState& state, ActivateSession::Args args) {
    return activate_session(state, std::move(args));
  });
  dispatcher.handle<SwitchSessionModel>([](AppState& state, SwitchSessionModel::Args args) {
    // Model and mode changes answer empty or with the error.
    return nothing_or_error(switch_session_model(state, std::move(args)));
  });
  dispatcher.handle<SetSessionMode>([](AppState& state, SetSessionMode::Args args) {
    return nothing_or_error(set_session_mode(state, std::move(args)));
  });
  // Effort returns the module's own result unchanged, unlike model and mode.
  dispatcher.handle<SetSessionEffort>([](AppState& state, SetSessionEffort::Args args) {
    return set_session_effort(state, std::move(args));
  });
  // Sending, cancelling, answering a permission request and deleting all answer empty or with the
  // module's error; the turn's output is not part of this answer.
  dispatcher.handle<SendPrompt>([](AppState& state, SendPrompt::Args args) {
    return nothing_or_error(send_prompt(state, std::move(args)));
  });
  dispatcher.handle<CancelPrompt>([](AppState& state, CancelPrompt::Args args) {
    return nothing_or_error(cancel_prompt(state, std::move(args)));
  });
  dispatcher.handle<RespondPermission>([](AppState& state, RespondPermission::Args args) {
    return nothing_or_error(respond_permission(state, std::move(args)));
  });
  dispatcher.handle<DeleteSession>([](AppState& state, DeleteSession::Args args) {
    return nothing_or_error(delete_session(state, std::move(args)));
  });
}

}  // namespace velmoran::app
