/*
 * Translates between ACP answers, stored conversations and the page's DTOs. The private JSON
 * helpers walk a session answer's "configOptions" and "modes" to find its mode, effort and
 * provider, falling back to a default or nothing when a key is missing or has the wrong type.
 * Stored messages are flattened by role: one record per user message, one per non-empty assistant
 * block, the first tool result of each tool message, and none for system messages. The id
 * functions give the strings sent over ACP for modes, effort levels and permission decisions.
 */
#include "velmoran/app/connection/session_conversions.h"

#include <utility>

#include "velmoran/app/dto/config_records.h"
#include "velmoran/base/time.h"

namespace velmoran::app {

namespace {

// Returns null when the value is not an object or has no such key.
const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The first config option whose "id" is `id`.
const json::Json* config_option(const json::Json& answer, std::string_view id) {
  const json::Json* options = member(answer, "configOptions");
  if (options == nullptr || !options->is_array()) return nullptr;
  for (const json::Json& option : *options) {
    const json::Json* option_id = member(option, "id");
    if (option_id != nullptr && option_id->is_string() && *option_id == id) return &option;
  }
  return nullptr;
}

// An effort option that is missing, not a string, or not "low", "medium" or "high" gives
// `Default`.
EffortLevel effort_of(const json::Json& answer) {
  const json::Json* option = config_option(answer, "effort");
  const json::Json* value = option ? member(*option, "currentValue") : nullptr;
  if (value == nullptr || !value->is_string()) return EffortLevel::Default;
  if (*value == "low") return EffortLevel::Low;
  if (*value == "medium") return EffortLevel::Medium;
  if (*value == "high") return EffortLevel::High;
  return EffortLevel::Default;
}

// Finds the model choice whose "value" equals the option's "currentValue" and returns that
// choice's "_meta"."provider". For example, currentValue "m1" with a choice
// {"value":"m1","_meta":{"provider":"p"}} gives "p". A matching choice without a string provider
// gives nothing, and no later choice is tried.
std::optional<std::string> provider_of(const json::Json& answer) {
  const json::Json* option = config_option(answer, "model");
  const json::Json* current = option ? member(*option, "currentValue") : nullptr;
  const json::Json* choices = option ? member(*option, "options") : nullptr;
  if (current == nullptr || !current->is_string() || choices == nullptr || !choices->is_array()) {
    return std::nullopt;
  }
  for (const json::Json& choice : *choices) {
    const json::Json* value = member(choice, "value");
    if (value == nullptr || !value->is_string() || *value != *current) continue;
    const json::Json* meta = member(choice, "_meta");
    const json::Json* provider = meta ? member(*meta, "provider") : nullptr;
    if (provider != nullptr && provider->is_string()) return provider->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Text blocks are joined with no separator, and `content` stays unset when there is no text. The
// result always has exactly one record, even for an empty message.
std::vector<MessageDto> user_records(const llm::Message& message) {
  MessageDto record;
  record.role = "user";
  std::string text;
  for (const auto& block : message.content) {
    if (auto* part = std::get_if<llm::TextBlock>(&block)) text += part->text;
    if (auto* image = std::get_if<llm::ImageBlock>(&block)) {
      record.images.push_back(ImagePayload{image->data, image->mime_type});
    }
  }
  if (!text.empty()) record.content = std::move(text);
  return {std::move(record)};
}

// Each text, thinking or tool-use block becomes its own record, in order. Empty text and thinking
// blocks, and blocks of any other kind, are skipped.
std::vector<MessageDto> assistant_records(const llm::Message& message) {
  std::vector<MessageDto> records;
  for (const auto& block : message.content) {
    MessageDto record;
    record.role = "assistant";
    if (auto* text = std::get_if<llm::TextBlock>(&block); text && !text->text.empty()) {
      record.content = text->text;
    } else if (auto* thinking = std::get_if<llm::ThinkingBlock>(&block);
               thinking && !thinking->thinking.empty()) {
      record.thinking = thinking->thinking;
    } else if (auto* call = std::get_if<llm::ToolUseBlock>(&block)) {
      // Parsed without exceptions: arguments that are not valid JSON yield a discarded value,
      // which is stored as no input rather than failing the whole conversation.
      auto input = json::Json::parse(call->arguments, nullptr, false);
      record.tool_calls.push_back(ToolCallInfoDto{
          call->id, call->name,
          input.is_discarded() ? std::nullopt : std::optional<json::Json>(std::move(input))});
    } else {
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Only the first tool result of the message becomes a record; a message without one gives no
// record.
std::vector<MessageDto> tool_records(const llm::Message& message) {
  for (const auto& block : message.content) {
    auto* result = std::get_if<llm::ToolResultBlock>(&block);
    if (result == nullptr) continue;
    MessageDto record;
    record.role = "tool";
    record.content = result->content;
    record.tool_call_id = result->tool_call_id;
    record.tool_name = result->tool_name;
    record.is_error = result->is_error;
    return {std::move(record)};
  }
  return {};
}

}  // namespace

std::string_view mode_id(SessionMode mode) {
  return mode == SessionMode::Architect ? "architect" : "code";
}

std::string_view effort_id(EffortLevel effort) {
  switch (effort) {
    case EffortLevel::Default:
      return "default";
    case EffortLevel::Low:
      return "low";
    case EffortLevel::Medium:
      return "medium";
    case EffortLevel::High:
      return "high";
  }
  // Reached only for a value outside the named enumerators.
  return "default";
}

std::string_view decision_option_id(Decision decision) {
  switch (decision) {
    case Decision::AllowOnce:
      return "allow_once";
    case Decision::AllowAlways:
      return "allow_always";
    case Decision::RejectOnce:
      return "reject_once";
    case Decision::RejectAlways:
      return "reject_always";
  }
  // A decision outside the named enumerators is sent as a one-time rejection.
  return "reject_once";
}

ConversationMetaDto session_meta_to_dto(const store::ConversationMeta& meta) {
  ConversationMetaDto dto;
  dto.id = meta.id.to_string();
  dto.title = meta.title;
  // Times are written in RFC 3339 with a numeric offset rather than "Z".
  dto.created_at = format_rfc3339(meta.created_at, UtcDesignator::NumericOffset);
  dto.updated_at = format_rfc3339(meta.updated_at, UtcDesignator::NumericOffset);
  dto.model = meta.model;
  dto.provider = meta.provider;
  dto.skills = meta.skills;
  if (meta.effort) dto.effort = effort_level_of(*meta.effort);
  if (meta.context_usage) {
    const llm::Usage& usage = *meta.context_usage;
    // Context size is the sum of all four counters: for example 100 input + 20 output + 5 cache
    // creation + 300 cache read gives 425.
    dto.context_tokens = usage.input_tokens + usage.output_tokens + usage.cache_creation_tokens +
                         usage.cache_read_tokens;
  }
  return dto;
}

ConversationDto conversation_to_dto(store::Conversation conversation) {
  ConversationDto dto;
  dto.meta = session_meta_to_dto(conversation.meta);
  for (const llm::Message& message : conversation.messages) {
    std::vector<MessageDto> records;
    switch (message.role) {
      // System messages are not shown, so they produce no records.
      case llm::Role::System:
        break;
      case llm::Role::User:
        records = user_records(message);
        break;
      case llm::Role::Assistant:
        records = assistant_records(message);
        break;
      case llm::Role::Tool:
        records = tool_records(message);
        break;
    }
    for (auto& record : records)
      dto.messages.push_back(std::move(record));
  }
  return dto;
}

SessionSettingsDto session_settings_from_options(const json::Json& answer) {
  SessionSettingsDto settings;
  const json::Json* modes = member(answer, "modes");
  const json::Json* current = modes ? member(*modes, "currentModeId") : nullptr;
  // Only "architect" changes the mode; any other or missing id leaves the default.
  if (current != nullptr && current->is_string() && *current == "architect") {
    settings.mode = SessionMode::Architect;
  }
  settings.effort = effort_of(answer);
  settings.provider = provider_of(answer);
  return settings;
}

ModelsDto models_dto(const client::ModelsInfo& info) {
  ModelsDto models;
  models.default_provider = info.default_provider;
  for (const auto& [name, provider] : info.providers) {
    // Providers are listed in the iteration order of `info.providers`.
    models.providers.push_back(ProviderModelsDto{name, provider.default_model, provider.models});
  }
  return models;
}

ConversationDto unstored_conversation(const std::string& session_id,
                                      const runtime::SessionSummary& live,
                                      std::vector<std::string> skills) {
  ConversationDto conversation;
  conversation.meta.id = session_id;
  // One timestamp is used for both the created and updated times; the conversation starts with no
  // messages.
  const std::string now = format_rfc3339(now_utc(), UtcDesignator::NumericOffset);
  conversation.meta.created_at = now;
  conversation.meta.updated_at = now;
  conversation.meta.model = live.model;
  conversation.meta.provider = live.provider_name;
  conversation.meta.skills = std::move(skills);
  return conversation;
}

}  // namespace velmoran::app
