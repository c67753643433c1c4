// The bodies of the commands that resolve a connection (starting its agent
// when needed) and answer from it. The remote-server commands, which dial
// and drop connections, are not among them yet.
#include "app_data.h"
#include "velmoran/app/commands/connections.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

void register_connection_commands(Dispatcher& dispatcher) {
  dispatcher.handle<GetConnectionWorkDir>([](AppState& state, ConnectionArgs args) {
    return get_connection_work_dir(state, args.connection_id);
  });
}

}  // namespace velmoran::app
