// The remote servers: the stored list (table servers of the app database),
// dialing one into a live connection "remote:" + its id, and the selection
// in the agent switcher ("servers.active").
//
//   auto server = VELMORAN_TRY(add_server(state, "Home", "http://host:7878", std::nullopt));
//   VELMORAN_TRY(set_active_server(state, server.id));
//
// A server's token is stored as given and never leaves the back end: the
// page sees only whether there is one.
//
// Threading: any thread. `add_server`, `connect_server` and
// `connect_remote_server` block while they dial (not on the main thread);
// the others block on the app database only. No lock is held across a dial.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/dto/connection_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

inline constexpr std::string_view kServerNeedsName = "the server needs a name";
inline constexpr std::string_view kServerNeedsUrl = "the server needs a URL";
// The server id fills the braces.
inline constexpr std::string_view kServerNotFound = "server '{}' not found";
// The URL as stored, then the parser's text.
inline constexpr std::string_view kInvalidServerUrl = "invalid URL '{}': {}";
// The parsed scheme fills the braces.
inline constexpr std::string_view kUnsupportedUrlScheme =
    "unsupported URL scheme '{}' — use http(s):// or ws(s)://";
inline constexpr std::string_view kServerAddedEvent = "server_added";

// The two addresses of a server: the WebSocket ("ws(s)://…/ws") and the
// REST base ("http(s)://…/"). Host, port, user information and query are
// kept; the path the user typed is dropped.
struct RemoteEndpoints {
  std::string websocket_url;
  std::string rest_base_url;
  friend bool operator==(const RemoteEndpoints&, const RemoteEndpoints&) = default;
};

// The endpoints of a server's URL: trimmed, trailing "/" removed, parsed as
// an absolute URL (the scheme lower-cased). Errors: Other kInvalidServerUrl
// (naming `url` as given), Other kUnsupportedUrlScheme for a scheme other
// than http, https, ws and wss. Pure.
AppResult<RemoteEndpoints> remote_endpoints(std::string_view url);

// "remote:" + id.
std::string remote_connection_id(std::string_view server_id);

// Every stored server, oldest first.
AppResult<std::vector<ServerDto>> list_servers(AppState& state);

// Dials the server first and stores it only when that worked; not selected.
// The name and URL are stored trimmed; a token blank after trimming means
// none, any other is kept exactly. Errors: Invalid kServerNeedsName,
// kServerNeedsUrl; the dial's; the database's (the new connection is dropped
// again then).
AppResult<ServerDto> add_server(AppState& state, std::string_view name, std::string_view url,
                                const std::optional<std::string>& token);

// Saves name, URL and token (none keeps the stored token, a blank one clears
// it) and drops the live connection, dialed with the old values. Errors:
// Invalid as `add_server`; NotFound kServerNotFound; the database's.
AppResult<ServerDto> update_server(AppState& state, const std::string& id, std::string_view name,
                                   std::string_view url, const std::optional<std::string>& token);

// Forgets the server, drops its connection and clears the selection when it
// was selected. An unknown id is no error.
AppResult<void> remove_server(AppState& state, const std::string& id);

// Dials the server, replacing its live connection; when the dial fails the
// old connection is dropped too. Errors: NotFound kServerNotFound; the
// dial's.
AppResult<ServerDto> connect_server(AppState& state, const std::string& id);

// Drops the live connection; keeps the server. An unknown id is no error.
AppResult<void> disconnect_server(AppState& state, const std::string& id);

// Selects the server in the switcher, connected or not; does not dial.
// Errors: NotFound kServerNotFound; the database's.
AppResult<ServerDto> set_active_server(AppState& state, const std::string& id);

// Dials `row` and registers the live connection under "remote:" + its id,
// replacing one registered there. Errors: Other kInvalidServerUrl,
// kUnsupportedUrlScheme; the dial's as `app_error_from_engine` converts
// them. Nothing is registered on failure.
AppResult<void> connect_remote_server(AppState& state, const ServerRow& row);

}  // namespace velmoran::app
