/*
 * Builds an in-process engine client from the profile's settings file and connects to it over an
 * in-memory duplex stream. The engine is served as an agent on one end of the stream, and an agent
 * client runs on the other. The server runs as a spawned task. The engine, the server task and the
 * client are then handed together to an EngineHandle.
 */
#include "velmoran/app/connection/engine_handle.h"

#include <utility>

#include "velmoran/acp/agent_server.h"
#include "velmoran/acp/engine_adapter.h"
#include "velmoran/app/connection/duplex.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/config/settings_file.h"

namespace velmoran::app {

namespace {

Result<std::shared_ptr<client::EngineClient>> build_engine(const EmbeddedStartParams& params) {
  config::Config config = VELMORAN_TRY(config::read_engine_config_file(params.settings_file));
  config.default_provider = effective_default_provider(config.providers, config.default_provider);
  // A project's shell setting, when given, overrides the one in the settings file; without one,
  // the file's value stands.
  if (params.allow_shell) config.allow_shell = *params.allow_shell;
  std::vector<std::shared_ptr<const tools::Tool>> extra;
  // The extra tools come from calling the callback once per engine build; an empty callback leaves
  // the list empty.
  if (params.shared_memory_tools) extra = params.shared_memory_tools();
  return client::EngineClientBuilder()
      .app_config(std::move(config))
      .config_path(params.settings_file)
      .work_dir(params.work_dir)
      .tools(std::move(extra))
      .build();
}

}  // namespace

Result<std::unique_ptr<EngineHandle>> connect_embedded_engine(const EmbeddedStartParams& params,
                                                              const CancellationToken& token) {
  std::shared_ptr<client::EngineClient> engine = VELMORAN_TRY(build_engine(params));
  DuplexStream stream = VELMORAN_TRY(make_duplex_stream());
  Task<void> server =
      spawn([view = acp::agent_engine_of(engine),
             transport = std::move(stream.agent_end)](const CancellationToken& stop) mutable {
        return acp::serve_acp_agent(view, std::move(transport), stop);
      });
  // The client fills in its own feed table.
  PermissionContext context{params.events, params.connection_id, params.pending, 0, nullptr};
  // The caller's token governs only the client's start; the server task receives its own stop
  // token through spawn.
  auto client = AcpClient::start(std::move(stream.client_end), std::move(context), token);
  // On failure the server task is stopped with its handle; it has seen, or
  // sees now, the end of its input.
  if (!client.has_value()) return std::move(client).error();
  return std::make_unique<EngineHandle>(std::move(engine), std::move(server),
                                        std::move(client).value());
}

}  // namespace velmoran::app
