// One tool of an MCP server as a tool of the agent.
//
// Its definition offers the tool under the name start-up made for it
// (startup.h: the server's name, two underscores, the tool's name, cleaned),
// with the server's description and input schema. Running it:
// 1. the argument text, trimmed of Unicode white space, that is empty or
//    exactly "{}" sends the call without arguments; anything else must be one
//    JSON object (else `Json` with the reader's description, and nothing is
//    sent), which is sent as the arguments;
// 2. the call goes through the server's `McpClient` (its time-out, its
//    reconnect; errors pass through unchanged);
// 3. the result is rendered to one text (`render_mcp_result`); a result the
//    server flagged with "isError" true becomes `ToolExecution` carrying that
//    text.
// The tool's traits are: not read-only, no per-call approval, kind other.
//
// Threading: immutable; `execute` may run on any thread, concurrently.
#pragma once

#include <memory>
#include <string>

#include "velmoran/mcp/client.h"
#include "velmoran/mcp/protocol.h"
#include "velmoran/tools/tool.h"

namespace velmoran::mcp {

// Pieces of a rendered result; "{}" as named.
inline constexpr std::string_view kImagePiece = "[image: {}]";            // MIME type
inline constexpr std::string_view kAudioPiece = "[audio: {}]";            // MIME type
inline constexpr std::string_view kBlobPiece = "[blob: {} ({})]";         // URI, MIME type
inline constexpr std::string_view kResourceLinkPiece = "[resource: {}]";  // URI
// The MIME type shown for a blob that names none.
inline constexpr std::string_view kUnknownMimeType = "unknown";

struct RenderedResult {
  std::string text;
  // "isError" was present and true.
  bool failed = false;

  friend bool operator==(const RenderedResult&, const RenderedResult&) = default;
};

// One piece per content item, joined with line feeds: a text as it is, an
// image or audio item as kImagePiece / kAudioPiece, an embedded resource as
// its text, or as kBlobPiece for a blob, a resource link as
// kResourceLinkPiece. No content gives the empty text.
RenderedResult render_mcp_result(const CallToolResult& result);

class McpToolHandler final : public tools::Tool {
 public:
  // `tool_name` is the name as the server listed it (sent back in calls);
  // `name` the offered name.
  McpToolHandler(std::string tool_name, std::string name, std::string description,
                 json::Json parameters, std::shared_ptr<const McpClient> client);

  const std::string& tool_name() const { return tool_name_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<const McpClient>& client() const { return client_; }

  tools::ToolDefinition definition() const override;
  // The working folder and client file access of `ctx` are not used; its
  // cancellation token abandons the call.
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  tools::ToolTraits traits() const override;

 private:
  const std::string tool_name_;
  const std::string name_;
  const std::string description_;
  const json::Json parameters_;
  // Shared with every other handler of the same server.
  const std::shared_ptr<const McpClient> client_;
};

}  // namespace velmoran::mcp
