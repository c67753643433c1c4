/*
 * These tests check how stored conversations become the data transfer objects the page reads, and
 * how session settings are read from an agent's answer. session_meta_to_dto formats times, ids and
 * token counts. conversation_to_dto splits each message into one record per block that carries
 * content. session_settings_from_options takes mode, effort and provider from the answer. Each
 * table-driven test marks its rows with SCOPED_TRACE, so a failure names the row.
 */
#include "velmoran/app/connection/session_conversions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmoran::app {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Builds metadata with a fixed uppercase id and equal creation and update times. The tests vary
// only the time and the fields they set afterwards.
store::ConversationMeta meta_at(Timestamp created) {
  store::ConversationMeta meta;
  meta.id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  meta.created_at = created;
  meta.updated_at = created;
  return meta;
}

TEST(SessionMetaToDtoTest, TimesIdsAndTokensAreWrittenAsThePageReadsThem) {
  const Timestamp base = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 8h + 5min + 9s;
  struct Row {
    std::chrono::nanoseconds fraction;
    std::string text;
  };
  // Fractional seconds are written in the shortest of zero, three, six or nine digits that holds
  // the value. For example, 500ms gives ".500" and 1ns gives ".000000001". The offset is always
  // "+00:00".
  const std::vector<Row> rows = {
      {0ns, "2025-03-01T08:05:09+00:00"},
      {500ms, "2025-03-01T08:05:09.500+00:00"},
      {1us, "2025-03-01T08:05:09.000001+00:00"},
      {1ns, "2025-03-01T08:05:09.000000001+00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(session_meta_to_dto(meta_at(base + row.fraction)).created_at, row.text);
  }
  store::ConversationMeta meta = meta_at(base);
  // The four usage counts are summed into context_tokens: 1000 + 200 + 30 + 4000 = 5230.
  meta.context_usage = llm::Usage{1000, 200, 30, 4000};
  meta.effort = config::Effort::High;
  meta.title = "";
  const ConversationMetaDto dto = session_meta_to_dto(meta);
  // The parsed id is written back in lowercase.
  EXPECT_EQ(dto.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(dto.context_tokens, 5230u);
  EXPECT_EQ(dto.effort, EffortLevel::High);
  EXPECT_EQ(dto.title, "");
  // Metadata with no usage gives no token count, rather than zero.
  EXPECT_EQ(session_meta_to_dto(meta_at(base)).context_tokens, std::nullopt);
}

// Seven records in all. The user turn gives one record, with its two texts joined and its image.
// Each assistant block that has content gives one record. The tool message gives one record, for
// c1, and the trailing empty user turn still gives one. The system message, the second tool result
// and the empty assistant blocks add none.
TEST(ConversationToDtoTest, EachMessageExpandsToTheRecordsOfItsBlocks) {
  store::Conversation conversation;
  conversation.meta = meta_at(Timestamp{});
  conversation.messages = {
      llm::Message{llm::Role::System, {llm::TextBlock{"sys"}}},
      llm::Message{
          llm::Role::User,
          {llm::TextBlock{"a"}, llm::TextBlock{"b"}, llm::ImageBlock{"QQ==", "image/png"}}},
      llm::Message{llm::Role::Assistant,
                   {llm::ThinkingBlock{"t", std::nullopt}, llm::TextBlock{"x"},
                    llm::ToolUseBlock{"c1", "read_file", R"({"path":"p"})", std::nullopt},
                    llm::ToolUseBlock{"c2", "bad", "{not json", std::nullopt}}},
      llm::Message{llm::Role::Tool,
                   {llm::ToolResultBlock{"c1", "read_file", "out", false},
                    llm::ToolResultBlock{"c2", "bad", "second", true}}},
      llm::Message{llm::Role::Assistant,
                   {llm::TextBlock{""}, llm::ThinkingBlock{"", std::nullopt}}},
      llm::Message{llm::Role::User, {}},
  };
  const ConversationDto dto = conversation_to_dto(std::move(conversation));
  ASSERT_EQ(dto.messages.size(), 7u);
  EXPECT_EQ(dto.messages[0].role, "user");
  EXPECT_EQ(dto.messages[0].content, "ab");
  EXPECT_EQ(dto.messages[0].images, (std::vector<ImagePayload>{{"QQ==", "image/png"}}));
  EXPECT_EQ(dto.messages[1].thinking, "t");
  EXPECT_EQ(dto.messages[2].content, "x");
  EXPECT_EQ(dto.messages[3].tool_calls,
            (std::vector<ToolCallInfoDto>{{"c1", "read_file", Json{{"path", "p"}}}}));
  // Tool arguments that are not valid JSON ("{not json") give a call with no arguments rather than
  // failing the whole conversion.
  EXPECT_EQ(dto.messages[4].tool_calls,
            (std::vector<ToolCallInfoDto>{{"c2", "bad", std::nullopt}}));
  EXPECT_EQ(dto.messages[5].role, "tool");
  EXPECT_EQ(dto.messages[5].tool_call_id, "c1");
  EXPECT_EQ(dto.messages[5].content, "out");
  EXPECT_FALSE(dto.messages[5].is_error);
  EXPECT_EQ(dto.messages[6].role, "user");
  EXPECT_EQ(dto.messages[6].content, std::nullopt);
  EXPECT_TRUE(dto.messages[6].images.empty());
}

// Builds a config option whose id is "model", with the given current value and list of choices.
Json model_option(Json current, Json choices) {
  return {{"id", "model"}, {"currentValue", current}, {"options", choices}};
}

// A row expecting {} is compared with a default-constructed settings value. So a mode id, effort
// or model that isn't recognized changes nothing.
TEST(SessionSettingsFromOptionsTest, ModeEffortAndProviderComeFromTheFirstMatchingOption) {
  const Json choice_a = {{"value", "m1"}, {"name", "m1"}, {"_meta", {{"provider", "alpha"}}}};
  const Json choice_b = {{"value", "m1"}, {"name", "m1"}, {"_meta", {{"provider", "beta"}}}};
  const Json bare = {{"value", "m2"}, {"name", "m2"}};
  const Json later = {{"value", "m2"}, {"_meta", {{"provider", "gamma"}}}};
  struct Row {
    const char* name;
    Json answer;
    SessionSettingsDto expected;
  };
  // For "a matching choice without provider decides", the first choice whose value equals "m2" has
  // no provider. The search stops there, so the later "gamma" choice is never used.
  const std::vector<Row> rows = {
      {"nothing", Json::object(), {SessionMode::Code, EffortLevel::Default, std::nullopt}},
      {"architect",
       {{"modes", {{"currentModeId", "architect"}}}},
       {SessionMode::Architect, EffortLevel::Default, std::nullopt}},
      {"other mode id", {{"modes", {{"currentModeId", ""}}}}, {}},
      {"effort high, only the first option counts",
       {{"configOptions",
         {{{"id", "effort"}, {"currentValue", "high"}},
          {{"id", "effort"}, {"currentValue", "low"}}}}},
       {SessionMode::Code, EffortLevel::High, std::nullopt}},
      {"effort wrong case",
       {{"configOptions", {{{"id", "effort"}, {"currentValue", "High"}}}}},
       {}},
      {"effort a number", {{"configOptions", {{{"id", "effort"}, {"currentValue", 2}}}}}, {}},
      {"provider of the first matching choice",
       {{"configOptions", {model_option("m1", {choice_a, choice_b})}}},
       {SessionMode::Code, EffortLevel::Default, "alpha"}},
      {"a matching choice without provider decides",
       {{"configOptions", {model_option("m2", {bare, later})}}},
       {}},
      {"no choice matches", {{"configOptions", {model_option("zz", {choice_a})}}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(session_settings_from_options(row.answer), row.expected);
  }
}

}  // namespace
}  // namespace velmoran::app
