// Where the engine's settings file lives and how it is read into a `Config`.
//
// The per-user folder is ".velmoran" in the home folder (HOME when set and not
// empty, else the account's home folder from the user database); the default
// settings file is "config.toml" in it. The engine only reads the file.
//
//   auto config = VELMORAN_TRY(config::load_config());
//
// Threading: any thread; the file functions block on file I/O.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/config/config.h"

namespace velmoran::config {

inline constexpr std::string_view kConfigDirName = ".velmoran";
inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kHomeNotFound = "Could not determine home directory";
// Path, then the hint or nothing.
inline constexpr std::string_view kConfigNotFound = "Config file not found at {}.{}";
inline constexpr std::string_view kConfigInitHint = " Run `velmoran init` to create one.";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The per-user folder (home + ".velmoran"); neither created nor checked.
// Fails with `Config` kHomeNotFound.
Result<std::filesystem::path> config_dir();

// config_dir() + "config.toml", with the same failure.
Result<std::filesystem::path> config_path();

// read_engine_config_file(config_path()).
Result<Config> load_config();

// Reads and parses one settings file. Fails with
//   `Config` kConfigNotFound when the file does not exist (with kConfigInitHint
//     when `path` is the default settings path, compared component by component),
//   `Io` for any other read failure, including text that is not UTF-8 (kNotUtf8),
//   `Toml` as parse_config.
Result<Config> read_engine_config_file(const std::filesystem::path& path);

// Parses the text of a settings file. Fails with `Toml`: the TOML reader's
// description of the fault and its place (syntax, wrong type, integer out of
// range, missing default_provider or required provider field). Keys no record
// knows are skipped without a report.
Result<Config> parse_config(std::string_view text);

// Parses the text of a file that holds only provider tables (the desktop
// app's shared providers file): its top-level `providers` table is read as
// parse_config reads it, every other top-level key is skipped, and a text
// without `providers` gives an empty map. Fails with `Toml` as parse_config.
Result<std::map<std::string, ProviderConfig>> parse_provider_tables(std::string_view text);

}  // namespace velmoran::config
