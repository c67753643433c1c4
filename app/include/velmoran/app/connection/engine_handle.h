// One engine of an embedded connection: built from the profile's settings
// file, served by the engine's own ACP server on a task of its own, and
// driven by the application's ACP client over the in-memory duplex stream.
//
// `connect_embedded_engine` makes one in this order: read and parse the
// settings file; put the effective default provider (profile/config_file.h) in
// place of the configured one; apply the project's allow_shell override; ask
// the shared-memory tool source once; build the engine with those tools;
// join server and client by a duplex stream; start the client and
// initialize. The embedded start and every restart call it; each call builds
// a new engine, stream, tasks and update routes.
//
// Threading: an `EngineHandle` is owned by its connection (behind the
// connection's readers-writer lock); its accessors may be used from any
// thread. Destroying it closes the client and ends the server's task, and
// blocks until both have stopped; it must not happen on one of their threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoran/app/connection/acp_client.h"
#include "velmoran/app/state/event_sink.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"
#include "velmoran/base/task.h"
#include "velmoran/client/engine_client.h"
#include "velmoran/tools/tool.h"

namespace velmoran::app {

// The shared-memory tools an engine gets at its build: none or four, asked
// anew at every connect.
using SharedMemoryToolSource = std::function<std::vector<std::shared_ptr<const tools::Tool>>()>;

// What a connect is made from; the connection keeps it for its restarts.
struct EmbeddedStartParams {
  std::shared_ptr<EventSink> events;
  std::string connection_id;
  // The profile's "config.toml".
  std::filesystem::path settings_file;
  // The folder the agent is confined to, as the caller gave it.
  std::filesystem::path work_dir;
  // A project's allow_shell; none keeps the settings file's.
  std::optional<bool> allow_shell;
  std::shared_ptr<PendingPermissionMap> pending;
  SharedMemoryToolSource shared_memory_tools;
};

class EngineHandle {
 public:
  EngineHandle(std::shared_ptr<client::EngineClient> engine, Task<void> server,
               std::unique_ptr<AcpClient> client)
      : engine_(std::move(engine)), server_(std::move(server)), client_(std::move(client)) {}
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle() = default;

  const std::shared_ptr<client::EngineClient>& engine() const { return engine_; }
  const AcpClient& client() const { return *client_; }

 private:
  std::shared_ptr<client::EngineClient> engine_;
  // Declared before the client so that the client closes first: the server
  // then sees the end of its input while its task is being stopped.
  Task<void> server_;
  std::unique_ptr<AcpClient> client_;
};

// Builds one engine and its connection (see the top of this file). Blocks
// until initialize is answered (the engine build starts MCP servers, up to
// 60 s each). Errors: those of `config::read_engine_config_file` (`Config`
// "Config file not found at {}.{}", `Io`, the parser's), of the engine
// builder, `Io` when the duplex stream cannot be made, and those of
// `AcpClient::start` (`Internal` kClientFailedToStart, kInitializeFailed).
Result<std::unique_ptr<EngineHandle>> connect_embedded_engine(const EmbeddedStartParams& params,
                                                              const CancellationToken& token);

}  // namespace velmoran::app
