// What the front end learns of live connections and of what their agents
// offer: the descriptor of each live connection, the stored remote servers,
// and a connection's catalogues (models, tools, MCP servers) and a profile's
// sub-agents.
//
// These records are only written, never read from command arguments. Every
// key is written in declaration order with an absent value as null, except
// `url` of `ConnectionDescriptor`, whose key is left out when there is none
// (an embedded connection has no address at all).
//
// Threading: plain values; safe to build and write on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velmoran/app/dto/wire.h"

namespace velmoran::app {

// Where the agent behind a connection runs.
enum class ConnectionKind : std::uint8_t {
  Embedded,    // the engine inside this process
  Subprocess,  // declared and written, but no connection of this kind exists
  RemoteWs,    // a remote engine over WebSocket
};

// Connection ids are built by plain concatenation, nothing escaped:
// "local:" + profile id (a profile's default agent), "local:" + profile id +
// "/" + project id (a project's agent), "remote:" + server id.
inline constexpr std::string_view kLocalConnectionPrefix = "local:";
inline constexpr std::string_view kRemoteConnectionPrefix = "remote:";

// The status every descriptor carries: only a live connection has one.
inline constexpr std::string_view kConnectionStatusConnected = "connected";

// One live connection, as the sidebar, the chat and the servers view show it.
struct ConnectionDescriptor {
  std::string id;
  std::string name;  // "Local" for every embedded connection; else the server's name
  ConnectionKind kind = ConnectionKind::Embedded;
  bool can_edit_host_config = false;
  bool supports_delete = false;
  std::string status{kConnectionStatusConnected};
  std::optional<std::string> url;  // a remote connection's address
  friend bool operator==(const ConnectionDescriptor&, const ConnectionDescriptor&) = default;
};

// One stored remote server, connected or not.
struct ServerDto {
  std::string id;
  std::string name;
  std::string url;
  bool has_auth_token = false;  // never the token itself
  std::int64_t created_at = 0;  // Unix seconds
  bool is_active = false;
  std::string connection_id;  // "remote:" and the id
  friend bool operator==(const ServerDto&, const ServerDto&) = default;
};

// One provider of a model catalogue.
struct ProviderModelsDto {
  std::string name;
  std::string default_model;
  std::vector<std::string> models;
  friend bool operator==(const ProviderModelsDto&, const ProviderModelsDto&) = default;
};

// The model catalogue of a connection's agent, providers in name order.
struct ModelsDto {
  std::string default_provider;
  std::vector<ProviderModelsDto> providers;
  friend bool operator==(const ModelsDto&, const ModelsDto&) = default;
};

// One tool that a connection's agent offers its model.
struct ToolSummaryDto {
  std::string name;
  std::string description;
  friend bool operator==(const ToolSummaryDto&, const ToolSummaryDto&) = default;
};

// The state of one MCP server of a connection's agent.
struct McpStatusDto {
  std::string name;
  std::string transport;  // "stdio", "http" or "unknown"
  bool connected = false;
  std::uint64_t tool_count = 0;
  std::optional<std::string> error;  // none while connected
  friend bool operator==(const McpStatusDto&, const McpStatusDto&) = default;
};

// One sub-agent definition of a profile, without its prompt and effort.
struct SubagentDto {
  std::string name;
  std::string description;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::uint64_t> max_iterations;
  friend bool operator==(const SubagentDto&, const SubagentDto&) = default;
};

// Every record and enumeration above, for the tests that cover them all.
using ConnectionRecords = std::tuple<ConnectionDescriptor, ConnectionKind, ServerDto, ModelsDto,
                                     ProviderModelsDto, ToolSummaryDto, McpStatusDto, SubagentDto>;

}  // namespace velmoran::app

namespace velmoran::app::wire {

template <>
struct Describe<ConnectionKind> {
  static constexpr auto kType = enumeration<ConnectionKind>(
      "ConnectionKind", "connection", "Where the agent behind a connection actually runs.",
      Rename::SnakeCase,
      variant("Embedded", "embedded", "In-process velmoran library (the default)."),
      variant("Subprocess", "subprocess", "A spawned `velmoran` binary speaking ACP over stdio."),
      variant("RemoteWs", "remote_ws", "A remote velmoran instance speaking ACP over WebSocket."));
};

template <>
struct Describe<ConnectionDescriptor> {
  static constexpr auto kType = record<ConnectionDescriptor>(
      "ConnectionDescriptor", "connection", "What the frontend renders for one live connection.",
      field("id", &ConnectionDescriptor::id), field("name", &ConnectionDescriptor::name),
      field("kind", &ConnectionDescriptor::kind),
      field("canEditHostConfig", &ConnectionDescriptor::can_edit_host_config),
      field("supportsDelete", &ConnectionDescriptor::supports_delete),
      field("status", &ConnectionDescriptor::status,
            "Always \"connected\": only a live connection has a descriptor, so a stored server "
            "without one in the list is offline."),
      field("url", &ConnectionDescriptor::url,
            "The address a remote connection dials. An embedded connection has no network "
            "address, so it has no `url` key at all.",
            kOmitWhenAbsent));
};

template <>
struct Describe<ServerDto> {
  static constexpr auto kType = record<ServerDto>(
      "ServerDto", "commands::servers", "", field("id", &ServerDto::id),
      field("name", &ServerDto::name), field("url", &ServerDto::url),
      field("hasAuthToken", &ServerDto::has_auth_token,
            "Never the token itself: it doesn't round-trip to the frontend."),
      field("createdAt", &ServerDto::created_at),
      field("isActive", &ServerDto::is_active, "Whether the switcher has this server selected."),
      field("connectionId", &ServerDto::connection_id));
};

template <>
struct Describe<ProviderModelsDto> {
  static constexpr auto kType = record<ProviderModelsDto>(
      "ProviderModelsDto", "dto", "", field("name", &ProviderModelsDto::name),
      field("defaultModel", &ProviderModelsDto::default_model),
      field("models", &ProviderModelsDto::models));
};

template <>
struct Describe<ModelsDto> {
  static constexpr auto kType =
      record<ModelsDto>("ModelsDto", "dto",
                        "The model catalog of a connection's agent (velmoran's `ModelsInfo`,\n"
                        "whose fields are snake_case on the wire), providers sorted by name.",
                        field("defaultProvider", &ModelsDto::default_provider),
                        field("providers", &ModelsDto::providers));
};

template <>
struct Describe<ToolSummaryDto> {
  static constexpr auto kType =
      record<ToolSummaryDto>("ToolSummaryDto", "dto", "", field("name", &ToolSummaryDto::name),
                             field("description", &ToolSummaryDto::description));
};

template <>
struct Describe<McpStatusDto> {
  static constexpr auto kType = record<McpStatusDto>(
      "McpStatusDto", "dto", "", field("name", &McpStatusDto::name),
      field("transport", &McpStatusDto::transport), field("connected", &McpStatusDto::connected),
      field("toolCount", &McpStatusDto::tool_count), field("error", &McpStatusDto::error));
};

template <>
struct Describe<SubagentDto> {
  static constexpr auto kType = record<SubagentDto>(
      "SubagentDto", "dto", "", field("name", &SubagentDto::name),
      field("description", &SubagentDto::description), field("model", &SubagentDto::model),
      field("provider", &SubagentDto::provider), field("tools", &SubagentDto::tools),
      field("maxIterations", &SubagentDto::max_iterations));
};

}  // namespace velmoran::app::wire
