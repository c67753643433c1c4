// An agent's engine settings file ("config.toml" in its profile folder), as
// the settings views see it: its path, its raw text, and its five general
// settings (default provider, iteration limit, shell switch, always-allowed
// tools, default skills).
//
// Every command names its profile by an optional id: with one, the loaded
// profile of that id (NotFound kProfileNotFound); without, the active one
// (NotFound kNoAgentYet). None restarts an agent: a running agent keeps the
// settings it was built with until the front end asks for a restart.
//
// The raw writer stores the text as given, checked for nothing, so a broken
// file can be mended from the same editor; the general-settings writer edits
// the document in place (config_writer.h), so comments and the layout of
// every entry it does not change survive.
//
//   VELMORAN_TRY(save_config(state, "p", "default_provider = \"openai\"\n"));
//   AppConfigDto general = general_settings_of(VELMORAN_TRY(load_config_file(dir)));
//
// Threading: any thread (the commands run on the main thread); each function
// blocks on the file system and takes the settings file's lock for its write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/dto/config_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/config/config.h"

namespace velmoran::app {

// Invalid: a default provider that the shared providers file does not hold;
// the name as sent fills "{}".
inline constexpr std::string_view kNotAConfiguredProvider = "'{}' is not a configured provider";

// The full path of the profile's settings file; bytes that are not UTF-8
// read as U+FFFD. Nothing is read. Errors: those of resolving the profile.
AppResult<std::string> get_config_path(const AppState& state,
                                       const std::optional<std::string>& profile_id);

// The settings file's whole text, unchanged. Errors: those of resolving the
// profile; `app_error_from_io` (NotFound for a missing file; Other for text
// that is not UTF-8, a folder, no permission).
AppResult<std::string> read_config(const AppState& state,
                                   const std::optional<std::string>& profile_id);

// Replaces the settings file's whole text with `content` (created 0600 when
// missing, renamed over the old file otherwise); the text is not parsed.
// Errors: those of resolving the profile; `app_error_from_io` of the write
// (NotFound for a missing profile folder).
AppResult<void> save_config(const AppState& state, const std::optional<std::string>& profile_id,
                            std::string_view content);

// The five general settings of parsed settings, defaults as reading filled
// them in. Pure.
AppConfigDto general_settings_of(const config::Config& settings);

// The always-allowed tools as stored: each entry trimmed of white space,
// blank entries dropped, later repeats of an entry dropped. Pure.
std::vector<std::string> always_allowed_list(const std::vector<std::string>& entries);

// Checks and stores the five general settings, keeping every other setting
// and the file's layout. In order: resolves the profile, reads its settings
// (`load_config_file`), reads the shared providers file (created from its
// template when missing), refuses a default provider that file does not hold
// (exact, untrimmed), then writes default_provider, max_iterations and
// allow_shell as sent, always_allowed_tools through `always_allowed_list`
// and default_skills as sent. Errors: those of resolving the profile; those
// of `load_config_file` and `load_providers_file`; Invalid
// kNotAConfiguredProvider; those of the writer. Nothing is written unless
// every check passed.
AppResult<void> save_general_settings(const AppState& state,
                                      const std::optional<std::string>& profile_id,
                                      GeneralSettingsInput settings);

}  // namespace velmoran::app
