// The commands of sessions (list, open, prompt, permission, delete), in the
// order of the command table. Every one runs as a task and may fail; an
// absent "connectionId" means the connection of the current selection.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velmoran/app/dto/command.h"
#include "velmoran/app/dto/session_records.h"

namespace velmoran::app {

// Takes only the optional connection key, so the front end may send an empty argument object.
struct ListAllSessions {
  static constexpr CommandInfo kInfo{"list_all_sessions", Runs::Async,
                                     "the sessions of the connection"};
  struct Args {
    std::optional<std::string> connection_id;
  };
  // Each arg() binds a camelCase wire key to the snake_case member it fills; the key string, not
  // the member name, is what the front end must send.
  static constexpr auto kArgs = arguments(arg("connectionId", &Args::connection_id));
  using Result = Fallible<std::vector<ConversationMetaDto>>;
};

struct GetSessionMessages {
  static constexpr CommandInfo kInfo{"get_session_messages", Runs::Async,
                                     "one session's stored conversation"};
  struct Args {
    // Which session to read; this command and delete_session name it "id", while the other session
    // commands name it "sessionId".
    std::string id;
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("id", &Args::id), arg("connectionId", &Args::connection_id));
  using Result = Fallible<ConversationDto>;
};

// Answers with NewSessionDto: the new id, plus the mode and effort level the session runs under
// once they are applied.
struct CreateSession {
  static constexpr CommandInfo kInfo{"create_session", Runs::Async, "Starts a session."};
  struct Args {
    // Optional here, unlike in switch_session_model, which also needs a provider.
    std::optional<std::string> model;
    std::vector<std::string> skills;  // required, possibly empty
    std::optional<SessionMode> mode;
    std::optional<EffortLevel> effort;  // none: the session follows its provider's level
    std::optional<std::string> connection_id;
  };
  // Five keys for five members; "skills" is the one member that is not optional.
  static constexpr auto kArgs =
      arguments(arg("model", &Args::model), arg("skills", &Args::skills), arg("mode", &Args::mode),
                arg("effort", &Args::effort), arg("connectionId", &Args::connection_id));
  using Result = Fallible<NewSessionDto>;
};

struct ActivateSession {
  static constexpr CommandInfo kInfo{"activate_session", Runs::Async,
                                     "Opens a session for prompting."};
  struct Args {
    std::string id;
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("id", &Args::id), arg("connectionId", &Args::connection_id));
  // None while a turn runs in the session; nothing was changed then.
  using Result = Fallible<std::optional<SessionSettingsDto>>;
};

// Sets provider and model together; both are required strings, so a model can't be switched
// without naming its provider.
struct SwitchSessionModel {
  static constexpr CommandInfo kInfo{"switch_session_model", Runs::Async,
                                     "puts the session on another provider and model"};
  struct Args {
    std::string session_id;
    std::string provider;
    std::string model;
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("sessionId", &Args::session_id), arg("provider", &Args::provider),
                arg("model", &Args::model), arg("connectionId", &Args::connection_id));
  using Result = Fallible<Nothing>;
};

struct SetSessionMode {
  static constexpr CommandInfo kInfo{"set_session_mode", Runs::Async, "sets the session's mode"};
  struct Args {
    std::string session_id;
    // Only a default-constructed Args holds this value; the command's mode is whatever the "mode"
    // key carries.
    SessionMode mode = SessionMode::Code;
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("sessionId", &Args::session_id), arg("mode", &Args::mode),
                arg("connectionId", &Args::connection_id));
  using Result = Fallible<Nothing>;
};

// Omitting "effort" differs from sending "default": the first follows the provider's configured
// level, the second is a level that sends no effort parameters. For example, with the provider
// configured at high, null answers High and "default" answers Default.
struct SetSessionEffort {
  static constexpr CommandInfo kInfo{
      "set_session_effort", Runs::Async,
      "Sets the session's effort level and returns the level it now runs at."};
  struct Args {
    std::string session_id;
    std::optional<EffortLevel> effort;    // none: the level configured on `provider` now
    std::optional<std::string> provider;  // the session's provider
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("sessionId", &Args::session_id), arg("effort", &Args::effort),
                arg("provider", &Args::provider), arg("connectionId", &Args::connection_id));
  using Result = Fallible<EffortLevel>;
};

// Answers Nothing on success, so a caller that shows the turn must listen to the "stream:" events
// for its progress.
struct SendPrompt {
  static constexpr CommandInfo kInfo{"send_prompt", Runs::Async,
                                     "runs one prompt turn; its progress arrives as the "
                                     "\"stream:\" events"};
  struct Args {
    std::string session_id;
    // The prompt's text; any images go in "images" as raw base64 with their media type.
    std::string content;
    std::vector<ImagePayload> images;  // required, possibly empty
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("sessionId", &Args::session_id), arg("content", &Args::content),
                arg("images", &Args::images), arg("connectionId", &Args::connection_id));
  using Result = Fallible<Nothing>;
};

// Names only the session, because the command acts on the session's running turn, so no turn id is
// needed.
struct CancelPrompt {
  static constexpr CommandInfo kInfo{"cancel_prompt", Runs::Async,
                                     "cancels the running turn of the session"};
  struct Args {
    std::string session_id;
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("sessionId", &Args::session_id), arg("connectionId", &Args::connection_id));
  using Result = Fallible<Nothing>;
};

// Keyed by the tool call's id rather than by the session, since the pending request belongs to
// that tool call.
struct RespondPermission {
  static constexpr CommandInfo kInfo{"respond_permission", Runs::Async,
                                     "answers the pending permission request of that tool call"};
  struct Args {
    std::string tool_call_id;
    // Like SetSessionMode's default, this only fills a default-constructed Args; the wire value of
    // "decision" is the option id the agent receives.
    Decision decision = Decision::RejectOnce;
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("toolCallId", &Args::tool_call_id), arg("decision", &Args::decision),
                arg("connectionId", &Args::connection_id));
  using Result = Fallible<Nothing>;
};

// Uses "id" like get_session_messages, not "sessionId".
struct DeleteSession {
  static constexpr CommandInfo kInfo{"delete_session", Runs::Async, "deletes a session"};
  struct Args {
    std::string id;
    std::optional<std::string> connection_id;
  };
  static constexpr auto kArgs =
      arguments(arg("id", &Args::id), arg("connectionId", &Args::connection_id));
  using Result = Fallible<Nothing>;
};

using SessionCommands =
    std::tuple<ListAllSessions, GetSessionMessages, CreateSession, ActivateSession,
               SwitchSessionModel, SetSessionMode, SetSessionEffort, SendPrompt, CancelPrompt,
               RespondPermission, DeleteSession>;

}  // namespace velmoran::app
