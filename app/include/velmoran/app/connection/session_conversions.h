// The engine's stored sessions and the agent's session answers in the shapes
// the page reads: the session list, one conversation, and a live session's
// mode, effort and provider.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>

#include "velmoran/app/dto/connection_records.h"
#include "velmoran/app/dto/session_records.h"
#include "velmoran/base/json.h"
#include "velmoran/client/models_info.h"
#include "velmoran/config/config.h"
#include "velmoran/runtime/session_table.h"
#include "velmoran/store/conversation.h"

namespace velmoran::app {

// id as 36 lower-case characters; times as RFC 3339 in UTC with "+00:00"
// and 0, 3, 6 or 9 decimals; title, model, provider, skills and effort as
// stored; contextTokens the sum of the stored usage's four counts. Never
// fails.
ConversationMetaDto session_meta_to_dto(const store::ConversationMeta& meta);

// The meta and one record per message part: a user message gives one record
// (its texts joined, its images); an assistant message one per non-empty
// text, non-empty thinking and tool use block; a tool message one from its
// first tool result; the system message none. Consumes the conversation;
// never fails.
ConversationDto conversation_to_dto(store::Conversation conversation);

// A session's settings from the agent's answer to session/new or
// session/load: mode architect exactly when "modes"."currentModeId" is
// "architect"; effort from the first "effort" config option's current value
// ("low", "medium" or "high", else default); provider from the "_meta"
// "provider" of the first choice of the first "model" option whose "value" is
// its current value. Never fails.
SessionSettingsDto session_settings_from_options(const json::Json& answer);

// The wire names: "code"/"architect", "default"/"low"/"medium"/"high",
// "allow_once"/"allow_always"/"reject_once"/"reject_always".
// The conversation of a live session that has no stored turn yet: its id,
// provider, model and skills, the current time for both dates, no messages.
ConversationDto unstored_conversation(const std::string& session_id,
                                      const runtime::SessionSummary& live,
                                      std::vector<std::string> skills);

// The model picker's record of an agent's catalogue, entry by entry in the
// catalogue's order.
ModelsDto models_dto(const client::ModelsInfo& info);

std::string_view mode_id(SessionMode mode);
std::string_view effort_id(EffortLevel effort);
std::string_view decision_option_id(Decision decision);

}  // namespace velmoran::app
