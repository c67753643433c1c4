// An agent's MCP servers: the entries of the mcp_servers table of its
// settings file, read one at a time, added or replaced (renamed on the way)
// and removed for the agent settings view.
//
// Every change goes through the settings file's in-place writer, so the rest
// of the file, comments included, survives. None of these restarts the agent:
// a running engine keeps the servers it was built with until the page asks
// for `restart_agent`.
//
// Threading: any thread; the file functions block on file I/O and take the
// settings file's lock for their whole read, change and write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/dto/config_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/config/config.h"

namespace velmoran::app {

// Invalid: a server name that is empty after trimming or holds anything but
// ASCII letters, digits, "-" and "_".
inline constexpr std::string_view kMcpServerNameRule =
    "Name must be letters, digits, hyphens and underscores only";
// Invalid: neither or both of a command and a URL remain after trimming.
inline constexpr std::string_view kMcpCommandOrUrl = "Provide either a command or a URL";
// Invalid: the (trimmed) name belongs to another entry; it fills "{}".
inline constexpr std::string_view kMcpServerExists = "An MCP server named '{}' already exists";
// NotFound: `get_mcp_server` of a name the table lacks; it fills "{}".
inline constexpr std::string_view kMcpServerNotFound = "MCP server '{}' not found";

// One entry as it will be stored, under its trimmed name.
struct McpServerEntry {
  std::string name;
  config::McpServerConfig server;
};

// Checks a server the page sends and builds the entry to store: the name and
// the command or URL trimmed (Unicode white space); a command entry keeps the
// arguments as given and the cleaned env, and drops URL and headers; a URL
// entry keeps the cleaned headers and drops command, arguments and env. The
// tool time-out is kept as given (0 included; the engine refuses it when it
// starts the server). Cleaning a map trims its keys and drops blank ones.
// Errors: Invalid kMcpServerNameRule, then Invalid kMcpCommandOrUrl. Pure.
AppResult<McpServerEntry> mcp_server_entry(std::string_view name, const McpServerInput& input);

// The entry `name` (exact, case-sensitive) of the profile's settings, with
// its name as asked. Errors: NotFound kMcpServerNotFound; those of
// `load_config_file`.
AppResult<McpServerDto> get_mcp_server(const std::filesystem::path& profile_dir,
                                       const std::string& name);

// Places `entry` in the profile's mcp_servers: with `original_name` equal to
// its name, replaces that entry; otherwise refuses a name that is taken, then
// drops the entry `original_name` (a rename; a missing one is no error) and
// adds the new one. Errors: Invalid kMcpServerExists (nothing written); those
// of `load_config_file` and of the write.
AppResult<void> save_mcp_server(const std::filesystem::path& profile_dir, McpServerEntry entry,
                                const std::optional<std::string>& original_name);

// Removes the entry `name` (exact) and writes the settings, also when there
// was none. Errors: those of `load_config_file` and of the write.
AppResult<void> delete_mcp_server(const std::filesystem::path& profile_dir,
                                  const std::string& name);

}  // namespace velmoran::app
