/*
 * Validates, reads, saves and deletes MCP server entries in a profile's settings file.
 * mcp_server_entry turns user input into a normalized entry with a trimmed name and exactly one
 * transport. save_mcp_server writes that entry through update_config_document_if and handles both
 * adding and renaming. get_mcp_server reads one entry back as a DTO, with env and headers ordered
 * by key.
 */
#include "velmoran/app/commands/mcp_servers.h"

#include <algorithm>
#include <map>
#include <utility>

#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {

namespace {

// Only ASCII letters, digits, '-' and '_' are accepted. Any other byte, including every byte of a
// non-ASCII character, rejects the name.
bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A text that trims to nothing counts as absent.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Copying into a std::map makes the DTO list entries in key order rather than hash order.
std::map<std::string, std::string> ordered(
    const std::unordered_map<std::string, std::string>& map) {
  return std::map<std::string, std::string>(map.begin(), map.end());
}

}  // namespace

AppResult<McpServerEntry> mcp_server_entry(std::string_view name, const McpServerInput& input) {
  const std::string_view trimmed = trim_white_space(name);
  // The check runs on the trimmed name: "  my-server " is accepted as "my-server", while "my
  // server" fails on its inner space.
  if (trimmed.empty() || !std::all_of(trimmed.begin(), trimmed.end(), is_name_character))
    return AppError::invalid(std::string(kMcpServerNameRule));
  std::optional<std::string> command = trimmed_or_absent(input.command);
  std::optional<std::string> url = trimmed_or_absent(input.url);
  // Exactly one transport is required. Both set, or both absent, is rejected; a blank value counts
  // as absent.
  if (command.has_value() == url.has_value())
    return AppError::invalid(std::string(kMcpCommandOrUrl));
  McpServerEntry entry{std::string(trimmed), {}};
  config::McpServerConfig& server = entry.server;
  // Only the chosen transport's fields are filled in. A URL server drops args and env, and a
  // command server drops headers.
  if (command) {
    server.command = std::move(command);
    server.args = input.args;
    server.env = hash_map_from_entries(input.env);
  } else {
    server.url = std::move(url);
    server.headers = hash_map_from_entries(input.headers);
  }
  server.tool_timeout_secs = input.tool_timeout_secs;
  return entry;
}

AppResult<McpServerDto> get_mcp_server(const std::filesystem::path& profile_dir,
                                       const std::string& name) {
  const config::Config settings = VELMORAN_TRY(load_config_file(profile_dir));
  const auto found = settings.mcp_servers.find(name);
  // The lookup uses the name exactly as given, with no trimming.
  if (found == settings.mcp_servers.end())
    return AppError::not_found(fill_placeholders(kMcpServerNotFound, {name}));
  const config::McpServerConfig& server = found->second;
  return McpServerDto{name,
                      server.command,
                      server.args,
                      ordered(server.env),
                      server.url,
                      ordered(server.headers),
                      server.tool_timeout_secs};
}

AppResult<void> save_mcp_server(const std::filesystem::path& profile_dir, McpServerEntry entry,
                                const std::optional<std::string>& original_name) {
  return update_config_document_if(profile_dir, [&](config::Config& settings) -> AppResult<bool> {
    auto& servers = settings.mcp_servers;
    // An absent original_name never equals the entry's name, so adding a new server always goes
    // through the duplicate check below.
    const bool edits_in_place = original_name == entry.name;
    if (!edits_in_place) {
      // Adding or renaming onto a name that is already taken is refused before the map is touched.
      if (servers.contains(entry.name))
        return AppError::invalid(fill_placeholders(kMcpServerExists, {entry.name}));
      // On a rename the old key is erased, so the server is not kept under both names.
      if (original_name) servers.erase(*original_name);
    }
    // When editing in place, insert_or_assign overwrites the existing entry.
    servers.insert_or_assign(entry.name, entry.server);
    return true;
  });
}

AppResult<void> delete_mcp_server(const std::filesystem::path& profile_dir,
                                  const std::string& name) {
  // Erasing a name that isn't present changes nothing.
  return update_config_document(
      profile_dir, [&](config::Config& settings) { settings.mcp_servers.erase(name); });
}

}  // namespace velmoran::app
