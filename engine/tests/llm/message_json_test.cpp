/*
 * Tests converting chat messages, content blocks, roles and token usage to and from JSON. The
 * shared write table is checked twice: for the exact compact text `message_to_json` writes, and
 * for reading that text back with `message_from_json` to an equal message. The read tests cover
 * both the object form with named keys and the positional array form. They also check that each
 * malformed input fails with a `Json` error whose message is compared word for word. The
 * value-level readers (`message_from_value`, `content_blocks_from_value`, `role_from_value`,
 * `usage_from_value`) are fed trees from `parse_keeping_duplicates`, which keeps repeated keys so
 * they can be reported.
 */
#include "velmoran/llm/message_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::llm {
namespace {

// The reader's message of a failed read, or a marker saying why there is none,
// so one comparison checks both the error's kind and its exact text.
template <class T>
std::string json_error_of(const Result<T>& result) {
  // A successful read and an error of another kind each give a distinct marker string. Tests that
  // expect error text then fail with a readable difference instead of reaching into an absent JSON
  // error.
  if (result.has_value()) return "<read succeeded>";
  if (result.error().kind() != EngineError::Kind::Json) {
    return "<not a JSON error: " + result.error().to_string() + ">";
  }
  return result.error().json()->message;
}

// Wraps one block as a message with the tool role, the form tool results take in these tests.
Message tool_message(ContentBlock block) {
  return Message{Role::Tool, {std::move(block)}};
}

// One table serves both the exact-text test and the round-trip test, so every written form is also
// proven to read back.
struct WriteCase {
  const char* name;
  Message message;
  std::string json;
};

std::vector<WriteCase> write_cases() {
  // The rows fix the writer's rules. Keys follow a set order. An absent signature and a false
  // `is_error` are left out, while a present signature is written even when empty. Tool-use
  // arguments are written as a JSON string and never checked as JSON. Blocks keep their order.
  return {
      {"empty content", Message{Role::User, {}}, R"({"role":"user","content":[]})"},
      {"user text", Message::user_text("hello"),
       R"({"role":"user","content":[{"type":"text","text":"hello"}]})"},
      {"system role", Message{Role::System, {TextBlock{"be brief"}}},
       R"({"role":"system","content":[{"type":"text","text":"be brief"}]})"},
      {"thinking without signature", Message::assistant({ThinkingBlock{"hmm", std::nullopt}}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm"}]})"},
      {"thinking with signature", Message::assistant({ThinkingBlock{"hmm", "sig"}}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"}]})"},
      {"thinking with empty signature", Message::assistant({ThinkingBlock{"", ""}}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"","signature":""}]})"},
      {"redacted thinking", Message::assistant({RedactedThinkingBlock{"opaque"}}),
       R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"opaque"}]})"},
      {"image writes data before mime_type",
       Message{Role::User, {ImageBlock{"iVBORw0=", "image/png"}}},
       R"({"role":"user","content":[{"type":"image","data":"iVBORw0=","mime_type":"image/png"}]})"},
      {"tool use keeps arguments as a string",
       Message::assistant(
           {ToolUseBlock{"call_1", "read_file", R"({"path":"a.txt"})", std::nullopt}}),
       R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"read_file",)"
       R"("arguments":"{\"path\":\"a.txt\"}"}]})"},
      {"tool use with signature",
       Message::assistant({ToolUseBlock{"c", "list_dir", "not json", "sig"}}),
       R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"list_dir",)"
       R"("arguments":"not json","signature":"sig"}]})"},
      {"tool result without error flag",
       tool_message(ToolResultBlock{"c", "read_file", "contents", false}),
       R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c",)"
       R"("tool_name":"read_file","content":"contents"}]})"},
      {"failed tool result writes is_error last",
       tool_message(ToolResultBlock{"c", "read_file", "no such file", true}),
       R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c",)"
       R"("tool_name":"read_file","content":"no such file","is_error":true}]})"},
      {"blocks keep their order",
       Message::assistant({ThinkingBlock{"plan", std::nullopt}, TextBlock{"ok"},
                           ToolUseBlock{"c", "search", "{}", std::nullopt}}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan"},)"
       R"({"type":"text","text":"ok"},{"type":"tool_use","id":"c","name":"search",)"
       R"("arguments":"{}"}]})"},
      {"escapes and non-ASCII text", Message::user_text("say \"hi\"\n\ttab \\ \x01 caf\xC3\xA9"),
       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
       "\"say \\\"hi\\\"\\n\\ttab \\\\ \\u0001 caf\xC3\xA9\"}]}"},
  };
}

TEST(MessageJsonTest, WritesExactCompactLines) {
  for (const auto& row : write_cases()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message_to_json(row.message), row.json);
  }
}

TEST(MessageJsonTest, WrittenLinesReadBackUnchanged) {
  for (const auto& row : write_cases()) {
    SCOPED_TRACE(row.name);
    // Reads back the writer's own output, so any change to key names or order must be matched in
    // the reader.
    auto read = message_from_json(message_to_json(row.message));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, row.message);
  }
}

TEST(MessageJsonTest, ReadsEveryAcceptedForm) {
  struct Case {
    const char* name;
    std::string json;
    Message message;
  };
  // The reader accepts keys in any order and skips unknown keys on both messages and blocks. It
  // also takes a role written as an object with one key holding null. In the array form, a block
  // is its tag followed by its fields in the writer's key order. The optional last field
  // (signature or `is_error`) may be left off.
  const Case cases[] = {
      {"type as the last key", R"({"role":"user","content":[{"text":"hi","type":"text"}]})",
       Message::user_text("hi")},
      {"content before role", R"({"content":[{"type":"text","text":"hi"}],"role":"user"})",
       Message::user_text("hi")},
      {"extra message key ignored",
       R"({"id":"m1","role":"user","content":[{"type":"text","text":"hi"}],"ts":5})",
       Message::user_text("hi")},
      {"unknown block keys ignored",
       R"({"role":"user","content":[{"type":"text","text":"hi","cache":{"a":1}}]})",
       Message::user_text("hi")},
      {"message as a two-element array", R"(["user",[{"type":"text","text":"hi"}]])",
       Message::user_text("hi")},
      {"role as an object holding null", R"({"role":{"assistant":null},"content":[]})",
       Message{Role::Assistant, {}}},
      {"tool role", R"({"role":"tool","content":[]})", Message{Role::Tool, {}}},
      {"null signature reads as absent",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":null}]})",
       Message::assistant({ThinkingBlock{"t", std::nullopt}})},
      {"tool use with null signature",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n",)"
       R"("arguments":"{}","signature":null}]})",
       Message::assistant({ToolUseBlock{"c", "n", "{}", std::nullopt}})},
      {"absent is_error reads as false",
       R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c",)"
       R"("tool_name":"n","content":"out"}]})",
       tool_message(ToolResultBlock{"c", "n", "out", false})},
      {"explicit is_error false",
       R"({"role":"tool","content":[{"is_error":false,"type":"tool_result","tool_call_id":"c",)"
       R"("tool_name":"n","content":"out"}]})",
       tool_message(ToolResultBlock{"c", "n", "out", false})},
      {"array blocks with every field",
       R"({"role":"assistant","content":[["text","a"],["thinking","t","s"],)"
       R"(["redacted_thinking","r"],["image","d","image/gif"],["tool_use","c","n","{}","s2"]]})",
       Message::assistant({TextBlock{"a"}, ThinkingBlock{"t", "s"}, RedactedThinkingBlock{"r"},
                           ImageBlock{"d", "image/gif"}, ToolUseBlock{"c", "n", "{}", "s2"}})},
      {"array blocks without their optional last field",
       R"({"role":"assistant","content":[["thinking","t"],["tool_use","c","n","{}"]]})",
       Message::assistant(
           {ThinkingBlock{"t", std::nullopt}, ToolUseBlock{"c", "n", "{}", std::nullopt}})},
      {"array tool results",
       R"({"role":"tool","content":[["tool_result","c","n","out"],)"
       R"(["tool_result","d","m","bad",true]]})",
       Message{Role::Tool,
               {ToolResultBlock{"c", "n", "out", false}, ToolResultBlock{"d", "m", "bad", true}}}},
      {"white space between tokens",
       " {\n  \"role\" : \"user\",\n  \"content\" : [ { \"type\" : \"text\", \"text\" : \"hi\" } "
       "]\n} ",
       Message::user_text("hi")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = message_from_json(row.json);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, row.message);
  }
}

TEST(MessageJsonTest, RefusesMalformedMessagesWithTheReadersText) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // Array blocks count their length without the tag. For example, `["tool_use","c","n"]` has 2
  // fields against the 4 required, hence "invalid length 2". The bare `["text"]` has length 0, and
  // a fully empty array has no tag, so it reports a missing `type`.
  const Case cases[] = {
      {"capitalised tag", R"({"role":"user","content":[{"type":"Text","text":"x"}]})",
       "unknown variant `Text`, expected one of `text`, `thinking`, `redacted_thinking`, "
       "`image`, `tool_use`, `tool_result`"},
      {"block without type", R"({"role":"user","content":[{"text":"x"}]})", "missing field `type`"},
      {"type given twice",
       R"({"role":"user","content":[{"type":"text","type":"text","text":"x"}]})",
       "duplicate field `type`"},
      {"block field given twice",
       R"({"role":"user","content":[{"type":"text","text":"x","text":"y"}]})",
       "duplicate field `text`"},
      {"type that is not a string", R"({"role":"user","content":[{"type":1}]})",
       "invalid type: integer `1`, expected variant identifier"},
      {"block that is neither object nor array", R"({"role":"user","content":[5]})",
       "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {"arguments as an object",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n",)"
       R"("arguments":{"path":"a"}}]})",
       "invalid type: map, expected a string"},
      {"missing required block field", R"({"role":"user","content":[{"type":"image","data":"d"}]})",
       "missing field `mime_type`"},
      {"missing tool result content",
       R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c","tool_name":"n"}]})",
       "missing field `content`"},
      {"is_error that is not a boolean",
       R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c",)"
       R"("tool_name":"n","content":"o","is_error":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {"signature that is not a string",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":7}]})",
       "invalid type: integer `7`, expected a string"},
      {"missing role", R"({"content":[]})", "missing field `role`"},
      {"missing content", R"({"role":"user"})", "missing field `content`"},
      {"role given twice", R"({"role":"user","role":"tool","content":[]})",
       "duplicate field `role`"},
      {"capitalised role", R"({"role":"User","content":[]})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {"role object with a value", R"({"role":{"user":1},"content":[]})",
       "invalid type: integer `1`, expected unit"},
      {"role object with two keys", R"({"role":{"user":null,"tool":null},"content":[]})",
       "invalid value: map, expected map with a single key"},
      {"role as a number", R"({"role":1,"content":[]})",
       "invalid type: integer `1`, expected string or map"},
      {"content that is not an array", R"({"role":"user","content":"hi"})",
       "invalid type: string \"hi\", expected a sequence"},
      {"message array too short", R"(["user"])",
       "invalid length 1, expected struct Message with 2 elements"},
      {"message array too long", R"(["user",[],1])",
       "invalid length 3, expected struct Message with 2 elements"},
      {"message that is a string", R"("hi")",
       "invalid type: string \"hi\", expected struct Message"},
      {"array text block without its text", R"(["user",[["text"]]])",
       "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {"array text block with an extra element", R"(["user",[["text","a","b"]]])",
       "invalid length 2, expected struct variant ContentBlock::Text with 1 element"},
      {"array thinking block too long", R"(["user",[["thinking","t","s","x"]]])",
       "invalid length 3, expected struct variant ContentBlock::Thinking with 2 elements"},
      {"array redacted thinking block empty", R"(["user",[["redacted_thinking"]]])",
       "invalid length 0, expected struct variant ContentBlock::RedactedThinking with 1 element"},
      {"array image block without mime type", R"(["user",[["image","d"]]])",
       "invalid length 1, expected struct variant ContentBlock::Image with 2 elements"},
      {"array tool use without arguments", R"(["user",[["tool_use","c","n"]]])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 4 elements"},
      {"array tool result too long", R"(["tool",[["tool_result","c","n","o",true,1]]])",
       "invalid length 5, expected struct variant ContentBlock::ToolResult with 4 elements"},
      {"empty array block", R"(["user",[[]]])", "missing field `type`"},
      {"broken text", R"({"role":)", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_error_of(message_from_json(row.json)), row.error);
  }
}

TEST(MessageJsonTest, ReadsParsedValuesAndBlockLists) {
  // Parsing keeps duplicate keys so the readers can refuse them instead of silently keeping one
  // value.
  auto value = json::parse_keeping_duplicates(
      R"({"role":"assistant","content":[{"type":"text","text":"a"},["text","b"]]})");
  ASSERT_TRUE(value.has_value());
  auto message = message_from_value(*value);
  ASSERT_TRUE(message.has_value()) << message.error().to_string();
  EXPECT_EQ(*message, Message::assistant({TextBlock{"a"}, TextBlock{"b"}}));

  // `content_blocks_from_value` takes the content array alone, not the whole message.
  auto blocks = content_blocks_from_value((*value)["content"]);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().to_string();
  EXPECT_EQ(*blocks, (std::vector<ContentBlock>{TextBlock{"a"}, TextBlock{"b"}}));

  // Anything but an array is refused as a block list, even an empty object.
  EXPECT_EQ(json_error_of(content_blocks_from_value(json::Json::object())),
            "invalid type: map, expected a sequence");
}

TEST(MessageJsonTest, ReadsRolesByExactName) {
  // Each of the four role names reads only in its exact lower-case spelling.
  const std::pair<const char*, Role> names[] = {{"system", Role::System},
                                                {"user", Role::User},
                                                {"assistant", Role::Assistant},
                                                {"tool", Role::Tool}};
  for (const auto& [name, role] : names) {
    SCOPED_TRACE(name);
    auto read = role_from_value(json::Json(name));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, role);
  }
  // Names are matched with case taken into account, so the capitalised form is refused with the
  // list of accepted names.
  EXPECT_EQ(json_error_of(role_from_value(json::Json("ASSISTANT"))),
            "unknown variant `ASSISTANT`, expected one of `system`, `user`, `assistant`, `tool`");
}

TEST(MessageJsonTest, WritesUsageWithAllFourCountsInOrder) {
  // All four counts are written even when zero, in a set order.
  EXPECT_EQ(json::to_compact(usage_to_value(Usage{10, 2, 0, 0})),
            R"({"input_tokens":10,"output_tokens":2,"cache_creation_tokens":0,)"
            R"("cache_read_tokens":0})");
  // The 64-bit maximum must be written as an exact integer, not rounded through floating point.
  const Usage largest{std::numeric_limits<std::uint64_t>::max(), 1, 2, 3};
  EXPECT_EQ(json::to_compact(usage_to_value(largest)),
            R"({"input_tokens":18446744073709551615,"output_tokens":1,)"
            R"("cache_creation_tokens":2,"cache_read_tokens":3})");
}

TEST(MessageJsonTest, ReadsUsage) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<Usage> usage;
  };
  // JSON null means usage is absent. The two cache counts default to 0 when missing. Keys may come
  // in any order, and unknown keys such as `total` are skipped.
  const Case cases[] = {
      {"null is absent", "null", std::nullopt},
      {"cache counts default to 0", R"({"input_tokens":10,"output_tokens":2})", Usage{10, 2, 0, 0}},
      {"all four in another order, extra key ignored",
       R"({"cache_read_tokens":4,"total":9,"output_tokens":2,"cache_creation_tokens":3,)"
       R"("input_tokens":1})",
       Usage{1, 2, 3, 4}},
      {"largest count", R"({"input_tokens":18446744073709551615,"output_tokens":0})",
       Usage{std::numeric_limits<std::uint64_t>::max(), 0, 0, 0}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto value = json::parse_keeping_duplicates(row.json);
    ASSERT_TRUE(value.has_value());
    auto read = usage_from_value(*value);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, row.usage);
  }
}

TEST(MessageJsonTest, RefusesMalformedUsage) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // A number one past the 64-bit maximum is parsed as floating point, so its error names a float.
  // A null cache count is refused even though a missing one defaults to 0. Here absent and null
  // are not the same, unlike a block signature, where null reads as absent.
  const Case cases[] = {
      {"negative count", R"({"input_tokens":-1,"output_tokens":2})",
       "invalid value: integer `-1`, expected u64"},
      {"count beyond 64 bits", R"({"input_tokens":18446744073709551616,"output_tokens":2})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"fractional count", R"({"input_tokens":1.5,"output_tokens":2})",
       "invalid type: floating point `1.5`, expected u64"},
      {"count as text", R"({"input_tokens":"1","output_tokens":2})",
       "invalid type: string \"1\", expected u64"},
      {"null cache count", R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":null})",
       "invalid type: null, expected u64"},
      {"missing output tokens", R"({"input_tokens":1})", "missing field `output_tokens`"},
      {"count given twice", R"({"input_tokens":1,"input_tokens":2,"output_tokens":2})",
       "duplicate field `input_tokens`"},
      {"not an object", "true", "invalid type: boolean `true`, expected struct Usage"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto value = json::parse_keeping_duplicates(row.json);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json_error_of(usage_from_value(*value)), row.error);
  }
}

}  // namespace
}  // namespace velmoran::llm
