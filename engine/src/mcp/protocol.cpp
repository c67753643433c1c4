/*
 * Checks and reads the JSON results an MCP server sends for initialize, tools/list and tools/call,
 * turning each into a typed value or into a Protocol-kind McpError whose text says where the fault
 * lay. The helpers in the anonymous namespace read string members: an absent or null member counts
 * as missing, and any other non-string is an error. read_content turns one content item into
 * McpContent according to its "type". Each reader stops at the first malformed member and returns
 * that error, so a caller never gets a partly filled result.
 */
#include "velmoran/mcp/protocol.h"

#include <algorithm>

#include "velmoran/base/fixed_text.h"

namespace velmoran::mcp {

namespace {

// Every failure in this file has the Protocol kind, and the description is the whole message the
// caller sees.
McpError protocol_error(std::string description) {
  return McpError{McpError::Kind::Protocol, std::move(description)};
}

// The string member `key` of `object`, or nothing when absent; an error when
// present but not a string.
Result<std::optional<std::string>, McpError> optional_text(const json::Json& object,
                                                           std::string_view key,
                                                           std::string_view where) {
  const auto found = object.find(key);
  // A null member counts as absent, so {"description": null} gives an empty optional rather than
  // an error.
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return protocol_error(fill_placeholders("{}: \"{}\" is not a string", {where, key}));
  }
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::string, McpError> required_text(const json::Json& object, std::string_view key,
                                            std::string_view where) {
  auto text = optional_text(object, key, where);
  // A member that is present but not a string is reported first; only a truly absent or null
  // member reaches the "missing" error below, for example "tools/list tool: \"name\" is missing".
  if (!text) return std::move(text).error();
  if (!*text) return protocol_error(fill_placeholders("{}: \"{}\" is missing", {where, key}));
  return std::move(**text);
}

Result<McpContent, McpError> read_content(const json::Json& item) {
  constexpr std::string_view kWhere = "tools/call content";
  if (!item.is_object()) return protocol_error("tools/call content: an item is not an object");
  auto type_text = required_text(item, "type", kWhere);
  if (!type_text) return std::move(type_text).error();
  const std::string& type = *type_text;
  McpContent content;
  if (type == "text") {
    content.type = McpContent::Type::Text;
    auto text = required_text(item, "text", kWhere);
    if (!text) return std::move(text).error();
    content.text = std::move(*text);
  } else if (type == "image" || type == "audio") {
    // Image and audio share one rule: only "mimeType" is required and stored, and their data
    // member is not read here.
    content.type = type == "image" ? McpContent::Type::Image : McpContent::Type::Audio;
    auto mime_type = required_text(item, "mimeType", kWhere);
    if (!mime_type) return std::move(mime_type).error();
    content.mime_type = std::move(*mime_type);
  } else if (type == "resource") {
    content.type = McpContent::Type::Resource;
    const auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object()) {
      return protocol_error("tools/call content: \"resource\" is not an object");
    }
    constexpr std::string_view kResource = "tools/call resource";
    auto uri = required_text(*resource, "uri", kResource);
    if (!uri) return std::move(uri).error();
    content.uri = std::move(*uri);
    auto mime_type = optional_text(*resource, "mimeType", kResource);
    if (!mime_type) return std::move(mime_type).error();
    content.resource_mime_type = std::move(*mime_type);
    auto text = optional_text(*resource, "text", kResource);
    if (!text) return std::move(text).error();
    // Text wins: when a resource has both "text" and "blob", only the text is kept and is_blob is
    // not set.
    if (*text) {
      content.text = std::move(**text);
    } else {
      // The blob's value is checked but not stored; only is_blob records it. A blob that is
      // present but is not a string also lands in the "neither" error, whose text replaces the
      // more specific one.
      auto blob = required_text(*resource, "blob", kResource);
      if (!blob) return protocol_error("tools/call resource: neither \"text\" nor \"blob\"");
      content.is_blob = true;
    }
  } else if (type == "resource_link") {
    content.type = McpContent::Type::ResourceLink;
    auto uri = required_text(item, "uri", kWhere);
    if (!uri) return std::move(uri).error();
    content.uri = std::move(*uri);
  } else {
    // Any type not listed above fails the whole tools/call result, not just the one item.
    return protocol_error(fill_placeholders("tools/call content: unknown type '{}'", {type}));
  }
  return content;
}

}  // namespace

json::Json initialize_params() {
  json::Json params = json::Json::object();
  // Only kProtocolVersion is offered. The server may answer with another revision, which
  // check_initialize_result accepts only if it is listed in kSupportedProtocolVersions.
  params["protocolVersion"] = kProtocolVersion;
  // An empty capabilities object announces nothing, so the server has no reason to send sampling,
  // roots or elicitation requests.
  params["capabilities"] = json::Json::object();
  params["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  return params;
}

Result<std::string, McpError> check_initialize_result(const json::Json& result) {
  constexpr std::string_view kWhere = "initialize result";
  if (!result.is_object()) return protocol_error("initialize result: not an object");
  auto version = required_text(result, "protocolVersion", kWhere);
  if (!version) return std::move(version).error();
  // The match must be exact. A revision missing from kSupportedProtocolVersions fails the
  // handshake even when everything else in the result is well formed.
  if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), *version) ==
      kSupportedProtocolVersions.end()) {
    return protocol_error(
        fill_placeholders("the server chose protocol version '{}', which this client does not "
                          "speak",
                          {*version}));
  }
  // Both members must be objects, but nothing inside them is read.
  for (std::string_view key : {"capabilities", "serverInfo"}) {
    const auto found = result.find(key);
    if (found == result.end() || !found->is_object()) {
      return protocol_error(fill_placeholders("initialize result: \"{}\" is not an object", {key}));
    }
  }
  // The chosen revision goes back to the caller, who records it for later requests.
  return std::move(*version);
}

Result<ToolPage, McpError> read_tool_page(const json::Json& result) {
  constexpr std::string_view kWhere = "tools/list result";
  if (!result.is_object()) return protocol_error("tools/list result: not an object");
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) {
    return protocol_error("tools/list result: \"tools\" is not an array");
  }
  ToolPage page;
  page.tools.reserve(tools->size());
  for (const auto& entry : *tools) {
    constexpr std::string_view kTool = "tools/list tool";
    if (!entry.is_object()) return protocol_error("tools/list result: a tool is not an object");
    auto name = required_text(entry, "name", kTool);
    if (!name) return std::move(name).error();
    auto description = optional_text(entry, "description", kTool);
    if (!description) return std::move(description).error();
    // The schema is copied as it stands; it is not checked beyond being an object.
    const auto schema = entry.find("inputSchema");
    if (schema == entry.end() || !schema->is_object()) {
      return protocol_error(
          fill_placeholders("tools/list tool '{}': \"inputSchema\" is not an object", {*name}));
    }
    page.tools.push_back(McpTool{std::move(*name), std::move(*description), *schema});
  }
  // An absent or null "nextCursor" leaves next_cursor empty, which ends the paging loop in
  // list_all_tools.
  auto cursor = optional_text(result, "nextCursor", kWhere);
  if (!cursor) return std::move(cursor).error();
  page.next_cursor = std::move(*cursor);
  return page;
}

Result<CallToolResult, McpError> read_call_tool_result(const json::Json& result) {
  if (!result.is_object()) return protocol_error("tools/call result: not an object");
  CallToolResult call_result;
  // A result with no "content" member is accepted and gives an empty content list.
  if (const auto content = result.find("content"); content != result.end()) {
    if (!content->is_array())
      return protocol_error("tools/call result: \"content\" is not an array");
    call_result.content.reserve(content->size());
    // One malformed item fails the whole result.
    for (const auto& item : *content) {
      auto read = read_content(item);
      if (!read) return std::move(read).error();
      call_result.content.push_back(std::move(*read));
    }
  }
  // When "isError" is absent or null, is_error keeps its default value.
  if (const auto is_error = result.find("isError");
      is_error != result.end() && !is_error->is_null()) {
    if (!is_error->is_boolean())
      return protocol_error("tools/call result: \"isError\" is not a boolean");
    call_result.is_error = is_error->get<bool>();
  }
  return call_result;
}

}  // namespace velmoran::mcp
