/*
 * Shared helpers for tools: the wire form of a tool definition, printable names for tool kinds and
 * permission decisions, and NoClientFs, a client file service that handles no request.
 * tool_definition_json nests the name, description and parameter schema under "function" beside
 * the definition's type.
 */
#include "velmoran/tools/tool.h"

#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/permission_handler.h"

namespace velmoran::tools {

json::Json tool_definition_json(const ToolDefinition& definition) {
  json::Json function = json::Json::object();
  function["name"] = definition.name;
  function["description"] = definition.description;
  function["parameters"] = definition.parameters;
  json::Json wire = json::Json::object();
  wire["type"] = definition.type;
  wire["function"] = std::move(function);
  return wire;
}

// The return after the switch covers values outside the listed enumerators.
std::string_view tool_kind_name(ToolKind kind) {
  switch (kind) {
    case ToolKind::Read:
      return "read";
    case ToolKind::Edit:
      return "edit";
    case ToolKind::Delete:
      return "delete";
    case ToolKind::Move:
      return "move";
    case ToolKind::Search:
      return "search";
    case ToolKind::Execute:
      return "execute";
    case ToolKind::Think:
      return "think";
    case ToolKind::Fetch:
      return "fetch";
    case ToolKind::SwitchMode:
      return "switch_mode";
    case ToolKind::Other:
      return "other";
  }
  return "other";
}

// Values outside the four decisions print as "(invalid)".
std::string_view permission_decision_name(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::AllowOnce:
      return "AllowOnce";
    case PermissionDecision::AllowAlways:
      return "AllowAlways";
    case PermissionDecision::RejectOnce:
      return "RejectOnce";
    case PermissionDecision::RejectAlways:
      return "RejectAlways";
  }
  return "(invalid)";
}

// An empty optional tells the caller the client did not read the file, so the caller can read it
// itself.
Result<std::optional<std::string>> NoClientFs::read_text_file(
    std::string_view /*path*/, std::optional<std::uint32_t> /*line*/,
    std::optional<std::uint32_t> /*limit*/, const CancellationToken& /*cancel*/) {
  return std::optional<std::string>();
}

// Reports that the write was not handled, leaving the caller to write the file itself.
Result<ClientWrite> NoClientFs::write_text_file(std::string_view /*path*/,
                                                std::string_view /*content*/,
                                                const CancellationToken& /*cancel*/) {
  return ClientWrite::NotHandled;
}

}  // namespace velmoran::tools
