// Helpers for the settings tests: pulling the parts out of a TOML error text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "velmoran/config/settings_file.h"

namespace velmoran::config::testing {

// A settings file refused with a `Toml` error, split into its place line
// ("TOML parse error at line 3, column 18"), its last line (the description)
// and whether the offending line is quoted.
struct TomlFailure {
  std::string place;
  std::string description;
  bool quotes_line = false;
  std::string text;
};

inline TomlFailure toml_failure(std::string_view settings) {
  const Result<Config> result = parse_config(settings);
  if (result) {
    ADD_FAILURE() << "settings were accepted";
    return {};
  }
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Toml);
  const TomlError* toml = result.error().toml();
  if (toml == nullptr) return {};
  TomlFailure failure;
  failure.text = toml->message;
  std::string_view text = toml->message;
  failure.place = std::string(text.substr(0, text.find('\n')));
  if (text.ends_with('\n')) text.remove_suffix(1);
  failure.description = std::string(text.substr(text.rfind('\n') + 1));
  failure.quotes_line = text.find("\n  |\n") != std::string_view::npos;
  return failure;
}

inline Config parsed_config(std::string_view settings) {
  Result<Config> result = parse_config(settings);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
  return result ? std::move(result).value() : Config{};
}

}  // namespace velmoran::config::testing
