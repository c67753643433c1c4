// Reading a profile's settings file: "config.toml" in the profile's folder,
// in the engine's settings format (`config::Config`). Every call reads the
// file again; nothing is cached. Reading checks the form of each value only:
// a default provider that names no provider, an empty base URL or a
// context_window of 0 read without error (the engine checks them when an
// agent is built). Keys the settings do not know are ignored at every level.
// Reading never creates, repairs or rewrites the file.
//
//   config::Config settings = VELMORAN_TRY(load_config_file(profile_dir));
//
// Threading: any thread; the file functions block on file I/O. A read sees
// whatever the file holds at that moment (writers replace it whole).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/error/app_error.h"
#include "velmoran/app/profile/providers_file.h"
#include "velmoran/config/config.h"

namespace velmoran::app {

// The settings file of the profile folder `profile_dir`.
std::filesystem::path config_file_path(const std::filesystem::path& profile_dir);

// The profile's settings. Errors: `app_error_from_io` (not_found when the
// file does not exist; other for no permission, a folder at that path, text
// that is not UTF-8); `app_error_from_toml` for text that does not read
// (kind other, kConfigDoesNotParse and the reader's message, e.g. "missing
// field `default_provider`"). Blocks.
AppResult<config::Config> load_config_file(const std::filesystem::path& profile_dir);

// Whether a provider entry has an API key: its env_var names a variable that
// is set, valid UTF-8 and not blank after trimming white space; else its
// api_key is set and not blank after trimming. Reads the environment.
bool has_credential(const config::ProviderConfig& provider);

// Whether a provider can be used as it stands: it has a credential, or it
// names no API-key variable at all (a local provider that needs no key).
// Reads the environment.
bool is_usable_provider(const config::ProviderConfig& provider);

// The provider a profile effectively uses: `configured` when the map has it;
// else the first entry in name order that has a credential or names no
// env_var; else the first entry; with an empty map `configured`. Reads the
// environment; never fails.
std::string effective_default_provider(const ProvidersMap& providers, std::string_view configured);

// The usage-report label (`analytics_provider_name`) of the profile's
// effective default provider, or nothing when its settings file does not
// read (the error is dropped). Blocks.
std::optional<std::string> default_provider_label(const std::filesystem::path& profile_dir,
                                                  const ProvidersMap& providers);

}  // namespace velmoran::app
