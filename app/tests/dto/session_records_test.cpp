/*
 * Checks the session records against their wire form. Fixed values are written and compared as
 * exact compact text, so key order, key spelling and nulls for absent values are all fixed.
 * Reading is checked for the forms that are accepted and for each refusal, whose message is
 * compared with the one the json helpers build. The type description of the meta record and the
 * Decision enumeration is inspected, and the whole SessionRecords tuple goes through the random
 * write and read-back test.
 */
#include "velmoran/app/dto/session_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_test_support.h"
#include "velmoran/app/dto/type_description.h"
#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"

namespace velmoran::app {
namespace {

using testing::refusal;
using testing::written;

// Wire names in declared order; they are passed to unknown_variant so the expected message lists
// the same choices the reader offers.
constexpr std::string_view kDecisionNames[] = {"allow_once", "allow_always", "reject_once",
                                               "reject_always"};
constexpr std::string_view kModeNames[] = {"code", "architect"};

TEST(SessionRecords, EveryKeyIsWrittenInOrderWithAbsentValuesAsNull) {
  // Positional initialisation: the empty braces leave the optional fields absent, which must be
  // written as null, and skills empty, which must be written as [].
  const ConversationMetaDto fresh{"0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b",
                                  {},
                                  "2026-01-02T03:04:05+00:00",
                                  "2026-01-02T03:04:05.123+00:00",
                                  {},
                                  {},
                                  {},
                                  {},
                                  {}};
  // Every field set, so each key carries a value; EffortLevel::High must appear as "high".
  const ConversationMetaDto used{
      "s", "Plan", "t0", "t1", "m", "p", {"git", "docs"}, EffortLevel::High, 1234};
  MessageDto tool_result;
  tool_result.role = "tool";
  // An empty content is present, not absent: it must be written as "" where image_only below
  // writes null.
  tool_result.content = "";
  tool_result.tool_call_id = "c1";
  tool_result.tool_name = "read_file";
  tool_result.is_error = true;
  MessageDto image_only;
  image_only.role = "user";
  image_only.images = {{"iVBO", "image/png"}};
  MessageDto tool_call;
  tool_call.role = "assistant";
  // The second call's input is a default Json, which is written as "input":null.
  tool_call.tool_calls = {{"c1", "read_file", json::Json{{"path", "a"}}}, {"c2", "x", {}}};

  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // Each row compares text, not values, so a change of key order, key case or null handling fails
  // here even when reading back would still succeed.
  const Case cases[] = {
      {"session without a turn or title", written(fresh),
       R"({"id":"0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b","title":null,"createdAt":"2026-01-02T03:04:05+00:00","updatedAt":"2026-01-02T03:04:05.123+00:00","model":null,"provider":null,"skills":[],"effort":null,"contextTokens":null})"},
      {"session with everything", written(used),
       R"({"id":"s","title":"Plan","createdAt":"t0","updatedAt":"t1","model":"m","provider":"p","skills":["git","docs"],"effort":"high","contextTokens":1234})"},
      {"empty tool result", written(tool_result),
       R"({"role":"tool","content":"","thinking":null,"toolCalls":[],"toolCallId":"c1","toolName":"read_file","isError":true,"images":[]})"},
      {"image-only user message", written(image_only),
       R"({"role":"user","content":null,"thinking":null,"toolCalls":[],"toolCallId":null,"toolName":null,"isError":false,"images":[{"data":"iVBO","mimeType":"image/png"}]})"},
      {"tool calls, one with unparsable input", written(tool_call),
       R"({"role":"assistant","content":null,"thinking":null,"toolCalls":[{"id":"c1","name":"read_file","input":{"path":"a"}},{"id":"c2","name":"x","input":null}],"toolCallId":null,"toolName":null,"isError":false,"images":[]})"},
      {"conversation", written(ConversationDto{used, {}}),
       R"({"meta":)" + written(used) + R"(,"messages":[]})"},
      {"new session",
       written(NewSessionDto{"s", {SessionMode::Architect, EffortLevel::Default, {}}}),
       R"({"id":"s","settings":{"mode":"architect","effort":"default","provider":null}})"},
      {"settings with provider",
       written(SessionSettingsDto{SessionMode::Code, EffortLevel::Low, "openai"}),
       R"({"mode":"code","effort":"low","provider":"openai"})"},
      {"medium effort", written(EffortLevel::Medium), R"("medium")"},
      {"allow always", written(Decision::AllowAlways), R"("allow_always")"},
      {"reject always", written(Decision::RejectAlways), R"("reject_always")"},
  };
  // The trace names the row, so a failing comparison says which record it came from.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.json, row.expected);
  }
}

TEST(SessionRecords, ArgumentTypesReadTheirWireForms) {
  // Keys in another order and the unknown key x are both accepted.
  auto image = json::read_text<ImagePayload>(R"({"mimeType":"image/jpeg","data":"/9j/","x":1})");
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  EXPECT_EQ(image.value(), (ImagePayload{"/9j/", "image/jpeg"}));

  auto images = json::read_text<std::vector<ImagePayload>>("[]");
  ASSERT_TRUE(images.has_value());
  EXPECT_TRUE(images.value().empty());

  auto decision = json::read_text<Decision>(R"("reject_once")");
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision.value(), Decision::RejectOnce);

  // An enumeration also reads from a one-key object naming the variant with a null value, besides
  // the plain string form.
  auto mode = json::read_text<SessionMode>(R"({"architect":null})");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode.value(), SessionMode::Architect);

  // A JSON null reads as an absent optional while "default" reads as a present Default, so the two
  // stay different values.
  auto no_effort = json::read_text<std::optional<EffortLevel>>("null");
  ASSERT_TRUE(no_effort.has_value());
  EXPECT_EQ(no_effort.value(), std::nullopt);
  auto default_effort = json::read_text<std::optional<EffortLevel>>(R"("default")");
  ASSERT_TRUE(default_effort.has_value());
  EXPECT_EQ(default_effort.value(), EffortLevel::Default);
}

TEST(SessionRecords, ArgumentsInAnyOtherFormAreRefused) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // Expected messages are built by the same json helpers the reader uses, so each row checks which
  // refusal occurs, not its wording; a snake-case mime_type is ignored as unknown and the field
  // counts as missing.
  const Case cases[] = {
      {"decision allow", refusal<Decision>(R"("allow")"),
       json::unknown_variant("allow", kDecisionNames).message},
      {"decision in Pascal case", refusal<Decision>(R"("Allow_Once")"),
       json::unknown_variant("Allow_Once", kDecisionNames).message},
      {"mode Code", refusal<SessionMode>(R"("Code")"),
       json::unknown_variant("Code", kModeNames).message},
      {"image without mimeType", refusal<ImagePayload>(R"({"data":"AA=="})"),
       json::missing_field("mimeType").message},
      {"image with mime_type instead",
       refusal<ImagePayload>(R"({"data":"AA==","mime_type":"image/png"})"),
       json::missing_field("mimeType").message},
      {"image with data twice", refusal<ImagePayload>(R"({"data":"a","data":"b","mimeType":"m"})"),
       json::duplicate_field("data").message},
      {"image data not text", refusal<ImagePayload>(R"({"data":1,"mimeType":"m"})"),
       json::invalid_type(json::Json(1), "a string").message},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.message, row.expected);
  }
}

TEST(SessionRecords, DescribeNamesModulesAndNullableMarks) {
  wire::TypeCollection types;
  // Asking for the list type registers each named type it reaches in types; the list reference
  // carries its element as the first parameter.
  const wire::TypeRef ref = wire::type_ref<std::vector<ConversationMetaDto>>(types);
  ASSERT_EQ(ref.kind, wire::TypeRef::Kind::List);
  EXPECT_EQ(ref.params.at(0).name, "ConversationMetaDto");
  // The record and the enumeration its `effort` reaches, each once.
  ASSERT_EQ(types.types().size(), 2u);
  // Index 1 holds the record, so the enumeration reached through its effort field sits before it
  // at index 0.
  const wire::NamedType& meta = types.types().at(1);
  EXPECT_EQ(meta.name, "ConversationMetaDto");
  EXPECT_EQ(meta.module, "dto");
  ASSERT_EQ(meta.fields.size(), 9u);
  // Description names keep the declared snake-case names, while the written keys above use camel
  // case.
  EXPECT_EQ(meta.fields[8].name, "context_tokens");
  EXPECT_TRUE(meta.fields[8].nullable);
  // A nullable field's type is a wrapper whose first parameter is the inner type, here u64.
  EXPECT_EQ(meta.fields[8].type.params.at(0).name, "u64");
  EXPECT_FALSE(meta.fields[6].nullable);  // skills: a list, never null
  // No field may be left out of the written object, which is why the written forms above show
  // every key, with null for absent values.
  for (const wire::FieldDescription& field : meta.fields) {
    EXPECT_FALSE(field.optional) << field.name;
    EXPECT_FALSE(field.omit_when_absent) << field.name;
  }

  // Only the registration is wanted; the returned reference is dropped and the new type is read
  // from the back of the collection.
  wire::type_ref<Decision>(types);
  const wire::NamedType& decision = types.types().back();
  EXPECT_EQ(decision.name, "Decision");
  EXPECT_EQ(decision.module, "permission");
  // SnakeCase is what turns the variant AllowAlways into allow_always on the wire.
  EXPECT_EQ(decision.rename, wire::Rename::SnakeCase);
  ASSERT_EQ(decision.variants.size(), 4u);
  EXPECT_EQ(decision.variants[1].name, "AllowAlways");
  EXPECT_EQ(decision.variants[1].wire, "allow_always");
}

TEST(SessionRecords, RandomValuesSurviveWritingAndReadingBack) {
  // The typed null pointer carries SessionRecords as a tuple type so the helper can deduce its
  // element types; the pointer itself is never read.
  testing::expect_random_values_survive(static_cast<SessionRecords*>(nullptr));
}

}  // namespace
}  // namespace velmoran::app
