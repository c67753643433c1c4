// How one command of the front end's interface is declared: its name, whether
// its body runs on the blocking pool, its arguments and its result. The same
// declaration drives the dispatcher (which reads the arguments and writes the
// result) and the generator of the front end's typed bindings.
//
//   struct ListAllSessions {
//     static constexpr CommandInfo kInfo{"list_all_sessions", Runs::Async,
//                                        "the sessions of the connection"};
//     struct Args {
//       std::optional<std::string> connection_id;
//     };
//     static constexpr auto kArgs = arguments(arg("connectionId", &Args::connection_id));
//     using Result = Fallible<std::vector<ConversationMetaDto>>;
//   };
//
// Arguments arrive as one JSON object keyed by the camelCase names, in the
// order the declaration lists them (which is also the order of the
// generated function's parameters). An optional argument may be missing or
// null; every other one is required.
//
// Results: `Fallible<T>` — the body answers `AppResult<T>` and a failure
// reaches the page as the error object; `Infallible<T>` — the body answers T
// and cannot fail; `NoResult` — the body answers nothing and the call
// resolves with null. `Nothing` is the value of a command that succeeds
// without data; it is written as null.
//
// Threading: constants only.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "velmoran/app/dto/wire.h"
#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

// Where the dispatcher runs a command's body.
enum class Runs : std::uint8_t {
  MainThread,    // synchronous: at once, on the main loop
  Async,         // asynchronous: a task on the blocking pool
  OffMainThread  // a synchronous body that still runs on the pool (polled often)
};

struct CommandInfo {
  std::string_view name;  // snake_case, as the page calls it
  Runs runs;
  std::string_view doc;
};

// The value of a command that succeeds with no data: written as null.
struct Nothing {
  friend bool operator==(Nothing, Nothing) = default;
};

template <class T>
struct Fallible {
  using Value = T;
  using Return = AppResult<T>;
  static constexpr bool kCanFail = true;
};

template <class T>
struct Infallible {
  using Value = T;
  using Return = T;
  static constexpr bool kCanFail = false;
};

struct NoResult {
  using Return = void;
  static constexpr bool kCanFail = false;
};

template <class Args, class Member>
struct ArgDecl {
  using ArgsType = Args;
  using MemberType = Member;
  std::string_view key;  // the camelCase key in the call's object
  Member Args::*member;
};

template <class Args, class Member>
constexpr ArgDecl<Args, Member> arg(std::string_view key, Member Args::*member) {
  return {key, member};
}

template <class... Decls>
constexpr std::tuple<Decls...> arguments(Decls... decls) {
  return std::tuple<Decls...>(decls...);
}

// Commands without arguments.
struct NoArgs {};

}  // namespace velmoran::app

namespace velmoran::app::wire {

template <>
struct Writer<Nothing> {
  static json::Json write(const Nothing&) { return json::Json(nullptr); }
};

}  // namespace velmoran::app::wire

#include "velmoran/app/dto/type_description.h"

namespace velmoran::app::wire {

template <>
struct DescribeByHand<Nothing> {
  static TypeRef ref(TypeCollection&) { return {TypeRef::Kind::Unit, {}, {}}; }
};

}  // namespace velmoran::app::wire
