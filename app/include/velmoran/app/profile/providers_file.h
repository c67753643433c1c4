// The providers file all agents share: "providers.toml" in the application
// data folder. It holds `[providers.<name>]` tables in the settings file's
// format; every other top-level key is ignored. A profile's settings file
// mirrors these tables (config_writer.h).
//
// The file is created from `providers_file_template` by the first load that
// finds it missing; from then on only `write_providers_file` (the provider
// commands) changes it. A file that does not read is never repaired: every
// load fails the same way until the user mends it.
//
//   ProvidersMap providers = VELMORAN_TRY(load_providers_file(data_dir / kProvidersFileName));
//
// Threading: any thread; the file functions block on file I/O and take the
// file's lock (settings_files.h) for their whole read and write.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "velmoran/app/error/app_error.h"
#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/config/known_providers.h"

namespace velmoran::app {

inline constexpr std::string_view kProvidersFileName = "providers.toml";

// The header of a new providers file, three comment lines then an empty one.
inline constexpr std::string_view kProvidersHeaderTitle =
    "# Velmoran providers, shared by every agent.";
inline constexpr std::string_view kProvidersHeaderDefault =
    "# Each agent picks its default one in its own config.toml (default_provider).";
inline constexpr std::string_view kProvidersHeaderDocs =
    "# https://velmoran.dev/docs/configuration";
// Above the commented-out Gemini table of a new providers file.
inline constexpr std::string_view kGeminiHeading = "# Google Gemini";
// The last two lines of every known provider's table.
inline constexpr std::string_view kTimeoutHintLine =
    "# timeout_secs = 120  # Connect and idle-read timeout in seconds (default: 120)";
inline constexpr std::string_view kContextWindowHintLine =
    "# context_window = 200000  # The models' context window in tokens; set so long sessions "
    "drop the oldest turns before a request is sent";
// The usage-report label of a provider the user named.
inline constexpr std::string_view kCustomProviderLabel = "custom";

// Provider name to its table, in byte order of the names.
using ProvidersMap = std::map<std::string, config::ProviderConfig>;

// Reads the providers file at `path`, first creating it (0600) from
// `providers_file_template` when it does not exist; a created file is not
// read back. The parent folder is not created. Errors: `app_error_from_io`
// for a failed creation (not_found for a missing data folder) or read (other
// for a folder, no permission, text that is not UTF-8); `app_error_from_toml`
// for text that does not read (nothing is written then). Blocks.
AppResult<ProvidersMap> load_providers_file(const std::filesystem::path& path);

// The whole text of a new providers file: the header, then each known
// provider marked `seeded` as a live table, and Gemini's table commented out
// under kGeminiHeading; each followed by an empty line. Never fails.
std::string providers_file_template();

// The table of one known provider, every line ended by a line feed: its
// header, api_base, default_model, models, env_var (when it has one), effort
// (when not the default), then kTimeoutHintLine and kContextWindowHintLine.
// Texts go between double quotes as the catalogue holds them (it holds no
// quote or backslash). Never fails.
std::string render_known_provider(const config::KnownProvider& known);

// Reads the text of a providers file (`config::parse_provider_tables`).
// Errors: `Toml` with the reader's message (syntax, a missing required
// field, a wrong type). Pure.
Result<ProvidersMap> parse_providers_file(std::string_view text);

// The label usage reports carry for a provider name: the name itself for the
// eight known providers (exact, case-sensitive), else kCustomProviderLabel.
std::string analytics_provider_name(std::string_view name);

// Writes `providers` as the file's providers table. When the current text
// reads (as TOML and as a providers file) the new tables go into it in
// place: comments, other keys and unchanged tables keep their text; else
// (also for a missing or unreadable file) the file becomes the tables alone.
// Errors: `app_error_from_io` of the write (not_found for a missing folder);
// AppError other with the serializer's message for a table it cannot write.
// Blocks; takes the file's lock.
AppResult<void> write_providers_file(const std::filesystem::path& path,
                                     const ProvidersMap& providers);

}  // namespace velmoran::app
