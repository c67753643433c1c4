/*
 * Renders one provider's settings as a TOML table section: a bracketed header for the path
 * providers.<name>, then one `key = value` line per setting, each ending in a newline. Keys go
 * through toml::write_key, strings through toml::write_string and numbers through std::to_string.
 * Optional settings are written only when they hold a value, while api_base, default_model, models
 * and effort always produce a line.
 */
#include "velmoran/config/settings_text.h"

#include "velmoran/config/toml/write.h"

namespace velmoran::config {

namespace {

void append_line(std::string& out, std::string_view key, std::string_view written_value) {
  out += toml::write_key(key);
  out += " = ";
  out += written_value;
  out += '\n';
}

void append_text(std::string& out, std::string_view key, std::string_view text) {
  append_line(out, key, toml::write_string(text));
}

template <class Number>
void append_number(std::string& out, std::string_view key, Number number) {
  append_line(out, key, std::to_string(number));
}

}  // namespace

std::string provider_table_text(std::string_view name, const ProviderConfig& provider) {
  std::string out = "[" + toml::write_key_path({"providers", name}) + "]\n";
  if (provider.kind) append_text(out, "kind", to_text(*provider.kind));
  append_text(out, "api_base", provider.api_base);
  append_text(out, "default_model", provider.default_model);
  // The models list gets a line even when it is empty.
  append_line(out, "models", toml::write_string_list(provider.models));
  if (provider.env_var) append_text(out, "env_var", *provider.env_var);
  if (provider.api_key) append_text(out, "api_key", *provider.api_key);
  if (provider.timeout_secs) append_number(out, "timeout_secs", *provider.timeout_secs);
  if (provider.max_tokens) append_number(out, "max_tokens", *provider.max_tokens);
  if (provider.context_window) append_number(out, "context_window", *provider.context_window);
  append_text(out, "effort", to_text(provider.effort));
  // This tests whether the flag is set, not its value, so a set false still writes
  // `replay_thinking = false`.
  if (provider.replay_thinking) {
    append_line(out, "replay_thinking", *provider.replay_thinking ? "true" : "false");
  }
  return out;
}

}  // namespace velmoran::config
