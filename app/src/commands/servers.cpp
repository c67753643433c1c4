/*
 * Manages saved remote servers in the database and their live connections in the app's registry.
 * Each server's connection id comes from remote_connection_id applied to its row id, so adding,
 * updating, removing and dialing all address the same registry entry. A server is dialed before it
 * is inserted, and a failed insert disconnects it again. Updating a server disconnects its live
 * connection, and removing a server disconnects it and clears the active server id if it pointed
 * there. DTOs are rebuilt from the stored row, so they report the database's created_at and the
 * current active server.
 */
#include "velmoran/app/commands/servers.h"

#include <memory>
#include <utility>

#include "commands/statements.h"
#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/commands/connections.h"
#include "velmoran/app/commands/profiles.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/connection/remote_connection.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran::app {

namespace {

// The placeholders follow the order of the parameter lists below: id, name, URL, then token.
constexpr std::string_view kInsertServer =
    "INSERT INTO servers (id, name, url, auth_token) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpdateServer =
    "UPDATE servers SET name = ?2, url = ?3, auth_token = ?4 WHERE id = ?1";
constexpr std::string_view kDeleteServer = "DELETE FROM servers WHERE id = ?1";

struct ServerFields {
  std::string name;
  std::string url;
};

// The trimmed name and URL, checked in that order.
AppResult<ServerFields> checked_fields(std::string_view name, std::string_view url) {
  // The trimmed values are the ones dialed and stored, so surrounding spaces never reach the
  // database.
  ServerFields fields{std::string(trim_white_space(name)), std::string(trim_white_space(url))};
  if (fields.name.empty()) return AppError::invalid(std::string(kServerNeedsName));
  if (fields.url.empty()) return AppError::invalid(std::string(kServerNeedsUrl));
  return fields;
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// A token blank after trimming is none; any other is kept exactly.
std::optional<std::string> stored_token(const std::optional<std::string>& token) {
  if (!token || is_blank(*token)) return std::nullopt;
  return token;
}

// The returned view points into the optional's string, so the token must outlive the statement
// that binds it. A missing token is bound as the monostate alternative, not as an empty string.
SqlParam token_param(const std::optional<std::string>& token) {
  if (!token) return std::monostate{};
  return std::string_view(*token);
}

// Scans every stored row for the id, so each call costs one full listing.
AppResult<ServerRow> find_server(AppState& state, std::string_view id) {
  for (ServerRow& row : VELMORAN_TRY(list_server_rows(*state.db))) {
    if (row.id == id) return std::move(row);
  }
  return AppError::not_found(fill_placeholders(kServerNotFound, {id}));
}

AppResult<ServerDto> server_dto_from_row(const AppState& state, const ServerRow& row) {
  // The active server id is read again for every row, so list_servers reads it once per server.
  const std::optional<std::string> active = VELMORAN_TRY(get_active_server_id(state));
  return ServerDto{row.id,
                   row.name,
                   row.url,
                   row.auth_token.has_value(),
                   row.created_at,
                   active == row.id,
                   remote_connection_id(row.id)};
}

AppResult<ServerDto> stored_server_dto(AppState& state, std::string_view id) {
  const ServerRow row = VELMORAN_TRY(find_server(state, id));
  return server_dto_from_row(state, row);
}

}  // namespace

AppResult<void> connect_remote_server(AppState& state, const ServerRow& row) {
  // A URL that cannot be turned into endpoints fails here, before any connection is attempted.
  const RemoteEndpoints endpoints = VELMORAN_TRY(remote_endpoints(row.url));
  RemoteConnectParams params;
  params.connection_id = remote_connection_id(row.id);
  params.name = row.name;
  params.websocket_url = endpoints.websocket_url;
  params.rest_base_url = endpoints.rest_base_url;
  params.token = row.auth_token;
  params.events = state.events;
  std::shared_ptr<AgentConnection> connection =
      VELMORAN_TRY(app_result_from_engine(connect_remote_connection(std::move(params), {})));
  // Registered only after the connection succeeds, so a failed dial leaves the registry unchanged
  // by this call.
  register_connection(state.connections, std::move(connection));
  return AppResult<void>::ok();
}

AppResult<std::vector<ServerDto>> list_servers(AppState& state) {
  std::vector<ServerDto> servers;
  for (const ServerRow& row : VELMORAN_TRY(list_server_rows(*state.db)))
    servers.push_back(VELMORAN_TRY(server_dto_from_row(state, row)));
  return servers;
}

AppResult<ServerDto> add_server(AppState& state, std::string_view name, std::string_view url,
                                const std::optional<std::string>& token) {
  const ServerFields fields = VELMORAN_TRY(checked_fields(name, url));
  // The 0 for created_at is never returned. The reply is read back from the database after the
  // insert.
  const ServerRow row{Uuid::new_v4().to_string(), fields.name, fields.url, stored_token(token), 0};
  // Dialing first: an unreachable or misconfigured server is reported, not saved.
  VELMORAN_TRY(connect_remote_server(state, row));
  const auto stored = execute_statement(*state.db, kInsertServer,
                                        {row.id, row.name, row.url, token_param(row.auth_token)});
  if (!stored) {
    // Undoes the dial so no connection is left registered for a row that was not stored. The
    // disconnect's own result is dropped so that the insert's error is the one returned.
    static_cast<void>(disconnect_connection(state.connections, remote_connection_id(row.id)));
    return stored.error();
  }
  analytics_capture(*state.analytics, kServerAddedEvent, json::Json::object());
  return stored_server_dto(state, row.id);
}

AppResult<ServerDto> update_server(AppState& state, const std::string& id, std::string_view name,
                                   std::string_view url, const std::optional<std::string>& token) {
  const ServerFields fields = VELMORAN_TRY(checked_fields(name, url));
  std::optional<std::string> new_token;
  // A given token replaces the stored one, and a given blank token clears it. An absent token
  // keeps the stored one, which needs a lookup that fails with not found for an unknown id.
  if (token) {
    new_token = stored_token(token);
  } else {
    new_token = VELMORAN_TRY(find_server(state, id)).auth_token;
  }
  const std::int64_t changed = VELMORAN_TRY(execute_statement(
      *state.db, kUpdateServer, {id, fields.name, fields.url, token_param(new_token)}));
  // No row changed means the id does not exist. Nothing has been disconnected at this point.
  if (changed == 0) return AppError::not_found(fill_placeholders(kServerNotFound, {id}));
  // The live connection was dialed with the old values; the page redials.
  VELMORAN_TRY(disconnect_connection(state.connections, remote_connection_id(id)));
  return stored_server_dto(state, id);
}

AppResult<void> remove_server(AppState& state, const std::string& id) {
  // The number of deleted rows is not checked, so removing an unknown id still succeeds.
  VELMORAN_TRY(execute_statement(*state.db, kDeleteServer, {id}));
  VELMORAN_TRY(disconnect_connection(state.connections, remote_connection_id(id)));
  if (VELMORAN_TRY(get_active_server_id(state)) == id)
    VELMORAN_TRY(set_active_server_id(state, std::nullopt));
  return AppResult<void>::ok();
}

AppResult<ServerDto> connect_server(AppState& state, const std::string& id) {
  const ServerRow row = VELMORAN_TRY(find_server(state, id));
  if (auto dialed = connect_remote_server(state, row); !dialed) {
    // The user asked to replace the live connection: one the server has just
    // refused or that cannot be reached is no longer shown as connected.
    static_cast<void>(disconnect_connection(state.connections, remote_connection_id(row.id)));
    return dialed.error();
  }
  return server_dto_from_row(state, row);
}

AppResult<void> disconnect_server(AppState& state, const std::string& id) {
  return disconnect_connection(state.connections, remote_connection_id(id));
}

// Looked up first, so an unknown id is never stored as the active server.
AppResult<ServerDto> set_active_server(AppState& state, const std::string& id) {
  const ServerRow row = VELMORAN_TRY(find_server(state, id));
  VELMORAN_TRY(set_active_server_id(state, row.id));
  return server_dto_from_row(state, row);
}

}  // namespace velmoran::app
