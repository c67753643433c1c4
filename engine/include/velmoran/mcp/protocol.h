// The parts of the Model Context Protocol the engine's client speaks: the
// handshake, tools/list and tools/call, with the typed forms of their answers.
//
// Answers are read leniently where extra members appear (a later protocol
// revision's titles, icons, annotations, output schemas) and strictly where the
// engine relies on a member: a tool needs a name and an input schema object, a
// content item a known type with the members rendering uses.
//
// Threading: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

namespace velmoran::mcp {

// The revision the client asks for in `initialize`.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";

// The revisions whose tools/list and tools/call the client understands; a
// server may answer `initialize` with any of them.
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The client's own identity in `initialize` ("clientInfo").
inline constexpr std::string_view kClientName = "velmoran-mcp-client";
inline constexpr std::string_view kClientVersion = "0.1.0";

// A failure of the MCP client: what the library reports, in its own words.
struct McpError {
  enum class Kind : std::uint8_t {
    Spawn,        // the server's program could not be started; the text is the system's
    Transport,    // the transport failed (the child's pipes, an HTTP exchange)
    Protocol,     // the server answered something the protocol does not allow
    ServerError,  // the server answered the request with a JSON-RPC error
    Closed,       // the session had ended, or ended before the answer came
    TimedOut,     // the caller's deadline passed
    Cancelled,    // the caller's token was cancelled
  };
  Kind kind = Kind::Transport;
  std::string description;

  friend bool operator==(const McpError&, const McpError&) = default;
};

// A tool as tools/list gives it; the members the engine uses.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  json::Json input_schema;

  friend bool operator==(const McpTool&, const McpTool&) = default;
};

// One content item of a tools/call result.
struct McpContent {
  enum class Type : std::uint8_t { Text, Image, Audio, Resource, ResourceLink };
  Type type = Type::Text;
  // Text: the text. Resource with text contents: the resource's text.
  std::string text;
  // Image and audio: the MIME type.
  std::string mime_type;
  // Resource and resource link: the URI.
  std::string uri;
  // Resource: its MIME type when it gave one; whether it holds a blob.
  std::optional<std::string> resource_mime_type;
  bool is_blob = false;

  friend bool operator==(const McpContent&, const McpContent&) = default;
};

struct CallToolResult {
  std::vector<McpContent> content;
  // "isError" when the server sent it.
  std::optional<bool> is_error;

  friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

// The params of `initialize`: the requested revision, no capabilities, the
// client's identity.
json::Json initialize_params();

// Checks an `initialize` result: an object whose "protocolVersion" is one of
// kSupportedProtocolVersions and whose "capabilities" and "serverInfo" are
// objects. Returns the revision. Errors: `Protocol`.
Result<std::string, McpError> check_initialize_result(const json::Json& result);

// One page of tools/list: its tools and "nextCursor" when present (a string).
struct ToolPage {
  std::vector<McpTool> tools;
  std::optional<std::string> next_cursor;
};
Result<ToolPage, McpError> read_tool_page(const json::Json& result);

// A tools/call result. A missing "content" reads as no content. Errors:
// `Protocol` naming the first member that does not fit.
Result<CallToolResult, McpError> read_call_tool_result(const json::Json& result);

}  // namespace velmoran::mcp
