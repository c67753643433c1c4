/*
 * Finds and loads a profile's config file and picks which configured provider acts as the default.
 * Loading reads the text, parses it, and turns TOML errors into their own app error and other
 * failures into a generic one. Whether a provider is usable rests on a credential found in the
 * environment or in the file.
 */
#include "velmoran/app/profile/config_file.h"

#include <cstdlib>

#include "velmoran/app/profile/settings_files.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/settings_file.h"

namespace velmoran::app {

namespace {

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

}  // namespace

std::filesystem::path config_file_path(const std::filesystem::path& profile_dir) {
  return profile_dir / config::kConfigFileName;
}

AppResult<config::Config> load_config_file(const std::filesystem::path& profile_dir) {
  const std::string text = VELMORAN_TRY(read_settings_text(config_file_path(profile_dir)));
  Result<config::Config> settings = config::parse_config(text);
  if (!settings) {
    if (const TomlError* toml = settings.error().toml()) return app_error_from_toml(*toml);
    return AppError::other(settings.error().to_string());
  }
  return std::move(settings).value();
}

// An environment variable counts only when it is set, valid UTF-8 and not blank; otherwise a
// non-blank api_key counts. An env var set to "  " with an api_key of "k" still gives true.
bool has_credential(const config::ProviderConfig& provider) {
  if (provider.env_var) {
    const char* value = std::getenv(provider.env_var->c_str());
    if (value != nullptr && !find_invalid_utf8(value) && !is_blank(value)) return true;
  }
  return provider.api_key.has_value() && !is_blank(*provider.api_key);
}

// A provider naming no env_var counts as usable even with no key; one that names an env var needs
// a credential.
bool is_usable_provider(const config::ProviderConfig& provider) {
  return has_credential(provider) || !provider.env_var;
}

// Keeps the configured name when it names a provider or when there are no providers at all.
// Otherwise it takes the first usable provider in iteration order, else the first provider.
// Configured "x" with {a: env var unset and no key, b: no env_var} gives "b".
std::string effective_default_provider(const ProvidersMap& providers, std::string_view configured) {
  if (providers.empty() || providers.contains(std::string(configured))) {
    return std::string(configured);
  }
  for (const auto& [name, provider] : providers) {
    if (is_usable_provider(provider)) return name;
  }
  return providers.begin()->first;
}

std::optional<std::string> default_provider_label(const std::filesystem::path& profile_dir,
                                                  const ProvidersMap& providers) {
  AppResult<config::Config> settings = load_config_file(profile_dir);
  // A config file that cannot be loaded yields no label rather than an error.
  if (!settings) return std::nullopt;
  return analytics_provider_name(effective_default_provider(providers, settings->default_provider));
}

}  // namespace velmoran::app
