/*
 * Reads and writes a profile's settings file, falling back to the active profile when no id is
 * given. save_config writes raw text while holding the result of lock_settings_file.
 * save_general_settings checks that the settings file loads and that the default provider exists.
 * It then cleans the always-allowed tool list and writes the fields through
 * update_config_document.
 */
#include "velmoran/app/commands/engine_settings.h"

#include <algorithm>
#include <utility>

#include "velmoran/app/commands/files.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/app/profile/providers_file.h"
#include "velmoran/app/profile/settings_files.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {

AppResult<std::string> get_config_path(const AppState& state,
                                       const std::optional<std::string>& profile_id) {
  const auto profile = VELMORAN_TRY(profile_or_active(state, profile_id));
  // decode_lossy still yields a string when the path holds bytes that are not UTF-8.
  return decode_lossy(config_file_path(profile->dir).native());
}

AppResult<std::string> read_config(const AppState& state,
                                   const std::optional<std::string>& profile_id) {
  const auto profile = VELMORAN_TRY(profile_or_active(state, profile_id));
  return read_settings_text(config_file_path(profile->dir));
}

AppResult<void> save_config(const AppState& state, const std::optional<std::string>& profile_id,
                            std::string_view content) {
  const auto profile = VELMORAN_TRY(profile_or_active(state, profile_id));
  const std::filesystem::path path = config_file_path(profile->dir);
  // held stays alive until the function returns, so it spans the write below.
  const auto held = lock_settings_file(path);
  return write_settings_text(path, content);
}

AppConfigDto general_settings_of(const config::Config& settings) {
  return AppConfigDto{settings.default_provider, settings.max_iterations, settings.allow_shell,
                      settings.always_allowed_tools, settings.default_skills};
}

// Trims each entry, drops empty entries and repeats after trimming, and keeps first-seen order; {"
// ls", "ls", " ", "cat"} becomes {"ls", "cat"}.
std::vector<std::string> always_allowed_list(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    const std::string_view tool = trim_white_space(entry);
    if (tool.empty()) continue;
    if (std::find(kept.begin(), kept.end(), tool) != kept.end()) continue;
    kept.emplace_back(tool);
  }
  return kept;
}

AppResult<void> save_general_settings(const AppState& state,
                                      const std::optional<std::string>& profile_id,
                                      GeneralSettingsInput settings) {
  const auto profile = VELMORAN_TRY(profile_or_active(state, profile_id));
  // Read first so that a broken settings file is reported before anything
  // about the providers; the writer reads it again under the file's lock.
  if (auto read = load_config_file(profile->dir); !read) return std::move(read).error();
  const ProvidersMap providers = VELMORAN_TRY(load_providers_file(profile->providers_file));
  // The provider must be a key of the providers file; a name that is not one is refused before
  // anything is written.
  if (!providers.contains(settings.default_provider)) {
    return AppError::invalid(
        fill_placeholders(kNotAConfiguredProvider, {settings.default_provider}));
  }
  std::vector<std::string> allowed = always_allowed_list(settings.always_allowed_tools);
  // The list is cleaned before the update, so the callback only moves already-checked values into
  // the stored settings.
  return update_config_document(profile->dir, [&](config::Config& stored) {
    stored.default_provider = std::move(settings.default_provider);
    stored.max_iterations = settings.max_iterations;
    stored.allow_shell = settings.allow_shell;
    stored.always_allowed_tools = std::move(allowed);
    stored.default_skills = std::move(settings.default_skills);
  });
}

}  // namespace velmoran::app
