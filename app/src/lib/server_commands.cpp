// The bodies of the remote-server commands; their logic lives in the
// commands module (commands/servers.h).
#include "app_data.h"
#include "velmoran/app/commands/servers.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Each body hands its arguments to the server module. Removing and disconnecting answer empty,
// while the other commands return the module's own result.
void register_server_commands(Dispatcher& dispatcher) {
  dispatcher.handle<ListServers>([](AppState& state, NoArgs) { return list_servers(state); });
  // The auth token is passed along with the name and url; updating adds the server id.
  dispatcher.handle<AddServer>([](AppState& state, AddServer::Args args) {
    return add_server(state, args.name, args.url, args.auth_token);
  });
  dispatcher.handle<UpdateServer>([](AppState& state, UpdateServer::Args args) {
    return update_server(state, args.id, args.name, args.url, args.auth_token);
  });
  dispatcher.handle<RemoveServer>(
      [](AppState& state, IdArgs args) { return nothing_or_error(remove_server(state, args.id)); });
  // Connecting and selecting return the module's result as is.
  dispatcher.handle<ConnectServer>(
      [](AppState& state, IdArgs args) { return connect_server(state, args.id); });
  dispatcher.handle<DisconnectServer>([](AppState& state, IdArgs args) {
    return nothing_or_error(disconnect_server(state, args.id));
  });
  dispatcher.handle<SetActiveServer>(
      [](AppState& state, IdArgs args) { return set_active_server(state, args.id); });
}

}  // namespace velmoran::app
