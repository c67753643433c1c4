// Canonical text of parts of a settings file, for writers that produce a
// table rather than keep one the user wrote.
//
// A provider table is its header line, then one `key = value` line per
// setting in this order: kind, api_base, default_model, models, env_var,
// api_key, timeout_secs, max_tokens, context_window, effort, replay_thinking.
// api_base, default_model, models and effort are always written ("default"
// included), the optional ones only when set. Keys and texts take the forms of
// `toml::write_key` and `toml::write_string`, the models list that of
// `toml::write_string_list`; integers are decimal, booleans true or false.
// Every line ends with a line feed.
//
//   [providers.local]
//   api_base = "http://127.0.0.1:8080/v1"
//   default_model = "qwen"
//   models = [
//       "qwen",
//       "llama",
//   ]
//   effort = "default"
//
// Threading: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "velmoran/config/config.h"

namespace velmoran::config {

// The [providers.<name>] table of `provider`. Its texts must be UTF-8 (as
// every text read from a settings file is).
std::string provider_table_text(std::string_view name, const ProviderConfig& provider);

}  // namespace velmoran::config
