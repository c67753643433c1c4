// The command dispatcher: the shell's invoke handler for the front end's
// commands.
//
// The command table (dto/command_table.h) says each command's name, how it
// runs, its arguments and its result; the dispatcher reads the arguments from
// the call's JSON object, runs the command's body where the table says and
// writes the answer:
//   - a required argument missing → "invalid args `{key}` for command `{name}`:
//     command {name} missing required key {key}"; an argument that does not
//     read as its type → the same text with the JSON reader's message; an
//     optional argument missing or null is absent. These are plain strings and
//     the body does not run;
//   - before setup has published the state → the shell's "state not managed"
//     text;
//   - a body's `AppError` → its error object; its value → the value's JSON
//     (null for `Nothing` and for a command without a result);
//   - a command whose body is not registered (its subject is not built yet)
//     answers AppError other kCommandNotAvailable naming it. A command that
//     cannot fail must have a body: `missing_infallible_bodies` lists those
//     that do not, and `run` refuses to start with any.
//
//   Dispatcher dispatcher;
//   dispatcher.handle<GetAnalyticsEnabled>([](AppState& state, NoArgs) { ... });
//   shell.set_invoke_handler([&](shell::CommandCall& call) { return dispatcher.dispatch(call); });
//
// Threading: `handle`, `publish_state` and `dispatch` on the main thread.
// Main-thread commands run inside `dispatch`; the others run on the blocking
// pool and answer from there, so their bodies touch the state only through
// its locks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmoran/app/dto/app_error_wire.h"
#include "velmoran/app/dto/command.h"
#include "velmoran/app/dto/command_table.h"
#include "velmoran/app/shell/bridge.h"
#include "velmoran/app/shell/shell.h"
#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"

namespace velmoran::app {

struct AppState;

// The answer of a command whose body is not built yet; the command's name
// fills "{}".
inline constexpr std::string_view kCommandNotAvailable =
    "the command {} is not available in this version yet";

// The argument under `key` (the last entry when the page repeated the key).
// Null when absent.
const json::Json* find_argument(const json::Json& args, std::string_view key);

// The invalid-args text for an argument that is missing or does not read.
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  const EngineError& error);

// A body's `AppResult<void>` as the `Nothing` its command answers.
inline AppResult<Nothing> nothing_or_error(AppResult<void> result) {
  if (!result.has_value()) return std::move(result).error();
  return Nothing{};
}

// Reads a command's arguments out of the call's object. Errors: the plain
// text to answer with (see above).
template <class Command>
Result<typename Command::Args, std::string> read_command_args(const json::Json& args);

template <class Table, class State = AppState>
class DispatcherFor {
 public:
  template <class Command>
  using Body =
      std::function<typename Command::Result::Return(State& state, typename Command::Args args)>;

  DispatcherFor();

  // Registers the body of `Command`, replacing an earlier one. Before the
  // first `dispatch`: running tasks read the bodies without a lock.
  template <class Command>
  void handle(Body<Command> body);

  // Publishes the state every command reads; once, after setup.
  void publish_state(std::shared_ptr<State> state) {
    if (state_ == nullptr) state_ = std::move(state);
  }
  const std::shared_ptr<State>& state() const { return state_; }

  // The invoke handler: false for a name that is not a command (the call is
  // left to the shell), true once the call is answered or handed to its task.
  bool dispatch(shell::CommandCall& call);

  // The commands that cannot fail and have no body yet.
  std::vector<std::string_view> missing_infallible_bodies() const;

 private:
  template <class>
  struct BodiesOf;
  template <class... Commands>
  struct BodiesOf<std::tuple<Commands...>> {
    using Type = std::tuple<Body<Commands>...>;
  };
  using Bodies = typename BodiesOf<Table>::Type;

  struct Entry {
    Runs runs;
    bool must_have_body;
    std::function<bool()> has_body;
    std::function<void(State&, shell::CommandCall&)> run;
  };

  template <class Command, std::size_t Index>
  void add_entry();
  template <class Command>
  static void answer(const Body<Command>& body, State& state, typename Command::Args args,
                     shell::Responder& responder);

  // Shared with every running task, which may outlive a later `handle` call.
  std::shared_ptr<Bodies> bodies_ = std::make_shared<Bodies>();
  std::unordered_map<std::string_view, Entry> entries_;
  std::shared_ptr<State> state_;
};

using Dispatcher = DispatcherFor<CommandTable>;

// --- Implementation -----------------------------------------------------------

namespace detail {

template <class Command, class Decl>
Result<void, std::string> read_one_arg(const json::Json& args, const Decl& decl,
                                       typename Command::Args& out) {
  using Member = typename Decl::MemberType;
  const json::Json* value = find_argument(args, decl.key);
  auto& member = out.*(decl.member);
  if constexpr (wire::detail::kIsOptional<Member>) {
    if (value == nullptr || value->is_null()) {
      member = std::nullopt;
      return Result<void, std::string>::ok();
    }
    auto read = json::read<typename Member::value_type>(*value);
    if (!read.has_value())
      return invalid_argument_text(Command::kInfo.name, decl.key, read.error());
    member = std::move(read).value();
  } else {
    if (value == nullptr) return missing_argument_text(Command::kInfo.name, decl.key);
    auto read = json::read<Member>(*value);
    if (!read.has_value())
      return invalid_argument_text(Command::kInfo.name, decl.key, read.error());
    member = std::move(read).value();
  }
  return Result<void, std::string>::ok();
}

template <class Table, class Command, std::size_t Index = 0>
constexpr std::size_t index_in_table() {
  static_assert(Index < std::tuple_size_v<Table>, "the command is not in the table");
  if constexpr (std::is_same_v<std::tuple_element_t<Index, Table>, Command>) {
    return Index;
  } else {
    return index_in_table<Table, Command, Index + 1>();
  }
}

}  // namespace detail

template <class Command>
Result<typename Command::Args, std::string> read_command_args(const json::Json& args) {
  typename Command::Args out{};
  Result<void, std::string> status = Result<void, std::string>::ok();
  std::apply(
      [&](const auto&... decls) {
        // The first argument that fails is the one reported.
        ((status.has_value() ? (status = detail::read_one_arg<Command>(args, decls, out), 0) : 0),
         ...);
      },
      Command::kArgs);
  if (!status.has_value()) return std::move(status).error();
  return out;
}

template <class Table, class State>
DispatcherFor<Table, State>::DispatcherFor() {
  [this]<std::size_t... I>(std::index_sequence<I...>) {
    (add_entry<std::tuple_element_t<I, Table>, I>(), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Table>>{});
}

template <class Table, class State>
template <class Command>
void DispatcherFor<Table, State>::handle(Body<Command> body) {
  std::get<detail::index_in_table<Table, Command>()>(*bodies_) = std::move(body);
}

template <class Table, class State>
template <class Command>
void DispatcherFor<Table, State>::answer(const Body<Command>& body, State& state,
                                         typename Command::Args args, shell::Responder& responder) {
  using ResultKind = typename Command::Result;
  if (!body) {
    responder.reject(app_error_to_json(
        AppError::other(fill_placeholders(kCommandNotAvailable, {Command::kInfo.name}))));
    return;
  }
  if constexpr (std::is_same_v<ResultKind, NoResult>) {
    body(state, std::move(args));
    responder.resolve(nullptr);
  } else if constexpr (ResultKind::kCanFail) {
    auto result = body(state, std::move(args));
    if (!result.has_value()) {
      responder.reject(app_error_to_json(std::move(result).error()));
      return;
    }
    responder.resolve(wire::to_wire(result.value()));
  } else {
    responder.resolve(wire::to_wire(body(state, std::move(args))));
  }
}

template <class Table, class State>
template <class Command, std::size_t Index>
void DispatcherFor<Table, State>::add_entry() {
  constexpr bool kMustHaveBody = !Command::Result::kCanFail;
  auto bodies = bodies_;
  Entry entry{Command::kInfo.runs, kMustHaveBody,
              [bodies] { return static_cast<bool>(std::get<Index>(*bodies)); },
              [bodies](State& state, shell::CommandCall& call) {
                auto args = read_command_args<Command>(call.args);
                if (!args.has_value()) {
                  call.responder.reject_text(args.error());
                  return;
                }
                answer<Command>(std::get<Index>(*bodies), state, std::move(args).value(),
                                call.responder);
              }};
  entries_.emplace(Command::kInfo.name, std::move(entry));
}

template <class Table, class State>
bool DispatcherFor<Table, State>::dispatch(shell::CommandCall& call) {
  // Exact, case-sensitive matching: no trimming, folding or prefixes.
  const auto found = entries_.find(call.command);
  if (found == entries_.end()) return false;
  if (state_ == nullptr) {
    call.responder.reject_text(fill_placeholders(shell::kStateNotManaged, {"state", call.command}));
    return true;
  }
  const Entry& entry = found->second;
  if (entry.runs == Runs::MainThread) {
    entry.run(*state_, call);
    return true;
  }
  // Nobody waits for the task: it answers through the responder it took.
  auto task = spawn_blocking(
      [run = entry.run, state = state_, call = std::move(call)]() mutable { run(*state, call); });
  (void)task;
  return true;
}

template <class Table, class State>
std::vector<std::string_view> DispatcherFor<Table, State>::missing_infallible_bodies() const {
  std::vector<std::string_view> missing;
  for (const auto& [name, entry] : entries_) {
    if (entry.must_have_body && !entry.has_body()) missing.push_back(name);
  }
  return missing;
}

}  // namespace velmoran::app
