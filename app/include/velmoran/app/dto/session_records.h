// The records of chat sessions as the front end sees them: the session list,
// a stored conversation replayed into the chat view, a new or reactivated
// session's settings, the images of a prompt and the answer to a permission
// request.
//
// The back end writes every key in declaration order, an absent value as
// null. `ImagePayload`, `SessionMode`, `EffortLevel` and `Decision` are also
// read from command arguments, where a missing key or an unknown wire value
// fails the call before the command runs ("missing field `mimeType`",
// "unknown variant `allow`, expected one of …").
//
// A null effort and `EffortLevel::Default` differ: null means the session
// follows its provider's configured level; `Default` is a level of its own
// that sends no effort parameters, so the provider API's default applies.
//
// Threading: plain values; safe to build, write and read on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velmoran/app/dto/wire.h"
#include "velmoran/base/json.h"

namespace velmoran::app {

// Which tools a session's turns are offered.
enum class SessionMode : std::uint8_t { Code, Architect };

// How hard the model reasons.
enum class EffortLevel : std::uint8_t { Default, Low, Medium, High };

// The user's answer to a permission request; its wire value is the option id
// the agent receives.
enum class Decision : std::uint8_t { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

// One stored session, as a row of the session list and the head of an opened
// conversation. Times are RFC 3339 in UTC written with "+00:00".
struct ConversationMetaDto {
  std::string id;
  std::optional<std::string> title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::vector<std::string> skills;
  std::optional<EffortLevel> effort;            // none: follows its provider
  std::optional<std::uint64_t> context_tokens;  // none until a turn completed
  friend bool operator==(const ConversationMetaDto&, const ConversationMetaDto&) = default;
};

// One tool call of an assistant record.
struct ToolCallInfoDto {
  std::string id;
  std::string name;
  std::optional<json::Json> input;  // none when the stored arguments are not valid JSON
  friend bool operator==(const ToolCallInfoDto&, const ToolCallInfoDto&) = default;
};

// An image of a prompt or of a replayed user message.
struct ImagePayload {
  std::string data;  // raw base64, without a "data:" prefix
  std::string mime_type;
  friend bool operator==(const ImagePayload&, const ImagePayload&) = default;
};

// One record of a replayed conversation: a user message, one block of an
// assistant answer, or a tool result.
struct MessageDto {
  std::string role;  // "user", "assistant" or "tool"
  std::optional<std::string> content;
  std::optional<std::string> thinking;
  std::vector<ToolCallInfoDto> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  bool is_error = false;
  std::vector<ImagePayload> images;
  friend bool operator==(const MessageDto&, const MessageDto&) = default;
};

// One stored conversation.
struct ConversationDto {
  ConversationMetaDto meta;
  std::vector<MessageDto> messages;
  friend bool operator==(const ConversationDto&, const ConversationDto&) = default;
};

// A live session's mode and effort level, as the agent reports them.
struct SessionSettingsDto {
  SessionMode mode = SessionMode::Code;
  EffortLevel effort = EffortLevel::Default;
  std::optional<std::string> provider;
  friend bool operator==(const SessionSettingsDto&, const SessionSettingsDto&) = default;
};

// The session `create_session` started.
struct NewSessionDto {
  std::string id;
  SessionSettingsDto settings;
  friend bool operator==(const NewSessionDto&, const NewSessionDto&) = default;
};

// Every record and enumeration above, for the tests that cover them all.
using SessionRecords =
    std::tuple<ConversationMetaDto, ConversationDto, MessageDto, ToolCallInfoDto, ImagePayload,
               NewSessionDto, SessionSettingsDto, SessionMode, EffortLevel, Decision>;

}  // namespace velmoran::app

namespace velmoran::app::wire {

template <>
struct Describe<SessionMode> {
  static constexpr auto kType = enumeration<SessionMode>(
      "SessionMode", "dto",
      "Which tools a session's turns are offered (the engine's agent mode): `code` offers every "
      "tool, `architect` only the read-only ones.",
      Rename::SnakeCase, variant("Code", "code", "the session's turns are offered every tool"),
      variant("Architect", "architect",
              "the session's turns are offered only the read-only tools"));
};

template <>
struct Describe<EffortLevel> {
  static constexpr auto kType = enumeration<EffortLevel>(
      "EffortLevel", "dto",
      "How hard the model reasons (the engine's effort); `default` sends no effort parameters, "
      "so the provider API's own default applies.",
      Rename::SnakeCase,
      variant("Default", "default", "no effort parameters are sent to the provider"),
      variant("Low", "low", "low reasoning effort"),
      variant("Medium", "medium", "medium reasoning effort"),
      variant("High", "high", "high reasoning effort"));
};

template <>
struct Describe<Decision> {
  static constexpr auto kType = enumeration<Decision>(
      "Decision", "permission", "A decision as the frontend sends it to `respond_permission`.",
      Rename::SnakeCase, variant("AllowOnce", "allow_once", "run this tool call"),
      variant("AllowAlways", "allow_always",
              "run this tool call, and let the agent remember the allowance for later calls"),
      variant("RejectOnce", "reject_once", "refuse this tool call"),
      variant("RejectAlways", "reject_always",
              "refuse this tool call, and let the agent remember the refusal for later calls"));
};

template <>
struct Describe<ConversationMetaDto> {
  static constexpr auto kType = record<ConversationMetaDto>(
      "ConversationMetaDto", "dto", "",
      field("id", &ConversationMetaDto::id, "the session id: its UUID, hyphenated, lower case"),
      field("title", &ConversationMetaDto::title, "the session's title"),
      field("createdAt", &ConversationMetaDto::created_at,
            "when the session was created, as RFC 3339 text in UTC with the offset +00:00"),
      field("updatedAt", &ConversationMetaDto::updated_at,
            "when the session was last changed, in the same form"),
      field("model", &ConversationMetaDto::model, "the model the session is on"),
      field("provider", &ConversationMetaDto::provider, "the provider of that model"),
      field("skills", &ConversationMetaDto::skills, "the names of the session's skills"),
      field("effort", &ConversationMetaDto::effort,
            "the effort level chosen for the session, as of its last turn; null when it follows "
            "its provider's configured effort"),
      field("contextTokens", &ConversationMetaDto::context_tokens,
            "the total tokens of the most recent turn's context-size snapshot; null until the "
            "session has completed a turn"));
};

template <>
struct Describe<ToolCallInfoDto> {
  static constexpr auto kType = record<ToolCallInfoDto>(
      "ToolCallInfoDto", "dto", "",
      field("id", &ToolCallInfoDto::id,
            "the tool call's id, which a later \"tool\" record names in its \"toolCallId\""),
      field("name", &ToolCallInfoDto::name, "the name of the tool called"),
      field("input", &ToolCallInfoDto::input,
            "the call's arguments, parsed from their stored JSON text; null when they are not "
            "valid JSON"));
};

template <>
struct Describe<ImagePayload> {
  static constexpr auto kType = record<ImagePayload>(
      "ImagePayload", "dto",
      "An image attached to a prompt, used both for incoming prompts and for replaying image "
      "blocks from a stored conversation.",
      field("data", &ImagePayload::data,
            "the image's bytes as the raw base64 payload, with no \"data:\" URL prefix"),
      field("mimeType", &ImagePayload::mime_type,
            "the image's media type, for example \"image/png\""));
};

template <>
struct Describe<MessageDto> {
  static constexpr auto kType = record<MessageDto>(
      "MessageDto", "dto", "",
      field("role", &MessageDto::role, "\"user\", \"assistant\" or \"tool\""),
      field("content", &MessageDto::content,
            "the text: a user's message, one block of an assistant's answer, or a tool's result"),
      field("thinking", &MessageDto::thinking, "the thinking text"),
      field("toolCalls", &MessageDto::tool_calls,
            "the tool call; empty unless the record is a tool call of the assistant"),
      field("toolCallId", &MessageDto::tool_call_id,
            "the id of the tool call that this result answers"),
      field("toolName", &MessageDto::tool_name, "the name of the tool that produced the result"),
      field("isError", &MessageDto::is_error,
            "true when the tool's result is a failure; false for every other record"),
      field("images", &MessageDto::images, "the images of the user's message, in their order"));
};

template <>
struct Describe<ConversationDto> {
  static constexpr auto kType = record<ConversationDto>(
      "ConversationDto", "dto", "", field("meta", &ConversationDto::meta, "the session's metadata"),
      field("messages", &ConversationDto::messages,
            "the conversation's records in the order of the stored conversation"));
};

template <>
struct Describe<SessionSettingsDto> {
  static constexpr auto kType = record<SessionSettingsDto>(
      "SessionSettingsDto", "dto",
      "A live session's mode and effort level, as the agent reports them.",
      field("mode", &SessionSettingsDto::mode, "the session's mode"),
      field("effort", &SessionSettingsDto::effort,
            "The level it runs at: the one chosen for it, else its provider's."),
      field("provider", &SessionSettingsDto::provider,
            "The provider of the model it's on, when the agent says."));
};

template <>
struct Describe<NewSessionDto> {
  static constexpr auto kType = record<NewSessionDto>(
      "NewSessionDto", "dto",
      "A session `create_session` started, with the settings it runs under.",
      field("id", &NewSessionDto::id, "the new session's id"),
      field("settings", &NewSessionDto::settings,
            "the settings the new session runs under, with the mode and effort level that "
            "`create_session` was asked for once it has applied them"));
};

}  // namespace velmoran::app::wire
