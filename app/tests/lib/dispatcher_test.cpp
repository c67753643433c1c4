/*
 * Tests the generic dispatcher against a small table of four test commands over a TestState that
 * only records names. The Describe specializations let the Greeting record and the Tone
 * enumeration be read from JSON arguments. ready_dispatcher registers bodies for three of the
 * commands, leaving Forget without one, and then publishes a shared state. Each test sends raw
 * JSON text through dispatch_call and compares the reply text byte for byte. Together they cover
 * how arguments are read, the error texts for bad input, names left to the shell, a missing state,
 * and infallible commands that have no body.
 */
#include "velmoran/app/lib/dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dispatch_call.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json.h"

namespace velmoran::app {

// The wire names come from the variants below, so only "calm" and "loud" are read; the case
// "unknown variant" shows that "Loud" is refused.
enum class Tone : std::uint8_t { Calm, Loud };

struct Greeting {
  std::string name;
  std::optional<Tone> tone;
  // The defaulted equality compares both fields, with tone compared as an optional.
  friend bool operator==(const Greeting&, const Greeting&) = default;
};

template <>
struct wire::Describe<Tone> {
  // Each variant pairs an enumerator name with its wire text, so the refusal text can list `calm`
  // or `loud` as the expected values.
  static constexpr auto kType = enumeration<Tone>("Tone", "test", "", Rename::SnakeCase,
                                                  variant("Calm", "calm"), variant("Loud", "loud"));
};

template <>
struct wire::Describe<Greeting> {
  // name is required, and an empty object gives "missing field `name`". tone is an optional, so it
  // may be absent or null.
  static constexpr auto kType = record<Greeting>(
      "Greeting", "test", "", field("name", &Greeting::name), field("tone", &Greeting::tone));
};

namespace {

struct TestState {
  // The Greet and Note bodies push names here, and the Count body answers its size.
  std::vector<std::string> seen;
};

struct Greet {
  // Each command gives its wire name and where its body runs: MainThread here, Async for Forget
  // and OffMainThread for Count.
  static constexpr CommandInfo kInfo{"greet_person", Runs::MainThread, ""};
  struct Args {
    Greeting greeting;
    std::optional<std::uint32_t> times;
    std::vector<std::string> tags;
  };
  // greeting and tags must both be present, and tags may not be null. times may be absent or null,
  // and a body then reads 1 from value_or.
  static constexpr auto kArgs = arguments(arg("greeting", &Args::greeting),
                                          arg("times", &Args::times), arg("tags", &Args::tags));
  using Result = Fallible<std::string>;
};

struct Forget {
  // ready_dispatcher never registers a body for this command, so a call answers the
  // kCommandNotAvailable error object naming "forget_all".
  static constexpr CommandInfo kInfo{"forget_all", Runs::Async, ""};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<Nothing>;
};

struct Count {
  // Infallible with no body here or in the last test, so missing_infallible_bodies lists it.
  static constexpr CommandInfo kInfo{"count_seen", Runs::OffMainThread, ""};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Infallible<std::uint64_t>;
};

// NoResult: the body returns nothing and the reply is {"ok":null}.
struct Note {
  static constexpr CommandInfo kInfo{"note_something", Runs::MainThread, ""};
  struct Args {
    std::string what;
  };
  static constexpr auto kArgs = arguments(arg("what", &Args::what));
  using Result = NoResult;
};

using TestTable = std::tuple<Greet, Forget, Count, Note>;
using TestDispatcher = DispatcherFor<TestTable, TestState>;

// One call through the dispatcher; waits for the answer of a task.
struct Call {
  // taken is false when the dispatcher declined the name, and reply is then empty.
  bool taken = false;
  std::string reply;
};

Call call(TestDispatcher& dispatcher, std::string command, std::string_view args) {
  const auto reply = testing_support::dispatch_call(dispatcher, std::move(command), args);
  return Call{reply.has_value(), reply.value_or("")};
}

TestDispatcher ready_dispatcher(std::shared_ptr<TestState> state) {
  TestDispatcher dispatcher;
  // An empty name returns an AppError, which the dispatcher writes as an err object. Otherwise the
  // text is built, e.g. name Ada, tone loud, times absent and tags ["a"] give "HELLO Ada x1 #1".
  dispatcher.handle<Greet>([](TestState& s, Greet::Args args) -> AppResult<std::string> {
    if (args.greeting.name.empty()) return AppError::invalid("a greeting needs a name");
    s.seen.push_back(args.greeting.name);
    std::string text = args.greeting.tone == Tone::Loud ? "HELLO " : "hello ";
    text += args.greeting.name + " x" + std::to_string(args.times.value_or(1)) + " #" +
            std::to_string(args.tags.size());
    return text;
  });
  dispatcher.handle<Count>([](TestState& s, NoArgs) -> std::uint64_t { return s.seen.size(); });
  dispatcher.handle<Note>([](TestState& s, Note::Args args) { s.seen.push_back(args.what); });
  // The state is published after every handle call, so each registered body can reach it.
  dispatcher.publish_state(std::move(state));
  return dispatcher;
}

TEST(Dispatcher, ReadsArgumentsRunsTheBodyAndWritesItsAnswer) {
  auto state = std::make_shared<TestState>();
  TestDispatcher dispatcher = ready_dispatcher(state);
  struct Case {
    const char* name;
    std::string command;
    const char* args;
    std::string reply;
  };
  // The rows share one state and run in order: Ada, Bo, Cy and Di each push a name and the empty
  // name pushes nothing, so count_seen answers 4 before note_something adds a fifth.
  const Case cases[] = {
      {"value", "greet_person", R"({"greeting": {"name": "Ada", "tone": "loud"}, "tags": ["a"]})",
       R"({"ok":"HELLO Ada x1 #1"})"},
      {"optional given and null", "greet_person",
       R"({"greeting": {"name": "Bo", "tone": null}, "times": 3, "tags": []})",
       R"({"ok":"hello Bo x3 #0"})"},
      {"optional null", "greet_person",
       R"({"greeting": {"name": "Cy"}, "times": null, "tags": []})", R"({"ok":"hello Cy x1 #0"})"},
      {"unknown keys ignored", "greet_person",
       R"({"greeting": {"name": "Di", "extra": 1}, "tags": [], "other": true})",
       R"({"ok":"hello Di x1 #0"})"},
      {"the body's error object", "greet_person", R"({"greeting": {"name": ""}, "tags": []})",
       R"({"err":{"kind":"invalid","message":"a greeting needs a name"}})"},
      {"an infallible value off the main thread", "count_seen", "{}", R"({"ok":4})"},
      {"no result", "note_something", R"({"what": "x"})", R"({"ok":null})"},
      {"not built yet", "forget_all", "{}",
       R"({"err":{"kind":"other","message":")" +
           fill_placeholders(kCommandNotAvailable, {"forget_all"}) + R"("}})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The table rows are all known names, so each one must be taken.
    const Call answered = call(dispatcher, row.command, row.args);
    EXPECT_TRUE(answered.taken);
    EXPECT_EQ(answered.reply, row.reply);
  }
}

TEST(Dispatcher, RefusesBadArgumentsWithPlainTextsBeforeTheBodyRuns) {
  auto state = std::make_shared<TestState>();
  TestDispatcher dispatcher = ready_dispatcher(state);
  struct Case {
    const char* name;
    const char* args;
    std::string key;
    std::string reason;
  };
  // Each row names the key whose reading failed. The expected reply is the plain text of
  // kInvalidArgs filled with that key, the command and the reader's reason.
  const Case cases[] = {
      {"missing required", R"({"tags": []})", "greeting",
       fill_placeholders(shell::kMissingRequiredKey, {"greet_person", "greeting"})},
      {"missing list", R"({"greeting": {"name": "A"}})", "tags",
       fill_placeholders(shell::kMissingRequiredKey, {"greet_person", "tags"})},
      {"wrong type", R"({"greeting": "Ada", "tags": []})", "greeting",
       R"(invalid type: string "Ada", expected struct Greeting)"},
      {"missing field of a record", R"({"greeting": {}, "tags": []})", "greeting",
       "missing field `name`"},
      {"duplicate field of a record", R"({"greeting": {"name": "a", "name": "b"}, "tags": []})",
       "greeting", "duplicate field `name`"},
      {"unknown variant", R"({"greeting": {"name": "a", "tone": "Loud"}, "tags": []})", "greeting",
       "unknown variant `Loud`, expected `calm` or `loud`"},
      {"out of range", R"({"greeting": {"name": "a"}, "times": -1, "tags": []})", "times",
       "invalid value: integer `-1`, expected u32"},
      {"null for a required list", R"({"greeting": {"name": "a"}, "tags": null})", "tags",
       "invalid type: null, expected a sequence"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Call answered = call(dispatcher, "greet_person", row.args);
    EXPECT_EQ(answered.reply, shell::error_reply_text(fill_placeholders(
                                  shell::kInvalidArgs, {row.key, "greet_person", row.reason})));
  }
  // No refused call reached the body, so no name was recorded.
  EXPECT_TRUE(state->seen.empty());
}

TEST(Dispatcher, LeavesUnknownNamesToTheShellAndMatchesExactly) {
  TestDispatcher dispatcher = ready_dispatcher(std::make_shared<TestState>());
  // Names match exactly: a capital letter, a trailing space, a prefix, the empty name and a
  // plugin-style name are all left to the shell.
  for (const char* name : {"Greet_person", "greet_person ", "greet", "", "plugin:x|y"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(dispatcher, name, "{}").taken);
  }
}

TEST(Dispatcher, AnswersStateNotManagedBeforeSetup) {
  // No publish_state has been called, so even a known command answers kStateNotManaged with
  // "state" and the command name.
  TestDispatcher dispatcher;
  const Call answered = call(dispatcher, "count_seen", "{}");
  EXPECT_EQ(answered.reply, shell::error_reply_text(fill_placeholders(shell::kStateNotManaged,
                                                                      {"state", "count_seen"})));
}

TEST(Dispatcher, ListsTheCommandsThatCannotFailAndHaveNoBody) {
  TestDispatcher dispatcher;
  // Only Note gets a body. Greet and Forget are Fallible, so count_seen is the one command listed.
  dispatcher.handle<Note>([](TestState&, Note::Args) {});
  EXPECT_EQ(dispatcher.missing_infallible_bodies(), std::vector<std::string_view>{"count_seen"});
}

}  // namespace
}  // namespace velmoran::app
