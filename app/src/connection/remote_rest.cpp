#include "velmoran/app/connection/remote_rest.h"

#include <utility>

namespace velmoran::app {

namespace {
constexpr std::string_view kNotBuilt = "the REST reads of remote servers are not built yet";
}  // namespace

struct RemoteRest::State {
  std::string base_url;
};

Result<std::unique_ptr<RemoteRest>> RemoteRest::create(std::string base_url,
                                                       std::optional<std::string> /*token*/,
                                                       RestLimits /*limits*/) {
  auto state = std::make_unique<State>();
  state->base_url = std::move(base_url);
  return std::unique_ptr<RemoteRest>(new RemoteRest(std::move(state)));
}

RemoteRest::RemoteRest(std::unique_ptr<State> state) : state_(std::move(state)) {}
RemoteRest::~RemoteRest() = default;

const std::string& RemoteRest::base_url() const {
  return state_->base_url;
}

Result<std::string> RemoteRest::work_dir() {
  return EngineError::internal(std::string(kNotBuilt));
}
Result<EffortLevel> RemoteRest::provider_effort(std::string_view) {
  return EngineError::internal(std::string(kNotBuilt));
}
Result<std::vector<std::string>> RemoteRest::list_skills() {
  return EngineError::internal(std::string(kNotBuilt));
}
Result<std::vector<McpStatusDto>> RemoteRest::list_mcp_statuses() {
  return EngineError::internal(std::string(kNotBuilt));
}
Result<std::vector<ToolSummaryDto>> RemoteRest::list_tools() {
  return EngineError::internal(std::string(kNotBuilt));
}
Result<ModelsDto> RemoteRest::list_models() {
  return EngineError::internal(std::string(kNotBuilt));
}
Result<std::vector<ConversationMetaDto>> RemoteRest::list_sessions() {
  return EngineError::internal(std::string(kNotBuilt));
}
Result<ConversationDto> RemoteRest::get_conversation(const std::string&) {
  return EngineError::internal(std::string(kNotBuilt));
}

}  // namespace velmoran::app
