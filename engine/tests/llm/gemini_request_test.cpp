/*
 * Pins the JSON that build_gemini_request and its helpers produce by comparing compact
 * serializations with literal strings, which fixes both content and key order. Small factories
 * build messages, tool calls and results, and expect_bodies runs tables of BodyCase rows through
 * build_gemini_request. The tables cover the optional members, how system messages fold into
 * systemInstruction, which block kinds survive in user and model contents, and how tool results
 * are grouped. Separate tables check tool-argument parsing, removal of the top-level "$schema"
 * key, and URL assembly by gemini_stream_url.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/llm/gemini_provider.h"

namespace velmoran::llm {
namespace {

using config::Effort;
using json::Json;

Message message(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content)};
}

Message system(std::string text) {
  return message(Role::System, {TextBlock{std::move(text)}});
}

// Without a signature the call counts as unsigned, which decides whether the placeholder signature
// is added.
ToolUseBlock call(std::string id, std::string name, std::string arguments,
                  std::optional<std::string> signature = std::nullopt) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(arguments), std::move(signature)};
}

// is_error defaults to false; the ToolResults cases show that the flag does not change what is
// sent.
ToolResultBlock result(std::string id, std::string name, std::string content,
                       bool is_error = false) {
  return ToolResultBlock{std::move(id), std::move(name), std::move(content), is_error};
}

// On a parse failure this records a non-fatal failure and returns a default Json, so the remaining
// rows still run.
Json parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(value).value() : Json();
}

// One row: the inputs to build_gemini_request and the exact compact JSON expected from them.
struct BodyCase {
  const char* name;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  std::optional<std::uint32_t> max_tokens;
  Effort effort;
  std::string expected;
};

// SCOPED_TRACE names the row in any mismatch; rows do not stop at the first failure.
void expect_bodies(const std::vector<BodyCase>& cases) {
  for (const BodyCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        json::to_compact(build_gemini_request(row.messages, row.tools, row.max_tokens, row.effort)),
        row.expected);
  }
}

// The content that Message::user_text("Hello") must become.
const std::string kHelloContent = R"({"role":"user","parts":[{"text":"Hello"}]})";

// contents is always present, even when empty. generationConfig appears only for a limit or a
// non-Default effort, with maxOutputTokens before thinkingConfig, and the key order is contents,
// tools, generationConfig, systemInstruction. A limit of 0 is still written, and 4294967295 is
// written as a plain unsigned number.
TEST(GeminiRequestBodyTest, OptionalMembersAndKeyOrder) {
  const ToolDefinition tool =
      make_tool_definition("get_time", "Current time", parsed(R"({"type":"object"})"));
  expect_bodies({
      {"no messages", {}, {}, std::nullopt, Effort::Default, R"({"contents":[]})"},
      {"default effort, no limit",
       {Message::user_text("Hello")},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[)" + kHelloContent + "]}"},
      {"high effort and a limit",
       {Message::user_text("Hello")},
       {},
       8192,
       Effort::High,
       R"({"contents":[)" + kHelloContent +
           R"(],"generationConfig":{"maxOutputTokens":8192,"thinkingConfig":{"thinkingLevel":"high"}}})"},
      {"low effort without a limit",
       {Message::user_text("Hello")},
       {},
       std::nullopt,
       Effort::Low,
       R"({"contents":[)" + kHelloContent +
           R"(],"generationConfig":{"thinkingConfig":{"thinkingLevel":"low"}}})"},
      {"medium effort",
       {},
       {},
       std::nullopt,
       Effort::Medium,
       R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingLevel":"medium"}}})"},
      {"a limit alone, zero included",
       {},
       {},
       0,
       Effort::Default,
       R"({"contents":[],"generationConfig":{"maxOutputTokens":0}})"},
      {"the largest limit",
       {},
       {},
       4294967295U,
       Effort::Default,
       R"({"contents":[],"generationConfig":{"maxOutputTokens":4294967295}})"},
      {"everything, system message first in the list",
       {system("Be brief."), Message::user_text("Hello")},
       {tool},
       100,
       Effort::Medium,
       R"({"contents":[)" + kHelloContent +
           R"(],"tools":[{"functionDeclarations":[{"name":"get_time","description":"Current time","parametersJsonSchema":{"type":"object"}}]}],)"
           R"("generationConfig":{"maxOutputTokens":100,"thinkingConfig":{"thinkingLevel":"medium"}},)"
           R"("systemInstruction":{"role":"user","parts":[{"text":"Be brief."}]}})"},
      {"tools and system without generation config",
       {system("S")},
       {tool},
       std::nullopt,
       Effort::Default,
       R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"get_time","description":"Current time","parametersJsonSchema":{"type":"object"}}]}],)"
       R"("systemInstruction":{"role":"user","parts":[{"text":"S"}]}})"},
  });
}

// Each system message's text blocks are concatenated with no separator, and messages are joined by
// "\n\n" wherever they sit in the list. Messages that give no text, whether empty, image-only or
// blockless, are skipped, and with no text at all systemInstruction is left out: {"A", "", image,
// "B"} gives "A\n\nB".
TEST(GeminiRequestBodyTest, SystemInstruction) {
  expect_bodies({
      {"only system messages",
       {system("A")},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[],"systemInstruction":{"role":"user","parts":[{"text":"A"}]}})"},
      {"texts joined by two line feeds, empty ones dropped, position ignored",
       {system("A"), Message::user_text("Hello"), system(""),
        message(Role::System, {ImageBlock{"AAAA", "image/png"}}), system("B")},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[)" + kHelloContent +
           R"(],"systemInstruction":{"role":"user","parts":[{"text":"A\n\nB"}]}})"},
      {"text blocks of one message concatenated, other blocks ignored",
       {message(Role::System, {TextBlock{"x"}, ThinkingBlock{"t", "s"}, TextBlock{"y"}}),
        system("z")},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[],"systemInstruction":{"role":"user","parts":[{"text":"xy\n\nz"}]}})"},
      {"no system text at all",
       {system(""), message(Role::System, {})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[]})"},
  });
}

TEST(GeminiRequestBodyTest, UserAndModelContents) {
  // Assistant messages keep non-empty text and calls as role "model", while thinking, images and
  // results are dropped; if nothing is left, no content is added. A call's arguments become parsed
  // "args". If no call in a model content is signed, only its first call gets the
  // "skip_thought_signature_validator" placeholder. With a signature present, even an empty one,
  // the unsigned call stays bare, and each model content is judged on its own.
  expect_bodies({
      {"user blocks in order, unsupported ones skipped",
       {message(Role::User, {TextBlock{"Look:"}, ImageBlock{"iVBORw0KGgo=", "image/png"},
                             ThinkingBlock{"t", "s"}, RedactedThinkingBlock{"r"},
                             call("c", "f", "{}"), result("c", "f", "out"), TextBlock{""}})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"user","parts":[{"text":"Look:"},{"inlineData":{"mimeType":"image/png","data":"iVBORw0KGgo="}},{"text":""}]}]})"},
      {"a user message of a tool result alone gets an empty text",
       {message(Role::User, {result("c", "f", "out")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"user","parts":[{"text":""}]}]})"},
      {"consecutive user messages are not merged",
       {Message::user_text("a"), Message::user_text("b")},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"user","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"b"}]}]})"},
      {"assistant of thinking only adds nothing",
       {Message::assistant({ThinkingBlock{"hmm", "sig"}, RedactedThinkingBlock{"r"}})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[]})"},
      {"assistant of an empty text and a call gives the call alone",
       {Message::assistant({TextBlock{""}, call("c1", "f", R"({"a":1})")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"c1","name":"f","args":{"a":1}},"thoughtSignature":"skip_thought_signature_validator"}]}]})"},
      {"assistant text kept, thinking, images and results dropped",
       {Message::assistant({ThinkingBlock{"t", "s"}, TextBlock{"Done."},
                            ImageBlock{"AAAA", "image/png"}, result("c", "f", "x")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"text":"Done."}]}]})"},
      {"two unsigned calls: the first gets the placeholder",
       {Message::assistant({TextBlock{"Checking."}, call("a", "f", "{}"), call("b", "g", "{}")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"text":"Checking."},{"functionCall":{"id":"a","name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"},{"functionCall":{"id":"b","name":"g","args":{}}}]}]})"},
      {"the second call signed: the first stays unsigned",
       {Message::assistant({call("a", "f", "{}"), call("b", "g", "{}", "SIG")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"a","name":"f","args":{}}},{"functionCall":{"id":"b","name":"g","args":{}},"thoughtSignature":"SIG"}]}]})"},
      {"an empty signature counts as signed",
       {Message::assistant({call("a", "f", "{}", "")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"a","name":"f","args":{}},"thoughtSignature":""}]}]})"},
      {"each model content gets its own placeholder",
       {Message::assistant({call("a", "f", "{}")}), Message::assistant({call("b", "f", "{}")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"a","name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},)"
       R"({"role":"model","parts":[{"functionCall":{"id":"b","name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]}]})"},
      {"texts are escaped as JSON strings",
       {Message::user_text("caf\u00e9 \"q\" \\ \n\t\x01 \U0001F600")},
       {},
       std::nullopt,
       Effort::Default,
       "{\"contents\":[{\"role\":\"user\",\"parts\":[{\"text\":\"caf\u00e9 \\\"q\\\" \\\\ "
       "\\n\\t\\u0001 \U0001F600\"}]}]}"},
  });
}

// Results from tool messages become functionResponse parts in a user content, with the text
// wrapped as {"result": text} even when it is JSON, and with is_error ignored. Consecutive tool
// messages, or a tool message after a user message, share one user content, while a later user
// message starts a new one. Non-result blocks are skipped, and a tool message without results adds
// nothing.
TEST(GeminiRequestBodyTest, ToolResults) {
  // A single unsigned call, so in every row it carries the placeholder signature.
  const Message model_call = Message::assistant({call("c1", "read", "{}")});
  expect_bodies({
      {"two tool messages after a model content share one user content; a user message starts "
       "another",
       {model_call, message(Role::Tool, {result("c1", "read", "one")}),
        message(Role::Tool, {result("c2", "list", "two", true)}), Message::user_text("Hello")},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"c1","name":"read","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"id":"c1","name":"read","response":{"result":"one"}}},{"functionResponse":{"id":"c2","name":"list","response":{"result":"two"}}}]},)" +
           kHelloContent + "]}"},
      {"a result joins a preceding user message's content",
       {Message::user_text("Hello"), message(Role::Tool, {result("c1", "read", "one")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"user","parts":[{"text":"Hello"},{"functionResponse":{"id":"c1","name":"read","response":{"result":"one"}}}]}]})"},
      {"a first tool message starts a user content; other blocks skipped",
       {message(Role::Tool, {TextBlock{"skipped"}, result("", "", ""), result("c2", "f", "x")})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"user","parts":[{"functionResponse":{"id":"","name":"","response":{"result":""}}},{"functionResponse":{"id":"c2","name":"f","response":{"result":"x"}}}]}]})"},
      {"a tool message without results adds nothing",
       {model_call, message(Role::Tool, {TextBlock{"x"}})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"c1","name":"read","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]}]})"},
      {"an error result is sent like a success",
       {message(Role::Tool, {result("c", "f", "{\"not\":\"json\"}", true)})},
       {},
       std::nullopt,
       Effort::Default,
       R"({"contents":[{"role":"user","parts":[{"functionResponse":{"id":"c","name":"f","response":{"result":"{\"not\":\"json\"}"}}}]}]})"},
  });
}

// Anything that is not exactly one JSON object becomes {}, including blank input, arrays, strings,
// null and trailing text. Objects keep their key order, and a repeated key keeps its first
// position with the last value: {"a":1,"b":2,"a":3} gives {"a":3,"b":2}.
TEST(GeminiRequestBodyTest, ToolArgumentsFallBackToAnEmptyObject) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* args;
  };
  const Case cases[] = {
      {"empty", "", "{}"},
      {"blank", " \n ", "{}"},
      {"an array", "[1,2]", "{}"},
      {"a string", "\"x\"", "{}"},
      {"null", "null", "{}"},
      {"not JSON", "{path: x}", "{}"},
      {"trailing text", "{} {}", "{}"},
      {"an object keeps its key order", R"( {"b":1,"a":{"y":[true,null],"x":1.5}} )",
       R"({"b":1,"a":{"y":[true,null],"x":1.5}})"},
      {"a repeated key takes its last value", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_compact(parse_tool_arguments(row.arguments)), row.args);
  }
}

// Only a top-level "$schema" is removed, and the last key moves into its slot: [$schema, type,
// properties, required] becomes [required, type, properties]. A nested "$schema" or a "$schema"
// property stays, and non-object values come back unchanged.
TEST(GeminiRequestBodyTest, ToolDeclarationsLoseTheirTopLevelSchemaKey) {
  struct Case {
    const char* name;
    const char* parameters;
    const char* declared;
  };
  const Case cases[] = {
      {"first key: the last key takes its place",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"p":{"$schema":"inner","type":"string"}},"required":["p"]})",
       R"({"required":["p"],"type":"object","properties":{"p":{"$schema":"inner","type":"string"}}})"},
      {"middle key",
       R"({"type":"object","$schema":"s","properties":{},"additionalProperties":false})",
       R"({"type":"object","additionalProperties":false,"properties":{}})"},
      {"last key", R"({"type":"object","$schema":"s"})", R"({"type":"object"})"},
      {"only key", R"({"$schema":"s"})", R"({})"},
      {"no such key", R"({"type":"object","properties":{"$schema":{"type":"string"}}})",
       R"({"type":"object","properties":{"$schema":{"type":"string"}}})"},
      {"not an object", R"([{"$schema":"s"}])", R"([{"$schema":"s"}])"},
      {"null", "null", "null"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_compact(gemini_parameters_schema(parsed(row.parameters))), row.declared);
  }

  // In a request: every tool, in list order.
  const std::vector<ToolDefinition> tools = {
      make_tool_definition("b_tool", "Second \"B\"", parsed(R"({"$schema":"s","type":"object"})")),
      make_tool_definition("a_tool", "", parsed(R"({"type":"object"})")),
  };
  // Every tool goes into one functionDeclarations array in list order, not sorted; an empty
  // description is kept, and quotes are escaped.
  EXPECT_EQ(
      json::to_compact(build_gemini_request({}, tools, std::nullopt, Effort::Default)),
      R"({"contents":[],"tools":[{"functionDeclarations":[)"
      R"({"name":"b_tool","description":"Second \"B\"","parametersJsonSchema":{"type":"object"}},)"
      R"({"name":"a_tool","description":"","parametersJsonSchema":{"type":"object"}}]}]})");
}

// Trailing slashes are trimmed from the base, then "/models/", the model and
// ":streamGenerateContent?alt=sse" are appended with no escaping. A query in the base stays ahead
// of the path, and a base of "" or "///" leaves only the relative path.
TEST(GeminiRequestUrlTest, TrailingSlashesGoAndTheModelIsVerbatim) {
  struct Case {
    const char* api_base;
    const char* model;
    const char* url;
  };
  const Case cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta", "gemini-2.5-pro",
       "https://generativelanguage.googleapis.com/v1beta/models/"
       "gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {"https://generativelanguage.googleapis.com/v1beta/", "gemini-2.5-pro",
       "https://generativelanguage.googleapis.com/v1beta/models/"
       "gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {"https://generativelanguage.googleapis.com/v1beta///", "gemini-2.5-pro",
       "https://generativelanguage.googleapis.com/v1beta/models/"
       "gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {"https://proxy.example/v1beta?x=1", "tuned/my model",
       "https://proxy.example/v1beta?x=1/models/tuned/my model:streamGenerateContent?alt=sse"},
      {"https://proxy.example/{}", "{}",
       "https://proxy.example/{}/models/{}:streamGenerateContent?alt=sse"},
      {"", "m", "/models/m:streamGenerateContent?alt=sse"},
      {"///", "m", "/models/m:streamGenerateContent?alt=sse"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.api_base);
    EXPECT_EQ(gemini_stream_url(row.api_base, row.model), row.url);
  }
}

}  // namespace
}  // namespace velmoran::llm
