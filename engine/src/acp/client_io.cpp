/*
 * Implements the three ways the engine reaches the client over a JSON-RPC connection.
 * ClientCapabilities holds the client's capabilities JSON behind a shared mutex: writers swap the
 * whole value, and readers look up boolean flags under "fs". AcpPermissionHandler turns a tool
 * permission request into a session/request_permission call and maps the reply to a
 * PermissionDecision. Any failed request or unexpected shape in the reply becomes RejectOnce.
 * AcpClientFs forwards file reads and writes to fs/read_text_file and fs/write_text_file, but only
 * when the matching capability flag is true; otherwise it reports the call as not handled.
 */
#include "velmoran/acp/client_io.h"

#include <mutex>
#include <utility>

#include "velmoran/acp/session_state.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::acp {

// Takes an exclusive lock, so concurrent readers never see a half-replaced value.
void ClientCapabilities::replace(json::Json capabilities) {
  std::unique_lock lock(mutex_);
  capabilities_ = std::move(capabilities);
}

// Returns a copy made under the shared lock, so the caller can keep using it while replace runs.
json::Json ClientCapabilities::snapshot() const {
  std::shared_lock lock(mutex_);
  return capabilities_;
}

// Returns true only if the capabilities are an object whose "fs" member is an object whose `name`
// member is the JSON boolean true. Missing keys and wrong shapes give false, and so does
// {"fs":{"readTextFile":"yes"}}, because that value is a string.
bool ClientCapabilities::flag(std::string_view name) const {
  std::shared_lock lock(mutex_);
  if (!capabilities_.is_object()) return false;
  auto fs = capabilities_.find("fs");
  if (fs == capabilities_.end() || !fs->is_object()) return false;
  auto value = fs->find(name);
  return value != fs->end() && value->is_boolean() && value->get<bool>();
}

bool ClientCapabilities::can_read_text_file() const {
  return flag("readTextFile");
}
bool ClientCapabilities::can_write_text_file() const {
  return flag("writeTextFile");
}

AcpPermissionHandler::AcpPermissionHandler(std::string session_id,
                                           jsonrpc::ConnectionHandle connection,
                                           std::shared_ptr<const tools::ToolExecutor> registry)
    : session_id_(std::move(session_id)),
      connection_(std::move(connection)),
      registry_(std::move(registry)) {}

// Subagent requests get a toolCallId and title filled from templates that combine the subagent
// name with the request's id or tool name. The kind comes from the registry's traits for the tool
// name. rawInput is sent only when the arguments parse as JSON.
json::Json AcpPermissionHandler::request_params(const tools::PermissionRequest& request) const {
  json::Json tool_call = json::Json::object();
  if (request.subagent) {
    tool_call["toolCallId"] =
        fill_placeholders(kSubagentToolCallId, {*request.subagent, request.id});
    tool_call["title"] = fill_placeholders(kSubagentTitle, {request.name, *request.subagent});
  } else {
    tool_call["toolCallId"] = request.id;
    tool_call["title"] = request.name;
  }
  tool_call["kind"] = tools::tool_kind_name(registry_->traits(request.name).kind);
  tool_call["status"] = "pending";
  if (auto raw_input = tool_call_raw_input(request.arguments)) {
    tool_call["rawInput"] = std::move(*raw_input);
  }
  json::Json options = json::Json::array();
  // Each option id is also sent as the option kind, and request_permission compares the chosen
  // optionId against these same strings, so the two places must change together.
  static constexpr std::pair<std::string_view, std::string_view> kOptions[] = {
      {"allow_once", "Allow Once"},
      {"allow_always", "Allow Always"},
      {"reject_once", "Reject Once"},
      {"reject_always", "Reject Always"}};
  for (const auto& [id, name] : kOptions) {
    json::Json option = json::Json::object();
    option["optionId"] = id;
    option["name"] = name;
    option["kind"] = id;
    options.push_back(std::move(option));
  }
  json::Json params = json::Json::object();
  params["sessionId"] = session_id_;
  params["toolCall"] = std::move(tool_call);
  params["options"] = std::move(options);
  return params;
}

// Sends the request with the caller's cancel token, then walks result.outcome.outcome and
// result.outcome.optionId. Every step that does not fit falls back to RejectOnce, so nothing is
// allowed without an explicit selection.
tools::PermissionDecision AcpPermissionHandler::request_permission(
    const tools::PermissionRequest& request, const CancellationToken& cancel) {
  using tools::PermissionDecision;
  auto answer = connection_.request("session/request_permission", request_params(request), cancel);
  if (!answer.has_value()) return PermissionDecision::RejectOnce;
  const json::Json& result = answer.value();
  if (!result.is_object()) return PermissionDecision::RejectOnce;
  auto outcome = result.find("outcome");
  if (outcome == result.end() || !outcome->is_object()) return PermissionDecision::RejectOnce;
  auto kind = outcome->find("outcome");
  // Only an outcome of "selected" carries a choice; any other value rejects once.
  if (kind == outcome->end() || !kind->is_string() || kind->get<std::string>() != "selected") {
    return PermissionDecision::RejectOnce;
  }
  auto option = outcome->find("optionId");
  if (option == outcome->end() || !option->is_string()) return PermissionDecision::RejectOnce;
  const auto& option_id = option->get_ref<const std::string&>();
  if (option_id == "allow_once") return PermissionDecision::AllowOnce;
  if (option_id == "allow_always") return PermissionDecision::AllowAlways;
  if (option_id == "reject_always") return PermissionDecision::RejectAlways;
  // Reached for "reject_once" and for any option id not offered above.
  return PermissionDecision::RejectOnce;
}

AcpClientFs::AcpClientFs(std::string session_id, jsonrpc::ConnectionHandle connection,
                         std::shared_ptr<const ClientCapabilities> capabilities)
    : session_id_(std::move(session_id)),
      connection_(std::move(connection)),
      capabilities_(std::move(capabilities)) {}

// When the client cannot read text files, this returns success with an empty optional rather than
// an error. line and limit are sent only when given. A failed request becomes an internal
// EngineError whose text includes the RPC error's display text.
Result<std::optional<std::string>> AcpClientFs::read_text_file(std::string_view path,
                                                               std::optional<std::uint32_t> line,
                                                               std::optional<std::uint32_t> limit,
                                                               const CancellationToken& cancel) {
  if (!capabilities_->can_read_text_file()) return std::optional<std::string>();
  json::Json params = json::Json::object();
  params["sessionId"] = session_id_;
  params["path"] = path;
  if (line) params["line"] = *line;
  if (limit) params["limit"] = *limit;
  auto answer = connection_.request("fs/read_text_file", std::move(params), cancel);
  if (!answer.has_value()) {
    return EngineError::internal(
        fill_placeholders(kReadTextFileFailed, {jsonrpc::display_text(answer.error().error)}));
  }
  const json::Json& result = answer.value();
  // find is called only on an object; otherwise content is set to end(), and the check below
  // fails.
  auto content = result.is_object() ? result.find("content") : result.end();
  if (!result.is_object() || content == result.end() || !content->is_string()) {
    // A reply without a string "content" is reported through the same message as a failed request.
    // It uses an invalid-params RpcError whose data names the problem.
    jsonrpc::RpcError invalid = jsonrpc::RpcError::invalid_params();
    invalid.data = json::Json("the answer has no text \"content\"");
    return EngineError::internal(
        fill_placeholders(kReadTextFileFailed, {jsonrpc::display_text(invalid)}));
  }
  // An engaged optional is returned even for an empty string, which keeps "the client read an
  // empty file" distinct from "the client cannot read".
  return std::optional<std::string>(content->get<std::string>());
}

// Returns NotHandled when the client lacks writeTextFile. Otherwise any successful reply counts as
// Written, because the reply body is not inspected.
Result<tools::ClientWrite> AcpClientFs::write_text_file(std::string_view path,
                                                        std::string_view content,
                                                        const CancellationToken& cancel) {
  if (!capabilities_->can_write_text_file()) return tools::ClientWrite::NotHandled;
  json::Json params = json::Json::object();
  params["sessionId"] = session_id_;
  params["path"] = path;
  params["content"] = content;
  auto answer = connection_.request("fs/write_text_file", std::move(params), cancel);
  if (!answer.has_value()) {
    return EngineError::internal(
        fill_placeholders(kWriteTextFileFailed, {jsonrpc::display_text(answer.error().error)}));
  }
  return tools::ClientWrite::Written;
}

}  // namespace velmoran::acp
