// The eight events the back end pushes to the page, each with its one payload
// record. A payload type names its event (`EventOf<P>::kName`), so emitting a
// payload that has no event does not compile.
//
// Payloads hold only text, booleans and JSON values: writing one cannot fail.
// Every key is written, an absent value as null.
//
// Threading: plain values; safe to build and write on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velmoran/app/dto/wire.h"
#include "velmoran/base/json.h"

namespace velmoran::app {

// One chunk of a running turn's text or thinking.
struct ChunkPayload {
  std::string connection_id;
  std::string session_id;
  std::string text;
  bool is_thinking = false;
  friend bool operator==(const ChunkPayload&, const ChunkPayload&) = default;
};

// A tool call the agent announced in the turn.
struct ToolCallPayload {
  std::string connection_id;
  std::string session_id;
  std::string tool_call_id;
  std::string name;
  std::optional<json::Json> input;
  friend bool operator==(const ToolCallPayload&, const ToolCallPayload&) = default;
};

// A tool call's new status or output.
struct ToolUpdatePayload {
  std::string connection_id;
  std::string session_id;
  std::string tool_call_id;
  std::string status;  // "pending", "in_progress", "completed", "failed" or "unknown"
  std::optional<json::Json> output;
  friend bool operator==(const ToolUpdatePayload&, const ToolUpdatePayload&) = default;
};

// The end of a turn whose prompt returned without error.
struct DonePayload {
  std::string connection_id;
  std::string session_id;
  std::optional<std::string> notice;  // why the turn stopped early; none for a normal end
  bool notified = false;              // always false: the page raises the notification
  friend bool operator==(const DonePayload&, const DonePayload&) = default;
};

// An agent asks for consent before a tool call.
struct PermissionRequestPayload {
  std::string connection_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  std::optional<std::string> subagent;  // set when a sub-agent asks
  std::optional<json::Json> input;
  bool notified = false;
  friend bool operator==(const PermissionRequestPayload&,
                         const PermissionRequestPayload&) = default;
};

// Something outside the application changed a profile's stored sessions.
struct SessionsChangedPayload {
  std::string profile_id;
  friend bool operator==(const SessionsChangedPayload&, const SessionsChangedPayload&) = default;
};

// A profile's default connection or a project connection came up.
struct EmbeddedReadyPayload {
  std::string profile_id;
  std::optional<std::string> project_id;  // none for the profile's own workspace
  std::string connection_id;
  friend bool operator==(const EmbeddedReadyPayload&, const EmbeddedReadyPayload&) = default;
};

// The idle watcher stopped a project connection.
struct ProjectStoppedPayload {
  std::string connection_id;
  friend bool operator==(const ProjectStoppedPayload&, const ProjectStoppedPayload&) = default;
};

// The event each payload is delivered as.
template <class Payload>
struct EventOf;

template <>
struct EventOf<ChunkPayload> {
  static constexpr std::string_view kName = "stream:chunk";
};
template <>
struct EventOf<ToolCallPayload> {
  static constexpr std::string_view kName = "stream:tool_call";
};
template <>
struct EventOf<ToolUpdatePayload> {
  static constexpr std::string_view kName = "stream:tool_update";
};
template <>
struct EventOf<DonePayload> {
  static constexpr std::string_view kName = "stream:done";
};
template <>
struct EventOf<PermissionRequestPayload> {
  static constexpr std::string_view kName = "permission:request";
};
template <>
struct EventOf<SessionsChangedPayload> {
  static constexpr std::string_view kName = "sessions:changed";
};
template <>
struct EventOf<EmbeddedReadyPayload> {
  static constexpr std::string_view kName = "embedded:ready";
};
template <>
struct EventOf<ProjectStoppedPayload> {
  static constexpr std::string_view kName = "project:stopped";
};

// Every event's payload, in registration order.
using EventPayloads = std::tuple<ChunkPayload, ToolCallPayload, ToolUpdatePayload, DonePayload,
                                 PermissionRequestPayload, SessionsChangedPayload,
                                 EmbeddedReadyPayload, ProjectStoppedPayload>;

}  // namespace velmoran::app

namespace velmoran::app::wire {

inline constexpr std::string_view kTurnConnectionDoc = "the connection the turn runs on";
inline constexpr std::string_view kTurnSessionDoc = "the session of the turn";

template <>
struct Describe<ChunkPayload> {
  static constexpr auto kType = record<ChunkPayload>(
      "ChunkPayload", "dto", "",
      field("connectionId", &ChunkPayload::connection_id, kTurnConnectionDoc),
      field("sessionId", &ChunkPayload::session_id, kTurnSessionDoc),
      field("text", &ChunkPayload::text, "the chunk of streamed text"),
      field("isThinking", &ChunkPayload::is_thinking,
            "true when the chunk belongs to the model's thinking rather than to its answer"));
};

template <>
struct Describe<ToolCallPayload> {
  static constexpr auto kType = record<ToolCallPayload>(
      "ToolCallPayload", "dto", "",
      field("connectionId", &ToolCallPayload::connection_id, kTurnConnectionDoc),
      field("sessionId", &ToolCallPayload::session_id, kTurnSessionDoc),
      field("toolCallId", &ToolCallPayload::tool_call_id,
            "the id of the tool call, which the later updates and any permission request for it "
            "carry too"),
      field("name", &ToolCallPayload::name, "the name of the tool"),
      field("input", &ToolCallPayload::input, "the tool call's arguments"));
};

template <>
struct Describe<ToolUpdatePayload> {
  static constexpr auto kType = record<ToolUpdatePayload>(
      "ToolUpdatePayload", "dto", "",
      field("connectionId", &ToolUpdatePayload::connection_id, kTurnConnectionDoc),
      field("sessionId", &ToolUpdatePayload::session_id, kTurnSessionDoc),
      field("toolCallId", &ToolUpdatePayload::tool_call_id,
            "the tool call that this update is about"),
      field("status", &ToolUpdatePayload::status,
            "the call's status: \"pending\", \"in_progress\", \"completed\" or \"failed\", or "
            "\"unknown\" when the update carries none"),
      field("output", &ToolUpdatePayload::output, "the tool's output"));
};

template <>
struct Describe<DonePayload> {
  static constexpr auto kType = record<DonePayload>(
      "DonePayload", "dto", "",
      field("connectionId", &DonePayload::connection_id, kTurnConnectionDoc),
      field("sessionId", &DonePayload::session_id, kTurnSessionDoc),
      field("notice", &DonePayload::notice,
            "why the turn stopped early: the output token limit, a refusal or the iteration "
            "limit"),
      field("notified", &DonePayload::notified,
            "true would mean that the back end has already raised the OS notification for "
            "this, so the front end must not"));
};

template <>
struct Describe<PermissionRequestPayload> {
  static constexpr auto kType = record<PermissionRequestPayload>(
      "PermissionRequestPayload", "dto", "",
      field("connectionId", &PermissionRequestPayload::connection_id,
            "the connection whose agent asks"),
      field("sessionId", &PermissionRequestPayload::session_id, kTurnSessionDoc),
      field("toolCallId", &PermissionRequestPayload::tool_call_id,
            "the tool call waiting for consent, and the key under which the answer is given "
            "to `respond_permission`"),
      field("toolName", &PermissionRequestPayload::tool_name,
            "the tool that the agent wants to run"),
      field("subagent", &PermissionRequestPayload::subagent,
            "set when a `delegate_task` sub-agent is asking"),
      field("input", &PermissionRequestPayload::input, "the arguments of the tool call"),
      field("notified", &PermissionRequestPayload::notified, "always false"));
};

template <>
struct Describe<SessionsChangedPayload> {
  static constexpr auto kType = record<SessionsChangedPayload>(
      "SessionsChangedPayload", "dto",
      "Something outside the application changed the profile's stored sessions: a "
      "command-line client pointed at the profile's folder, or another instance of the engine.",
      field("profileId", &SessionsChangedPayload::profile_id,
            "the profile whose \"history\" folder changed"));
};

template <>
struct Describe<EmbeddedReadyPayload> {
  static constexpr auto kType = record<EmbeddedReadyPayload>(
      "EmbeddedReadyPayload", "profile", "The payload of \"embedded:ready\".",
      field("profileId", &EmbeddedReadyPayload::profile_id, "the profile of the connection"),
      field("projectId", &EmbeddedReadyPayload::project_id,
            "the project of the connection; null for the profile's own workspace"),
      field("connectionId", &EmbeddedReadyPayload::connection_id, "the connection that is now up"));
};

template <>
struct Describe<ProjectStoppedPayload> {
  static constexpr auto kType = record<ProjectStoppedPayload>(
      "ProjectStoppedPayload", "idle", "",
      field("connectionId", &ProjectStoppedPayload::connection_id,
            "the project connection that was stopped and removed from the registry of live "
            "connections"));
};

}  // namespace velmoran::app::wire
