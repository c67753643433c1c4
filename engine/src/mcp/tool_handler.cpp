/*
 * Exposes one tool of an MCP server as a tool handler holding the server's tool name, the name
 * offered to the model, the description, the parameter schema and the shared client. execute sends
 * the parsed arguments through that client. render_mcp_result flattens the returned content into
 * text, and a result flagged as an error becomes a tool-execution error.
 */
#include "velmoran/mcp/tool_handler.h"

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/utf8.h"

namespace velmoran::mcp {

namespace {

std::string render_piece(const McpContent& item) {
  // Text and inline resources pass through unchanged. Other content becomes a fixed placeholder
  // naming its MIME type or URI, and a blob without a MIME type uses kUnknownMimeType.
  switch (item.type) {
    case McpContent::Type::Text:
      return item.text;
    case McpContent::Type::Image:
      return fill_placeholders(kImagePiece, {item.mime_type});
    case McpContent::Type::Audio:
      return fill_placeholders(kAudioPiece, {item.mime_type});
    case McpContent::Type::Resource:
      if (!item.is_blob) return item.text;
      return fill_placeholders(
          kBlobPiece, {item.uri, item.resource_mime_type.value_or(std::string(kUnknownMimeType))});
    case McpContent::Type::ResourceLink:
      return fill_placeholders(kResourceLinkPiece, {item.uri});
  }
  return {};
}

}  // namespace

RenderedResult render_mcp_result(const CallToolResult& result) {
  RenderedResult rendered;
  for (std::size_t index = 0; index < result.content.size(); ++index) {
    // Pieces are joined by single newlines, with none before the first, so a result with no
    // content gives empty text.
    if (index > 0) rendered.text += '\n';
    rendered.text += render_piece(result.content[index]);
  }
  // A result that omits is_error counts as success.
  rendered.failed = result.is_error.value_or(false);
  return rendered;
}

McpToolHandler::McpToolHandler(std::string tool_name, std::string name, std::string description,
                               json::Json parameters, std::shared_ptr<const McpClient> client)
    : tool_name_(std::move(tool_name)),
      name_(std::move(name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      client_(std::move(client)) {}

tools::ToolDefinition McpToolHandler::definition() const {
  return tools::make_tool_definition(name_, description_, parameters_);
}

tools::ToolTraits McpToolHandler::traits() const {
  return tools::ToolTraits{false, false, tools::ToolKind::Other};
}

Result<std::string> McpToolHandler::execute(std::string_view arguments,
                                            const tools::ToolContext& ctx) const {
  const std::string_view trimmed = trim_white_space(arguments);
  std::optional<json::Json> call_arguments;
  // Blank arguments and exactly "{}" send no arguments at all. Anything else must parse as a JSON
  // object, so "[1]" fails before any call.
  if (!trimmed.empty() && trimmed != "{}") {
    auto value = VELMORAN_TRY(json::parse(trimmed));
    if (!value.is_object()) return json::invalid_type(value, "a map");
    call_arguments = std::move(value);
  }
  auto result =
      VELMORAN_TRY(client_->call_mcp_tool(tool_name_, std::move(call_arguments), ctx.cancel_token));
  RenderedResult rendered = render_mcp_result(result);
  if (rendered.failed) return EngineError::tool_execution(std::move(rendered.text));
  return std::move(rendered.text);
}

}  // namespace velmoran::mcp
