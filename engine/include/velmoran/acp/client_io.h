// The agent server's calls back to its ACP client: permission questions
// (session/request_permission) and file access (fs/read_text_file,
// fs/write_text_file), plus the client capabilities that gate the latter.
//
// Threading: see each class. Every call back blocks its caller (a tool call
// of a running turn) until the client answers, the connection ends or the
// turn is cancelled; nothing here has a time-out of its own.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "velmoran/base/json.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/tools/permission_handler.h"
#include "velmoran/tools/tool.h"

namespace velmoran::acp {

// "{}": the display text of the client's (or the library's) error.
inline constexpr std::string_view kReadTextFileFailed = "fs/read_text_file failed: {}";
inline constexpr std::string_view kWriteTextFileFailed = "fs/write_text_file failed: {}";
// The marks of a sub-agent's call: name and call id; tool name and name.
inline constexpr std::string_view kSubagentToolCallId = "subagent:{}:{}";
inline constexpr std::string_view kSubagentTitle = "{} (subagent '{}')";

// The capabilities the client announced at initialize: empty until then,
// replaced whole by every initialize.
//
// Threading: any thread; the lock is held only to copy or replace.
class ClientCapabilities {
 public:
  void replace(json::Json capabilities);
  json::Json snapshot() const;
  // `fs.readTextFile` / `fs.writeTextFile` is exactly true.
  bool can_read_text_file() const;
  bool can_write_text_file() const;

 private:
  bool flag(std::string_view name) const;
  mutable std::shared_mutex mutex_;
  json::Json capabilities_ = json::Json::object();
};

// Asks the client for consent to one tool call of session `session_id`.
//
// Threading: shared by the concurrent tool calls of one turn; no state.
class AcpPermissionHandler final : public tools::PermissionHandler {
 public:
  // `registry` reports the tool's kind; must be non-null.
  AcpPermissionHandler(std::string session_id, jsonrpc::ConnectionHandle connection,
                       std::shared_ptr<const tools::ToolExecutor> registry);

  // Sends session/request_permission with the four options and maps the
  // chosen option; every failure (error answer, ended connection, odd
  // answer, cancelled outcome, unknown option) is RejectOnce. Blocks until
  // the answer or `cancel`.
  tools::PermissionDecision request_permission(const tools::PermissionRequest& request,
                                               const CancellationToken& cancel) override;

  // The params sent for `request`; exposed for tests.
  json::Json request_params(const tools::PermissionRequest& request) const;

 private:
  std::string session_id_;
  jsonrpc::ConnectionHandle connection_;
  std::shared_ptr<const tools::ToolExecutor> registry_;
};

// File access of one turn through the client, when the client announced it.
//
// Threading: shared by the concurrent tool calls of one turn; the
// capabilities are read at every call, never copied.
class AcpClientFs final : public tools::ClientFs {
 public:
  AcpClientFs(std::string session_id, jsonrpc::ConnectionHandle connection,
              std::shared_ptr<const ClientCapabilities> capabilities);

  // Nothing without the readTextFile capability (nothing is sent); else the
  // client's "content". Errors: Internal kReadTextFileFailed.
  Result<std::optional<std::string>> read_text_file(std::string_view path,
                                                    std::optional<std::uint32_t> line,
                                                    std::optional<std::uint32_t> limit,
                                                    const CancellationToken& cancel) override;
  // NotHandled without the writeTextFile capability. Errors: Internal
  // kWriteTextFileFailed.
  Result<tools::ClientWrite> write_text_file(std::string_view path, std::string_view content,
                                             const CancellationToken& cancel) override;

 private:
  std::string session_id_;
  jsonrpc::ConnectionHandle connection_;
  std::shared_ptr<const ClientCapabilities> capabilities_;
};

}  // namespace velmoran::acp
