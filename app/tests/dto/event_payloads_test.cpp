/*
 * Checks the event payloads sent to the frontend. Each one is written through wire::to_wire and
 * compared as compact text, one payload is read back, and the type description of one is
 * inspected. Then every type in the EventPayloads tuple is round-tripped with random values, 200
 * rounds per type. The file defines its own written helper and round-trip template.
 */
#include <gtest/gtest.h>

#include <string>

#include "random_values.h"
#include "velmoran/app/dto/events.h"
#include "velmoran/app/dto/type_description.h"
#include "velmoran/base/json.h"

namespace velmoran::app {
namespace {

// Converts a payload to its wire JSON and writes it with no whitespace, the same form as the
// expected strings.
template <class Payload>
std::string written(const Payload& payload) {
  return json::to_compact(wire::to_wire(payload));
}

TEST(EventPayloads, EveryKeyIsWrittenInOrderWithAbsentValuesAsNull) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // Absent tool input, done notice, permission subagent and project id are written as null, not
  // left out; output and input can hold any JSON value, here objects.
  const Case cases[] = {
      {"chunk", written(ChunkPayload{"local:p", "s1", "Hi", true}),
       R"({"connectionId":"local:p","sessionId":"s1","text":"Hi","isThinking":true})"},
      {"tool call without input", written(ToolCallPayload{"c", "s", "t1", "read_file", {}}),
       R"({"connectionId":"c","sessionId":"s","toolCallId":"t1","name":"read_file","input":null})"},
      {"tool update with output",
       written(ToolUpdatePayload{"c", "s", "t1", "completed", json::Json{{"ok", true}}}),
       R"({"connectionId":"c","sessionId":"s","toolCallId":"t1","status":"completed","output":{"ok":true}})"},
      {"normal end", written(DonePayload{"c", "s", {}, false}),
       R"({"connectionId":"c","sessionId":"s","notice":null,"notified":false})"},
      {"permission from the main agent",
       written(PermissionRequestPayload{
           "c", "s", "t", "run_shell", {}, json::Json{{"cmd", "ls"}}, false}),
       R"({"connectionId":"c","sessionId":"s","toolCallId":"t","toolName":"run_shell","subagent":null,"input":{"cmd":"ls"},"notified":false})"},
      {"sessions changed", written(SessionsChangedPayload{"p"}), R"({"profileId":"p"})"},
      {"default connection ready", written(EmbeddedReadyPayload{"p", {}, "local:p"}),
       R"({"profileId":"p","projectId":null,"connectionId":"local:p"})"},
      {"project stopped", written(ProjectStoppedPayload{"local:p/q"}),
       R"({"connectionId":"local:p/q"})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.json, row.expected);
  }
}

TEST(EventPayloads, ReadBackFromTheirWrittenForm) {
  // The subagent is set and the input is an array, so the read-back covers a present optional text
  // and a non-object JSON value.
  const PermissionRequestPayload sent{"c",  "s", "t", "run_shell", "helper", json::Json{1, 2},
                                      false};
  auto read = json::read_text<PermissionRequestPayload>(written(sent));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read.value(), sent);
}

TEST(EventPayloads, DescribeTheirFieldsInSnakeCaseWithNullableMarks) {
  wire::TypeCollection types;
  // EmbeddedReadyPayload reaches no other named type, so exactly one entry is collected. Field
  // names are described in snake_case even though the written keys are camelCase, and only
  // project_id is nullable among the two checked.
  const wire::TypeRef ref = wire::type_ref<EmbeddedReadyPayload>(types);
  EXPECT_EQ(ref.name, "EmbeddedReadyPayload");
  ASSERT_EQ(types.types().size(), 1u);
  const wire::NamedType& named = types.types().front();
  EXPECT_EQ(named.module, "profile");
  ASSERT_EQ(named.fields.size(), 3u);
  EXPECT_EQ(named.fields[1].name, "project_id");
  EXPECT_TRUE(named.fields[1].nullable);
  EXPECT_FALSE(named.fields[0].nullable);
}

template <class... Payloads>
void expect_random_values_survive(std::tuple<Payloads...>*) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 200; ++round) {
    (
        [&] {
          const auto sent = wire::testing::random_value<Payloads>(rng);
          auto read = json::read_text<Payloads>(written(sent));
          ASSERT_TRUE(read.has_value()) << read.error().to_string();
          EXPECT_EQ(read.value(), sent) << written(sent);
        }(),
        ...);
  }
}

TEST(EventPayloads, RandomValuesSurviveWritingAndReadingBack) {
  expect_random_values_survive(static_cast<EventPayloads*>(nullptr));
}

}  // namespace
}  // namespace velmoran::app
