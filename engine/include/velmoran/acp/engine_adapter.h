// The agent server's view of an engine built by the engine client builder.
#pragma once

#include <memory>

#include "velmoran/acp/agent_engine.h"
#include "velmoran/client/engine_client.h"

namespace velmoran::acp {

// Everything the agent server reads of `client`. The view keeps `client`
// alive and shares its session table, so connections over the view and
// other users of the client see the same live sessions. Never fails.
std::shared_ptr<const AgentEngine> agent_engine_of(std::shared_ptr<client::EngineClient> client);

}  // namespace velmoran::acp
