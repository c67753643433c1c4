// The command dispatcher: the shell's invoke handler for application commands.
//
// Commands are registered by exact name with how they run. A synchronous
// command runs at once on the main thread; an asynchronous one runs on the
// blocking pool and answers from there. Both get the application state the
// setup step published; before that, a call is answered with the shell's
// "state not managed" text. A name that was never registered is left to the
// shell, which answers "Command {} not found".
//
//   Dispatcher dispatcher;
//   dispatcher.add("get_analytics_enabled", CommandRuns::Sync,
//                  [](AppState& state, shell::CommandCall& call) { ... });
//   shell.set_invoke_handler([&](shell::CommandCall& call) { return dispatcher.dispatch(call); });
//
// Threading: `add`, `publish_state` and `dispatch` on the main thread; bodies
// of asynchronous commands run on pool threads and must only touch the state
// through its own locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmoran/app/shell/bridge.h"
#include "velmoran/app/shell/shell.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"

namespace velmoran::app {

struct AppState;

enum class CommandRuns : std::uint8_t { Sync, Async };

class Dispatcher {
 public:
  using Body = std::function<void(AppState& state, shell::CommandCall& call)>;

  // Registers `name`. A name registered twice is a programming error: the
  // process stops at start (asserted in every build).
  void add(std::string name, CommandRuns runs, Body body);

  // Publishes the state every command reads; once, after setup.
  void publish_state(std::shared_ptr<AppState> state);
  const std::shared_ptr<AppState>& state() const { return state_; }

  // The invoke handler: false for an unknown name (the call is left to the
  // shell), true once the call is answered or handed to its task.
  bool dispatch(shell::CommandCall& call);

 private:
  struct Entry {
    CommandRuns runs;
    Body body;
  };
  std::unordered_map<std::string, Entry> commands_;
  std::shared_ptr<AppState> state_;
};

// The argument under `key` (the last entry when the page repeated the key).
// Null when absent.
const json::Json* find_argument(const json::Json& args, std::string_view key);

// Reads the argument `key` of `call` as T. A missing key or a value that does
// not fit answers the call with the invalid-args text and returns nullopt.
template <class T>
std::optional<T> required_argument(shell::CommandCall& call, std::string_view key) {
  const json::Json* value = find_argument(call.args, key);
  if (value == nullptr) {
    call.responder.reject_text(fill_placeholders(
        shell::kInvalidArgs,
        {key, call.command, fill_placeholders(shell::kMissingRequiredKey, {call.command, key})}));
    return std::nullopt;
  }
  auto read = json::read<T>(*value);
  if (!read.has_value()) {
    const JsonError* error = read.error().json();
    const std::string reason = error != nullptr ? error->message : read.error().to_string();
    call.responder.reject_text(fill_placeholders(shell::kInvalidArgs, {key, call.command, reason}));
    return std::nullopt;
  }
  return std::move(read).value();
}

}  // namespace velmoran::app
