// The bodies of the shared-memory commands; their logic lives in
// commands/shared_memory.h.
#include "app_data.h"
#include "velmoran/app/commands/shared_memory.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

void register_memory_commands(Dispatcher& dispatcher) {
  dispatcher.handle<SetProfileSharedMemory>([](AppState& state, SetProfileSharedMemory::Args args) {
    return set_profile_shared_memory(state, args.id, args.enabled, CancellationToken());
  });
  dispatcher.handle<GetSharedMemoryStats>(
      [](AppState& state, NoArgs) { return shared_memory_stats(state); });
}

}  // namespace velmoran::app
