/*
 * Helpers for the dispatcher's argument handling: looking up a key in a command's argument object,
 * and building the text of a missing or invalid argument error.
 */
#include "velmoran/app/lib/dispatcher.h"

namespace velmoran::app {

// Returns null for a non-object. If the object yields the same key more than once, the last match
// wins.
const json::Json* find_argument(const json::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const json::Json* last = nullptr;
  for (const auto& [name, value] : args.items()) {
    if (name == key) last = &value;
  }
  return last;
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return fill_placeholders(
      shell::kInvalidArgs,
      {key, command, fill_placeholders(shell::kMissingRequiredKey, {command, key})});
}

// Prefers the JSON error's own message, and otherwise uses the engine error's full text.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  const EngineError& error) {
  const JsonError* json_error = error.json();
  const std::string reason = json_error != nullptr ? json_error->message : error.to_string();
  return fill_placeholders(shell::kInvalidArgs, {key, command, reason});
}

}  // namespace velmoran::app
