// The tool interface: what the model can call by name with JSON arguments.
//
// Every tool of an agent (the built-in ones, the memory tools, each tool of
// each MCP server) is one `Tool`. The agent loop never talks to tools
// directly: it talks to a `ToolExecutor`, a source of tools that lists their
// definitions, runs one by name and reports one's traits by name. The
// registry (registry.h) is the agent's executor of all its tools; the overlay
// and the name filter (executors.h) wrap any executor for one turn.
//
// A tool's result is its output text on success or an `EngineError` on
// failure; the loop shows a failure to the model as "Error: " and the error's
// display text. A tool that wants the model to read a refusal as an ordinary
// result returns it as a success.
//
// Threading: tools and executors are immutable after construction and shared
// (`std::shared_ptr<const ...>`); every operation may be called from any
// thread, concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/tool_definition.h"
#include "velmoran/tools/permission_handler.h"

namespace velmoran::tools {

using llm::make_tool_definition;
using llm::ToolDefinition;

// The definition's wire form, as sent to providers and listed in tool
// catalogues: {"type": ..., "function": {"name", "description", "parameters"}},
// keys in that order. Never fails.
json::Json tool_definition_json(const ToolDefinition& definition);

// The tool-call kinds of the Agent Client Protocol; the byte values are fixed.
enum class ToolKind : std::uint8_t {
  Read = 0,
  Edit = 1,
  Delete = 2,
  Move = 3,
  Search = 4,
  Execute = 5,
  Think = 6,
  Fetch = 7,
  SwitchMode = 8,
  Other = 9,
};

// The kind's wire name: "read", "edit", "delete", "move", "search", "execute",
// "think", "fetch", "switch_mode", "other".
std::string_view tool_kind_name(ToolKind kind);

struct ToolTraits {
  // The tool never changes anything; only such tools are offered in the
  // architect mode.
  bool read_only = false;
  // A remembered "always" answer covers only calls with the same arguments.
  bool per_call_approval = false;
  // The kind reported to the client with each call.
  ToolKind kind = ToolKind::Other;

  friend bool operator==(const ToolTraits&, const ToolTraits&) = default;
};

// The traits given for a name an executor does not know: not read-only, no
// per-call approval, kind other.
inline constexpr ToolTraits kDefaultToolTraits{};

// What the client did with a file write.
enum class ClientWrite : std::uint8_t {
  NotHandled,  // the client can't write files; the tool writes the disk itself
  Written,
};

// The client's file access as tools see it. The ACP server implements it per
// prompt turn; `NoClientFs` answers "not handled" to everything.
//
// Threading: shared by the concurrent calls of a turn; implementations allow
// concurrent calls. Both operations block until the client answers or
// `cancel` fires.
class ClientFs {
 public:
  virtual ~ClientFs() = default;

  // The text of `path` as the client sees it (unsaved editor changes
  // included), starting at 1-based `line` and holding at most `limit` lines
  // when given; nothing when the client can't read text files. Errors: what
  // the client's failure maps to.
  virtual Result<std::optional<std::string>> read_text_file(std::string_view path,
                                                            std::optional<std::uint32_t> line,
                                                            std::optional<std::uint32_t> limit,
                                                            const CancellationToken& cancel) = 0;

  // Writes `content` to `path` through the client. Errors: what the client's
  // failure maps to.
  virtual Result<ClientWrite> write_text_file(std::string_view path, std::string_view content,
                                              const CancellationToken& cancel) = 0;
};

// The client file access of a turn whose client has none (a sub-agent run
// without a client, a test): every request is "not handled". Never blocks.
class NoClientFs final : public ClientFs {
 public:
  Result<std::optional<std::string>> read_text_file(std::string_view path,
                                                    std::optional<std::uint32_t> line,
                                                    std::optional<std::uint32_t> limit,
                                                    const CancellationToken& cancel) override;
  Result<ClientWrite> write_text_file(std::string_view path, std::string_view content,
                                      const CancellationToken& cancel) override;
};

// What one turn lends to every tool call it makes. Built once per prompt turn
// (or per sub-agent run) and outliving every execution started with it.
struct ToolContext {
  // Cancelled when the user cancels the turn; a tool that waits (a child
  // process, a download, a nested agent loop) watches it and returns promptly.
  CancellationToken cancel_token;
  // Asked before a call runs; delegate_task hands its sub-agent a wrapped copy.
  std::shared_ptr<PermissionHandler> permission_handler;
  // The confinement root of path arguments.
  std::filesystem::path work_dir;
  // The base of relative path arguments and execute_command's directory.
  std::filesystem::path cwd;
  // Never null.
  std::shared_ptr<ClientFs> client_fs;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // A fresh definition; it may depend on the tool's state (delegate_task lists
  // its sub-agents). Never fails, never blocks.
  virtual ToolDefinition definition() const = 0;

  // Runs the tool with `arguments`, the JSON text exactly as the model wrote
  // it (possibly empty). Blocks until done; when `ctx.cancel_token` fires the
  // tool releases what it holds (kills its child, drops its download) and
  // returns promptly with any result, which the caller discards. Errors: the
  // tool's own; a built-in tool whose arguments can't be read fails with
  // `Parse` "failed to parse arguments: " and the reader's message.
  virtual Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const = 0;

  // Constant for a tool. Never blocks.
  virtual ToolTraits traits() const = 0;
};

// A source of tools.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // The definitions of the tools offered, in the executor's order.
  virtual std::vector<ToolDefinition> definitions() const = 0;

  // Runs the tool called `name` (compared byte for byte) and passes its result
  // through unchanged. Blocks as `Tool::execute` does. Errors: the tool's own,
  // or the executor's answer for a name it can't run.
  virtual Result<std::string> execute(std::string_view name, std::string_view arguments,
                                      const ToolContext& ctx) const = 0;

  // The traits of the tool called `name`. Never blocks.
  virtual ToolTraits traits(std::string_view name) const = 0;
};

}  // namespace velmoran::tools
