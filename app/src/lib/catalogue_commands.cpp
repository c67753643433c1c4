// The bodies of the commands that answer fixed catalogues or the live
// connection list; none of them can fail.
#include "app_data.h"
#include "velmoran/app/commands/connections.h"
#include "velmoran/app/dto/config_records.h"
#include "velmoran/app/dto/profile_templates.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

void register_catalogue_commands(Dispatcher& dispatcher) {
  dispatcher.handle<ListKnownProviders>([](AppState&, NoArgs) { return known_provider_dtos(); });
  dispatcher.handle<ListProfileTemplates>(
      [](AppState&, NoArgs) { return list_profile_templates(); });
  dispatcher.handle<ListConnections>(
      [](AppState& state, NoArgs) { return list_connections(state.connections); });
}

}  // namespace velmoran::app
