/*
 * Tests the binding generator against a small command table defined here and against the app's own
 * description. Shade and Swatch get wire::Describe specializations so the generator can name and
 * render them. Three commands cover an async call, an off-main-thread call and a call with no
 * result. test_description collects their types into one BindingsDescription, which the
 * description test and both TypeScript rendering tests read.
 */
#include "velmoran/app/dto/bindings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmoran/app/dto/command_table.h"

namespace velmoran::app {

enum class Shade : std::uint8_t { Light, DarkBlue };

struct Swatch {
  std::string name;
  // The nested optionals render as (number | null)[] | null.
  std::optional<std::vector<std::optional<std::uint32_t>>> codes;
  std::map<std::string, Shade> shades;
  std::optional<std::string> url;
  std::vector<std::string> tags;
  friend bool operator==(const Swatch&, const Swatch&) = default;
};

template <>
struct wire::Describe<Shade> {
  static constexpr auto kType =
      enumeration<Shade>("Shade", "test", "how dark", Rename::SnakeCase, variant("Light", "light"),
                         variant("DarkBlue", "dark_blue", "*/ not closed"));
};

template <>
struct wire::Describe<Swatch> {
  // url uses kOmitWhenAbsent and renders as url?: string | null. tags uses kDefaulted and renders
  // as tags?: string[]. The other three fields render as required.
  static constexpr auto kType = record<Swatch>(
      "Swatch", "test", "", field("name", &Swatch::name), field("codes", &Swatch::codes),
      field("shades", &Swatch::shades), field("url", &Swatch::url, "", kOmitWhenAbsent),
      field("tags", &Swatch::tags, "", kDefaulted));
};

namespace {

// The expected text shows that an optional argument before a required one becomes string | null |
// undefined. Optional arguments after the last required one get a "?" instead.
struct PaintWall {
  static constexpr CommandInfo kInfo{"paint_wall", Runs::Async, "paints it"};
  struct Args {
    std::optional<std::string> wall_id;
    Swatch swatch;
    std::optional<Shade> shade;
    std::optional<bool> dry_run;
  };
  static constexpr auto kArgs =
      arguments(arg("wallId", &Args::wall_id), arg("swatch", &Args::swatch),
                arg("shade", &Args::shade), arg("dryRun", &Args::dry_run));
  using Result = Fallible<std::vector<Swatch>>;
};

struct ClearWalls {
  static constexpr CommandInfo kInfo{"clear_walls", Runs::OffMainThread, ""};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<Nothing>;
};

struct LookAround {
  static constexpr CommandInfo kInfo{"look_around", Runs::MainThread, ""};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = NoResult;
};

using TestTable = std::tuple<PaintWall, ClearWalls, LookAround>;

// Collects the command descriptions and fills out.types with every type they reach along the way.
wire::BindingsDescription test_description() {
  wire::BindingsDescription out;
  out.commands = wire::collect_command_types<TestTable>(out.types);
  return out;
}

// Underscores and colons both start a new capital letter. snake_case_of goes the other way,
// putting an underscore before each capital.
TEST(Bindings, NamesAreCamelCasedAtUnderscoresAndColons) {
  EXPECT_EQ(wire::camel_case_of("list_all_sessions"), "listAllSessions");
  EXPECT_EQ(wire::camel_case_of("stream:tool_call"), "streamToolCall");
  EXPECT_EQ(wire::camel_case_of("embedded:ready"), "embeddedReady");
  EXPECT_EQ(wire::detail::snake_case_of("defaultProviderFrom"), "default_provider_from");
}

TEST(Bindings, DescribeCommandsWithTheirFlagsArgumentsAndResults) {
  const wire::BindingsDescription description = test_description();
  ASSERT_EQ(description.commands.size(), 3u);
  const wire::CommandDescription& paint = description.commands[0];
  EXPECT_TRUE(paint.is_async);
  ASSERT_EQ(paint.args.size(), 4u);
  // Arguments are described by member name, wall_id, while the rendered parameter uses the key
  // wallId.
  EXPECT_EQ(paint.args[0].name, "wall_id");
  EXPECT_EQ(paint.args[0].type.kind, wire::TypeRef::Kind::Nullable);
  ASSERT_TRUE(paint.result.has_value());
  EXPECT_EQ(paint.result->kind, wire::TypeRef::Kind::Result);
  // The second parameter of a Fallible result is its error type, AppError.
  EXPECT_EQ(paint.result->params.at(1).name, "AppError");
  // Off the main thread is not asynchronous in the description.
  EXPECT_FALSE(description.commands[1].is_async);
  // NoResult gives no result type, yet the rendering test expects the function to return
  // Promise<null>.
  EXPECT_FALSE(description.commands[2].result.has_value());
}

TEST(Bindings, RenderCommandsAsFunctionsWithPositionalParameters) {
  const std::string text = wire::render_typescript(test_description());
  // Each piece is searched for anywhere in the output, so only the content of each piece is
  // checked, not the order of the pieces.
  const char* const expected[] = {
      "import { invoke, makeEvents } from './lib/ipc'",
      "  /** paints it */\n"
      "  paintWall(wallId: string | null | undefined, swatch: Swatch, shade?: Shade | null, "
      "dryRun?: boolean | null): Promise<Swatch[]> {\n"
      "    return invoke<Swatch[]>('paint_wall', { wallId, swatch, shade, dryRun })\n"
      "  },",
      "  clearWalls(): Promise<null> {\n    return invoke<null>('clear_walls', {})\n  },",
      "  lookAround(): Promise<null> {",
  };
  for (const char* piece : expected) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
  }
}

TEST(Bindings, RenderRecordsEnumerationsAndTheTaggedError) {
  const std::string text = wire::render_typescript(test_description());
  // The last two pieces are not declared in this file. They come from the tagged AppError, which
  // the Fallible results bring into the description.
  const char* const expected[] = {
      "export type Swatch = {\n"
      "  name: string\n"
      "  codes: (number | null)[] | null\n"
      "  shades: { [key in string]: Shade }\n"
      "  url?: string | null\n"
      "  tags?: string[]\n"
      "}\n",
      "/** how dark */\nexport type Shade =\n  | 'light'\n  /** *\\/ not closed */\n  | "
      "'dark_blue'\n",
      "  | {\n    kind: 'session_locked'\n    message: string\n    pid: number\n    host: string\n "
      " }\n",
      "    retryAfterSecs: number | null\n    providerMessage: string\n",
  };
  for (const char* piece : expected) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
  }
}

// Uses the application's full description rather than the test table. The event list must match
// these eight names exactly and in sorted order.
TEST(Bindings, TheApplicationDescriptionHasTheEventsInNameOrder) {
  const wire::BindingsDescription description = wire::describe_bindings();
  std::vector<std::string> names;
  for (const auto& event : description.events)
    names.push_back(event.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"embedded:ready", "permission:request", "project:stopped",
                                      "sessions:changed", "stream:chunk", "stream:done",
                                      "stream:tool_call", "stream:tool_update"}));
  EXPECT_TRUE(description.types.contains("AppError"));
}

}  // namespace
}  // namespace velmoran::app
