#include "velmoran/app/connection/remote_connection.h"

#include <utility>

#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

Result<std::shared_ptr<AgentConnection>> connect_remote_connection(
    RemoteConnectParams params, const CancellationToken& /*token*/) {
  return EngineError::internal(fill_placeholders(
      kFailedToConnect, {params.websocket_url, "remote connections are not built yet"}));
}

}  // namespace velmoran::app
