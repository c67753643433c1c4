// Finding the live connection a command works on, and the two connection
// commands of the page (`list_connections`, `get_connection_work_dir`).
//
// A connection id is "local:" + profile id (a profile's default agent),
// "local:" + profile id + "/" + project id (a project's agent) or "remote:" +
// server id; ids are compared byte for byte. An absent id means the current
// selection: the selected server's connection while a server is selected
// (connected or not), else the active profile's default agent.
//
// Two resolvers:
//   - `live_connection_or_default` only looks up what runs; listing
//     sessions, cancelling a turn or answering a permission request never
//     brings an agent up;
//   - `resolve_connection` also starts the agent of a "local:" id that is
//     not running yet (a profile's or a project's); a "remote:" id is never
//     dialed here.
//
//   auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
//   return connection->work_dir();
//
// Threading: any thread. Each lock of `AppState` is held for one lookup,
// copy, iteration or removal, never across a start, and never two at once;
// checking for a live connection and starting one is therefore not atomic,
// which the start's own per-connection lock makes harmless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/dto/connection_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Starting: a "local:" id that is not live (yet); retry after "embedded:ready".
inline constexpr std::string_view kAgentStillStarting = "the agent is still starting up";
// NotFound: any other id that is not live; the id fills "{}".
inline constexpr std::string_view kConnectionNotFoundOrOffline =
    "connection '{}' not found or offline";
// NotFound: a project connection id that names no project; the id fills "{}".
inline constexpr std::string_view kConnectionNotFound = "connection '{}' not found";
// Invalid: embedded agents stop only through their own lifecycle.
inline constexpr std::string_view kLocalConnectionNotDisconnectable =
    "an agent's connection can't be disconnected";

// How the resolvers read an id. A local id is at least "local:"; it is a
// project's when a "/" follows anywhere after that prefix.
enum class ConnectionIdForm : std::uint8_t {
  Profile,  // "local:" + profile id (also "local:" alone)
  Project,  // "local:" + profile id + "/" + project id
  Other,    // everything else, "remote:" ids included: only ever looked up
};
ConnectionIdForm classify_connection_id(std::string_view id);

// An owned copy of the selected server id. Errors: Other kPoisonedLock.
AppResult<std::optional<std::string>> get_active_server_id(const AppState& state);

// The connection `id` names (the selection's when absent), if it is live;
// starts nothing. Errors: Starting kAgentStillStarting for a local id,
// NotFound kConnectionNotFoundOrOffline for any other; with no id, NotFound
// kNoAgentYet when neither a server nor a profile is selected; Other
// kPoisonedLock. Never blocks beyond the locks.
AppResult<std::shared_ptr<AgentConnection>> live_connection_or_default(
    const AppState& state, const std::optional<std::string>& id);

// As `live_connection_or_default`, but a local id whose agent is not running
// is started first: a project id by its project row (NotFound
// kConnectionNotFound when no project row has that connection id), a profile
// id when a loaded profile has it (when none does nothing is started and the
// answer is Starting kAgentStillStarting). Errors besides the lookup's: the
// app database's, `lookup_profile`'s, and the start's as it reports them
// (kProjectFolderMissing among them). A start that succeeded stays
// registered whatever follows. Blocks for the whole start; not on the main
// thread.
AppResult<std::shared_ptr<AgentConnection>> resolve_connection(
    AppState& state, const std::optional<std::string>& id);

// Removes a remote connection from the registry; the connection ends once
// its last holder lets go. An id that is not registered is no error.
// Errors: Invalid kLocalConnectionNotDisconnectable for a local id; Other
// kPoisonedLock.
AppResult<void> disconnect_connection(RwLock<ConnectionRegistry>& registry, const std::string& id);

// Puts embedded connections before all others (subprocess and remote_ws form
// one group), each group by name in byte order, a prefix first. Stable:
// descriptors of equal rank (every embedded one is named "Local") keep
// their order.
void sort_connection_descriptors(std::vector<ConnectionDescriptor>& descriptors);

// The descriptor of every live connection, asked of each connection under
// the registry's read lock, in `sort_connection_descriptors` order. A broken
// registry lock reads as an empty registry. Never fails.
std::vector<ConnectionDescriptor> list_connections(const RwLock<ConnectionRegistry>& registry);

// The folder the agent of `id` (the selection's when absent) is confined
// to, starting that agent when needed. Errors: `resolve_connection`'s.
// Blocks; not on the main thread.
AppResult<std::string> get_connection_work_dir(AppState& state,
                                               const std::optional<std::string>& id);

}  // namespace velmoran::app
