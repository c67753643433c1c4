/*
 * Tests the app's JSON records and enumerations in four ways. Writing must emit every key in
 * declared order, with absent values as null. Reading must refuse missing, repeated and mistyped
 * fields and unknown variant names. Type descriptions must carry module, rename rule, doc and
 * nullability. Random values must survive a write followed by a read. Every value is written
 * through written, so expected strings are compared as exact compact text, including key order.
 */
#include "velmoran/app/dto/app_records.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "random_values.h"
#include "velmoran/app/dto/type_description.h"
#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"

namespace velmoran::app {
namespace {

// Converts a value to its wire form and prints it compactly. Both the table test and the
// round-trip test compare this exact text.
template <class T>
std::string written(const T& value) {
  return json::to_compact(wire::to_wire(value));
}

// The preview limit: a file of this size is still read, one byte more is not.
constexpr std::uint64_t kPreviewLimit = 10485760;

// The cases are written when the array is built and then only compared, each under its own trace
// name so a mismatch shows which row failed.
TEST(AppRecords, EveryKeyIsWrittenInOrderWithAbsentValuesAsNull) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // An empty {} for an optional member is written as null rather than left out. For example, the
  // file from before 1970 has modifiedMs null. The second case shows that
  // NotificationSettingsDto{false, true} means turnFinished false and approvalNeeded true.
  const Case cases[] = {
      {"notifications before any save", written(NotificationSettingsDto{}),
       R"({"turnFinished":true,"approvalNeeded":true})"},
      {"notifications after a save", written(NotificationSettingsDto{false, true}),
       R"({"turnFinished":false,"approvalNeeded":true})"},
      {"no active profile", written(OnboardingStateDto{}), R"({"completed":false,"step":null})"},
      {"onboarding midway", written(OnboardingStateDto{false, "system-prompt"}),
       R"({"completed":false,"step":"system-prompt"})"},
      {"folder", written(ArtifactEntryDto{"src/lib", "lib", true, 4096, 1700000000123}),
       R"({"path":"src/lib","name":"lib","isDir":true,"size":4096,"modifiedMs":1700000000123})"},
      {"file from before 1970", written(ArtifactEntryDto{"old.txt", "old.txt", false, 3, {}}),
       R"({"path":"old.txt","name":"old.txt","isDir":false,"size":3,"modifiedMs":null})"},
      {"empty file without extension",
       written(ArtifactContentDto{PreviewKind::Text, "", {}, {}, 0}),
       R"({"kind":"text","text":"","base64":null,"mimeType":null,"size":0})"},
      {"image", written(ArtifactContentDto{PreviewKind::Image, {}, "iVBORw0KGgo=", "image/png", 8}),
       R"({"kind":"image","text":null,"base64":"iVBORw0KGgo=","mimeType":"image/png","size":8})"},
      {"binary of an unknown extension",
       written(ArtifactContentDto{PreviewKind::Binary, {}, {}, {}, 17}),
       R"({"kind":"binary","text":null,"base64":null,"mimeType":null,"size":17})"},
      {"one byte over the limit",
       written(
           ArtifactContentDto{PreviewKind::TooLarge, {}, {}, "application/pdf", kPreviewLimit + 1}),
       R"({"kind":"too_large","text":null,"base64":null,"mimeType":"application/pdf","size":10485761})"},
      {"feedback kind", written(FeedbackKind::Idea), R"("idea")"},
      {"view", written(View::AgentSettings), R"("agent_settings")"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.json, row.expected);
  }
}

// The keys arrive in the opposite order from how they are written, and the extra "sound" key is
// skipped without error.
TEST(AppRecords, NotificationSettingsReadBothFlagsIgnoringUnknownKeys) {
  auto read = json::read_text<NotificationSettingsDto>(
      R"({"approvalNeeded":true,"turnFinished":false,"sound":"ding"})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read.value(), (NotificationSettingsDto{false, true}));
}

// Each expected message is built by the same json helper the reader uses, so these rows check
// which error is raised and not its wording.
TEST(AppRecords, NotificationSettingsRefuseMissingRepeatedAndMistypedFlags) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;
  };
  // snake_case keys are not accepted as aliases, so that row fails as a missing turnFinished.
  // turnFinished is reported first because it is the first field declared.
  const Case cases[] = {
      {"without turnFinished", R"({"approvalNeeded":true})",
       json::missing_field("turnFinished").message},
      {"without approvalNeeded", R"({"turnFinished":true})",
       json::missing_field("approvalNeeded").message},
      {"snake_case keys", R"({"turn_finished":true,"approval_needed":true})",
       json::missing_field("turnFinished").message},
      {"flag given twice", R"({"turnFinished":true,"approvalNeeded":true,"approvalNeeded":false})",
       json::duplicate_field("approvalNeeded").message},
      {"flag as text", R"({"turnFinished":"1","approvalNeeded":true})",
       json::invalid_type(json::Json("1"), "a boolean").message},
      {"flag as number", R"({"turnFinished":true,"approvalNeeded":0})",
       json::invalid_type(json::Json(0), "a boolean").message},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = json::read_text<NotificationSettingsDto>(row.text);
    ASSERT_FALSE(read.has_value());
    // Confirms the error is a JSON error before its message is dereferenced below.
    ASSERT_NE(read.error().json(), nullptr) << read.error().to_string();
    EXPECT_EQ(read.error().json()->message, row.error);
  }
}

// Variant names are matched exactly and case-sensitively. A FeedbackKind is also read from an
// object whose only key is the variant name, as in {"bug":null}.
TEST(AppRecords, FeedbackKindAndViewReadOnlyTheirExactWireNames) {
  // These lists give the names, in order, that unknown_variant quotes as the accepted choices.
  constexpr std::array<std::string_view, 3> kFeedbackNames{"bug", "idea", "other"};
  constexpr std::array<std::string_view, 3> kViewNames{"settings", "agent_settings", "files"};
  EXPECT_EQ(json::read_text<FeedbackKind>(R"("other")").value(), FeedbackKind::Other);
  EXPECT_EQ(json::read_text<FeedbackKind>(R"({"bug":null})").value(), FeedbackKind::Bug);
  EXPECT_EQ(json::read_text<View>(R"("agent_settings")").value(), View::AgentSettings);
  EXPECT_EQ(json::read_text<View>(R"("files")").value(), View::Files);

  struct Case {
    const char* text;
    std::string error;
  };
  const Case feedback[] = {
      {R"("Bug")", json::unknown_variant("Bug", kFeedbackNames).message},
      {R"("IDEA")", json::unknown_variant("IDEA", kFeedbackNames).message},
      {R"("praise")", json::unknown_variant("praise", kFeedbackNames).message},
  };
  for (const Case& row : feedback) {
    SCOPED_TRACE(row.text);
    auto read = json::read_text<FeedbackKind>(row.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().json()->message, row.error);
  }
  const Case views[] = {
      {R"("Files")", json::unknown_variant("Files", kViewNames).message},
      {R"("agentSettings")", json::unknown_variant("agentSettings", kViewNames).message},
      {R"("AgentSettings")", json::unknown_variant("AgentSettings", kViewNames).message},
  };
  for (const Case& row : views) {
    SCOPED_TRACE(row.text);
    auto read = json::read_text<View>(row.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().json()->message, row.error);
  }
  // Pins the wording once, so the message checks above are tied to a known text.
  EXPECT_EQ(json::unknown_variant("Bug", kFeedbackNames).message,
            "unknown variant `Bug`, expected one of `bug`, `idea`, `other`");
}

// type_ref registers the named type and everything it refers to in the collection and returns a
// reference to it. The referred-to type is stored first.
TEST(AppRecords, DescribeNamesModulesRenameRulesAndNullableFields) {
  wire::TypeCollection types;
  const wire::TypeRef ref = wire::type_ref<ArtifactContentDto>(types);
  EXPECT_EQ(ref.name, "ArtifactContentDto");
  // The preview kind is reached through the record's first field.
  ASSERT_EQ(types.types().size(), 2u);
  const wire::NamedType& kind = types.types()[0];
  EXPECT_EQ(kind.name, "PreviewKind");
  EXPECT_EQ(kind.module, "commands::artifacts");
  EXPECT_EQ(kind.rename, wire::Rename::SnakeCase);
  EXPECT_EQ(kind.doc, "How the Files view previews a file.");
  ASSERT_EQ(kind.variants.size(), 4u);
  EXPECT_EQ(kind.variants[3].wire, "too_large");
  const wire::NamedType& content = types.types()[1];
  ASSERT_EQ(content.fields.size(), 5u);
  // Fields are described by member name, mime_type, while the written JSON in the first test uses
  // mimeType.
  EXPECT_EQ(content.fields[3].name, "mime_type");
  for (const wire::FieldDescription& field : content.fields) {
    SCOPED_TRACE(field.name);
    // No field may be left out of the JSON, and only the three optional members of the record may
    // be null.
    EXPECT_FALSE(field.optional);
    EXPECT_EQ(field.nullable,
              field.name == "text" || field.name == "base64" || field.name == "mime_type");
  }

  // Registering two more types appends them after the existing two, so they land at indexes 2 and
  // 3.
  wire::type_ref<FeedbackKind>(types);
  wire::type_ref<View>(types);
  ASSERT_EQ(types.types().size(), 4u);
  EXPECT_EQ(types.types()[2].module, "analytics::feedback");
  EXPECT_EQ(types.types()[2].rename, wire::Rename::LowerCase);
  EXPECT_EQ(types.types()[3].module, "analytics::commands");
  EXPECT_EQ(types.types()[3].rename, wire::Rename::SnakeCase);
}

// The tuple pointer only carries the list of types. The comma fold runs the lambda once per type
// in each of the 200 rounds.
template <class... Values>
void expect_random_values_survive(std::tuple<Values...>*) {
  std::mt19937_64 rng(20261108);
  for (int round = 0; round < 200; ++round) {
    (
        [&] {
          const auto sent = wire::testing::random_value<Values>(rng);
          auto read = json::read_text<Values>(written(sent));
          // ASSERT inside the lambda returns only from that lambda, so the remaining types in the
          // fold still run for that round.
          ASSERT_TRUE(read.has_value()) << read.error().to_string();
          EXPECT_EQ(read.value(), sent) << written(sent);
        }(),
        ...);
  }
}

TEST(AppRecords, RandomValuesSurviveWritingAndReadingBack) {
  // A null pointer of the tuple type is enough for deduction, since nothing is read through it.
  expect_random_values_survive(static_cast<AppRecords*>(nullptr));
}

}  // namespace
}  // namespace velmoran::app
