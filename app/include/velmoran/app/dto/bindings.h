// The typed description of the whole front-end interface (commands, events
// and every named type they reach) and its rendering as the front end's
// TypeScript bindings, `commands` and `events`.
//
// The build renders the bindings with the `velmoran_bindings` tool; the
// committed `app/ui/src/bindings.ts` must equal its output (a test checks),
// so a change to a record or command shows up in the front end's type check.
//
// Threading: pure functions; any thread.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velmoran/app/dto/app_error_wire.h"
#include "velmoran/app/dto/command.h"
#include "velmoran/app/dto/events.h"
#include "velmoran/app/dto/type_description.h"

namespace velmoran::app::wire {

struct ArgumentDescription {
  std::string name;  // snake_case
  TypeRef type;
};

struct CommandDescription {
  bool is_async = false;
  std::string name;
  std::string doc;
  std::vector<ArgumentDescription> args;
  std::optional<TypeRef> result;  // none: the command declares no result
};

struct EventDescription {
  std::string name;  // "stream:chunk"
  TypeRef payload;
};

struct BindingsDescription {
  std::vector<CommandDescription> commands;  // in table order
  std::vector<EventDescription> events;      // ordered by name
  TypeCollection types;
};

// The command descriptions of `Table`, in order; registers the types they
// reach in `types`.
template <class Table>
std::vector<CommandDescription> collect_command_types(TypeCollection& types);

// The events of `Payloads` (a tuple of payload records with `EventOf`),
// ordered by event name.
template <class Payloads>
std::vector<EventDescription> collect_event_types(TypeCollection& types);

// The application's description: the command table and the eight events.
BindingsDescription describe_bindings();

// The bindings file: a header line, the `commands` object (one function per
// command, camelCase name, positional parameters), the `events` object (one
// binding per event keyed by its camelCase name) and one exported type per
// named type. `runtime_module` is the import path of the page's bridge
// functions (`invoke`, `makeEvents`).
std::string render_typescript(const BindingsDescription& description,
                              std::string_view runtime_module = "./lib/ipc");

// "list_all_sessions" → "listAllSessions"; "stream:tool_call" →
// "streamToolCall" (splits at '_' and ':').
std::string camel_case_of(std::string_view name);

// --- Implementation -----------------------------------------------------------

namespace detail {

template <class Decl>
ArgumentDescription describe_argument(const Decl& decl, TypeCollection& types) {
  return {snake_case_of(decl.key), type_ref<typename Decl::MemberType>(types)};
}

template <class Command>
CommandDescription describe_command(TypeCollection& types) {
  CommandDescription out;
  out.is_async = Command::kInfo.runs == Runs::Async;
  out.name = std::string(Command::kInfo.name);
  out.doc = std::string(Command::kInfo.doc);
  std::apply(
      [&](const auto&... decls) { (out.args.push_back(describe_argument(decls, types)), ...); },
      Command::kArgs);
  using ResultKind = typename Command::Result;
  if constexpr (std::is_same_v<ResultKind, NoResult>) {
    out.result = std::nullopt;
  } else if constexpr (ResultKind::kCanFail) {
    TypeRef value = type_ref<typename ResultKind::Value>(types);
    TypeRef error = type_ref<AppError>(types);
    out.result = TypeRef{TypeRef::Kind::Result, {}, {std::move(value), std::move(error)}};
  } else {
    out.result = type_ref<typename ResultKind::Value>(types);
  }
  return out;
}

}  // namespace detail

template <class Table>
std::vector<CommandDescription> collect_command_types(TypeCollection& types) {
  return [&]<class... Commands>(std::tuple<Commands...>*) {
    std::vector<CommandDescription> out;
    (out.push_back(detail::describe_command<Commands>(types)), ...);
    return out;
  }(static_cast<Table*>(nullptr));
}

template <class Payloads>
std::vector<EventDescription> collect_event_types(TypeCollection& types) {
  auto events = [&]<class... Ps>(std::tuple<Ps...>*) {
    std::vector<EventDescription> out;
    (out.push_back({std::string(EventOf<Ps>::kName), type_ref<Ps>(types)}), ...);
    return out;
  }(static_cast<Payloads*>(nullptr));
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return events;
}

}  // namespace velmoran::app::wire
