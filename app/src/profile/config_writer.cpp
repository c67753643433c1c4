/*
 * Serializes a Config to canonical TOML and writes it into a profile's config file, keeping as
 * much of the file's own text as it can. Every write holds the file's lock, reads the current
 * text, serializes the new settings and merges that canonical document into the parsed file
 * through detail::merge_table. The old settings in canonical form tell an unchanged setting from a
 * changed one. The merged text is kept only when it parses back to exactly the new settings;
 * otherwise the canonical text replaces the file. The update functions load, change and write
 * under one lock, so two writers in this process cannot interleave.
 */
#include "velmoran/app/profile/config_writer.h"

#include <utility>
#include <vector>

#include "profile/document_merge.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/settings_files.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/settings_file.h"
#include "velmoran/config/settings_text.h"
#include "velmoran/config/toml/parse.h"
#include "velmoran/config/toml/write.h"

namespace velmoran::app {

namespace {

// write_key quotes the key when TOML needs it, so names holding dots or spaces stay a single key.
void append_line(std::string& out, std::string_view key, std::string_view written_value) {
  out += toml::write_key(key);
  out += " = ";
  out += written_value;
  out += '\n';
}

void append_text(std::string& out, std::string_view key, std::string_view text) {
  append_line(out, key, toml::write_string(text));
}

void append_header(std::string& out, std::initializer_list<std::string_view> path) {
  out += "\n[";
  out += toml::write_key_path(path);
  out += "]\n";
}

// An absent path writes nothing. A path whose bytes are not valid UTF-8 fails the whole
// serialization, because the file's text must be UTF-8.
Result<void, SerializeError> append_path(std::string& out, std::string_view key,
                                         const std::optional<std::filesystem::path>& path) {
  if (!path) return Result<void, SerializeError>::ok();
  if (find_invalid_utf8(path->native())) return SerializeError{std::string(kPathNotUtf8)};
  append_text(out, key, path->native());
  return Result<void, SerializeError>::ok();
}

// Lines come in the unordered map's unspecified order; the merge matches entries by key, so that
// order does not reorder a file that already holds them.
void append_string_map(std::string& out, const std::unordered_map<std::string, std::string>& map) {
  for (const auto& [key, value] : map)
    append_text(out, key, value);
}

// args and the env and headers subtables are written even when empty, so every server has the same
// shape in canonical form.
void append_mcp_server(std::string& out, const std::string& name,
                       const config::McpServerConfig& server) {
  append_header(out, {"mcp_servers", name});
  if (server.command) append_text(out, "command", *server.command);
  append_line(out, "args", toml::write_string_list(server.args));
  if (server.url) append_text(out, "url", *server.url);
  if (server.tool_timeout_secs) {
    append_line(out, "tool_timeout_secs", std::to_string(*server.tool_timeout_secs));
  }
  append_header(out, {"mcp_servers", name, "env"});
  append_string_map(out, server.env);
  append_header(out, {"mcp_servers", name, "headers"});
  append_string_map(out, server.headers);
}

Result<void, SerializeError> append_memory(std::string& out, const config::MemoryConfig& memory) {
  append_header(out, {"memory"});
  if (memory.embedding_provider) append_text(out, "embedding_provider", *memory.embedding_provider);
  if (memory.embedding_model) append_text(out, "embedding_model", *memory.embedding_model);
  VELMORAN_TRY(append_path(out, "db_path", memory.db_path));
  append_line(out, "top_k", std::to_string(memory.top_k));
  return Result<void, SerializeError>::ok();
}

// The text to write for `settings` over the file's current `text`: the
// merged document, or the canonical text when the file cannot be edited.
AppResult<std::string> merged_text(const std::string& text, const std::string& next_text,
                                   const config::Config& settings) {
  auto current = toml::parse(text);
  auto before = config::parse_config(text);
  // A file that is not valid TOML, or does not read as a Config, has nothing to merge into, so the
  // canonical text is stored as it is.
  if (!current || !before) return next_text;
  // The old settings are re-serialized so the merge can compare each new entry with the canonical
  // form of what the file meant, not with its literal text.
  Result<std::string, SerializeError> previous_text = serialize_config(*before);
  if (!previous_text) return AppError::other(std::move(previous_text).error().message);
  const toml::Document previous = VELMORAN_TRY(detail::parse_canonical(*previous_text));
  const toml::Document next = VELMORAN_TRY(detail::parse_canonical(next_text));
  std::vector<std::string> path;
  // An empty path starts the merge at the root table; merge_table pushes and pops keys on it while
  // it recurses.
  detail::merge_table(*current, path, next.root(), &previous.root());
  std::string merged = current->render();
  // The merge keeps what the user wrote; should it ever fail to mean the
  // settings it was given, the canonical text is what must be stored.
  auto reread = config::parse_config(merged);
  if (!reread || *reread != settings) return next_text;
  return merged;
}

// The writer's body; the caller holds the file's lock.
AppResult<void> write_locked(const std::filesystem::path& path, const config::Config& settings) {
  // A failed read, a missing file included, is taken as empty text rather than an error, so the
  // write still goes ahead.
  AppResult<std::string> current = read_settings_text(path);
  const std::string text = current ? std::move(current).value() : std::string();
  Result<std::string, SerializeError> next_text = serialize_config(settings);
  if (!next_text) return AppError::other(std::move(next_text).error().message);
  const std::string written = VELMORAN_TRY(merged_text(text, *next_text, settings));
  return write_settings_text(path, written);
}

}  // namespace

// Top-level scalars come first, since TOML keys after a header belong to that header's table.
// Empty providers and mcp_servers maps still get their header, so the canonical document holds
// those tables even with no entries. The memory section is written only when memory is set.
Result<std::string, SerializeError> serialize_config(const config::Config& settings) {
  std::string out;
  append_text(out, "default_provider", settings.default_provider);
  append_line(out, "max_iterations", std::to_string(settings.max_iterations));
  append_line(out, "default_skills", toml::write_string_list(settings.default_skills));
  VELMORAN_TRY(append_path(out, "work_dir", settings.work_dir));
  append_line(out, "allow_shell", settings.allow_shell ? "true" : "false");
  append_line(out, "always_allowed_tools", toml::write_string_list(settings.always_allowed_tools));
  VELMORAN_TRY(append_path(out, "data_dir", settings.data_dir));

  append_header(out, {"tui"});
  if (settings.tui.theme_color) append_text(out, "theme_color", *settings.tui.theme_color);
  if (settings.providers.empty()) append_header(out, {"providers"});
  for (const auto& [name, provider] : settings.providers) {
    out += '\n';
    out += config::provider_table_text(name, provider);
  }
  if (settings.mcp_servers.empty()) append_header(out, {"mcp_servers"});
  for (const auto& [name, server] : settings.mcp_servers)
    append_mcp_server(out, name, server);
  if (settings.memory) VELMORAN_TRY(append_memory(out, *settings.memory));
  return out;
}

// Writes the template verbatim under the lock, replacing any file already at the path.
AppResult<void> write_default_config(const std::filesystem::path& profile_dir) {
  const std::filesystem::path path = config_file_path(profile_dir);
  const auto held = lock_settings_file(path);
  return write_settings_text(path, kDefaultConfigTemplate);
}

AppResult<void> write_config_document(const std::filesystem::path& profile_dir,
                                      const config::Config& settings) {
  const std::filesystem::path path = config_file_path(profile_dir);
  const auto held = lock_settings_file(path);
  return write_locked(path, settings);
}

AppResult<void> update_config_document(const std::filesystem::path& profile_dir,
                                       const std::function<void(config::Config&)>& change) {
  const std::filesystem::path path = config_file_path(profile_dir);
  const auto held = lock_settings_file(path);
  // Loading inside the lock means change sees the latest file and no writer in this process can
  // write between the read and the write. A load failure returns before change runs, so a broken
  // file is never overwritten here.
  config::Config settings = VELMORAN_TRY(load_config_file(profile_dir));
  change(settings);
  return write_locked(path, settings);
}

AppResult<void> update_config_document_if(
    const std::filesystem::path& profile_dir,
    const std::function<AppResult<bool>(config::Config&)>& change) {
  const std::filesystem::path path = config_file_path(profile_dir);
  const auto held = lock_settings_file(path);
  config::Config settings = VELMORAN_TRY(load_config_file(profile_dir));
  // A false from change skips the write and leaves the file as it was; an error from change is
  // returned.
  if (!VELMORAN_TRY(change(settings))) return AppResult<void>::ok();
  return write_locked(path, settings);
}

AppResult<void> write_providers_into_config(const std::filesystem::path& profile_dir,
                                            const ProvidersMap& providers) {
  // Replaces the whole providers map, so a provider missing from `providers` is dropped from the
  // file.
  return update_config_document(profile_dir,
                                [&](config::Config& settings) { settings.providers = providers; });
}

// Keys are trimmed and blank ones dropped. When two keys trim to the same name, insert_or_assign
// lets the later one in sorted order win: {" A": "1", "A": "2"} gives A = "2", since a space sorts
// before "A".
std::unordered_map<std::string, std::string> hash_map_from_entries(
    std::map<std::string, std::string> entries) {
  std::unordered_map<std::string, std::string> trimmed;
  for (auto& [key, value] : entries) {
    const std::string_view name = trim_white_space(key);
    if (name.empty()) continue;
    trimmed.insert_or_assign(std::string(name), std::move(value));
  }
  return trimmed;
}

}  // namespace velmoran::app
