// A remote server's REST reads against loopback HTTP servers: the strict
// decoding of every answer, the request each read sends, its failures, and
// what the real `velmoran serve` answers.
#include "velmoran/app/connection/remote_rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"
#include "velmoran/app/connection/session_conversions.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/time.h"
#include "velmoran/client/engine_client.h"
#include "velmoran/store/conversation.h"

namespace velmoran::app {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackServer;
using testing::ScriptedResponse;
using testing::TempDir;

// Sent as a bearer token where a RemoteRest has one; the tests check that it reaches only its own
// server and never appears in an error text.
constexpr std::string_view kToken = "s3cret-token";
// The session id used throughout; path_of and run both place it in the conversation path.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Marker in the case tables for the invalid-response text of the row's own path; it is swapped for
// the full text just before comparing.
constexpr std::string_view kInvalid = "<invalid response>";

// create is expected to succeed even for an unparsable base URL; that error only appears when a
// read runs, as NoServerAndNoURLFailWithTheirTexts shows.
std::unique_ptr<RemoteRest> make_rest(const std::string& base,
                                      std::optional<std::string> token = std::nullopt,
                                      RestLimits limits = {}) {
  auto rest = RemoteRest::create(base, std::move(token), limits);
  EXPECT_TRUE(rest.has_value()) << rest.error().to_string();
  return std::move(rest).value();
}

// The full message of a read whose body fails to decode: the path, wrapped around a decode text
// that names the full URL requested, for example server.url("/api/skills").
std::string invalid_response(std::string_view path, const std::string& url) {
  return fill_placeholders(kRestInvalidResponse,
                           {path, fill_placeholders(kRestDecodeFailed, {url})});
}

// Separators go only between parts, so an empty list joins to "" and one part comes back
// unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// --- What the reads yield, written as one line each --------------------------

std::string render(const std::string& text) {
  return text;
}
// The effort's id text, such as "high".
std::string render(EffortLevel level) {
  return std::string(effort_id(level));
}
// Absent errors show as "-", and the tool count is printed in full, so the largest 64-bit value
// can be compared as text.
std::string render(const McpStatusDto& status) {
  return join({status.name, status.transport, status.connected ? "up" : "down",
               std::to_string(status.tool_count), status.error.value_or("-")},
              "|");
}
std::string render(const ToolSummaryDto& tool) {
  return tool.name + "|" + tool.description;
}
// Providers are listed in the order list_models returns them; the name-order case lists b before a
// in the body and expects a first.
std::string render(const ModelsDto& models) {
  std::vector<std::string> providers;
  for (const auto& provider : models.providers) {
    providers.push_back(provider.name + "=" + provider.default_model + "[" +
                        join(provider.models, ",") + "]");
  }
  return models.default_provider + ":" + join(providers, ";");
}
// Absent optionals print as "-" and skills as a comma list. kMetaLine ends in "||-|-": empty
// skills between the bars, then no effort and no token count.
std::string render(const ConversationMetaDto& meta) {
  return join({meta.id, meta.created_at, meta.updated_at, meta.model.value_or("-"),
               meta.provider.value_or("-"), meta.title.value_or("-"), join(meta.skills, ","),
               meta.effort ? render(*meta.effort) : "-",
               meta.context_tokens ? std::to_string(*meta.context_tokens) : "-"},
              "|");
}
// Role and content, then thinking after "~", each tool call name after "#", the tool name after
// "@", and "!" for an error; an assistant message holding only thinking prints as "assistant:~t".
std::string render(const MessageDto& message) {
  std::string line = message.role + ":" + message.content.value_or("");
  if (message.thinking) line += "~" + *message.thinking;
  for (const auto& call : message.tool_calls)
    line += "#" + call.name;
  if (message.tool_name) line += "@" + *message.tool_name;
  if (message.is_error) line += "!";
  return line;
}
std::string render(const ConversationDto& conversation) {
  std::vector<std::string> messages;
  for (const auto& message : conversation.messages)
    messages.push_back(render(message));
  return conversation.meta.id + " / " + join(messages, " | ");
}
// Elements are joined with " ; ", so an empty list renders as "", which is what rows expecting
// nothing compare against.
template <class T>
std::string render(const std::vector<T>& list) {
  std::vector<std::string> lines;
  for (const auto& element : list)
    lines.push_back(render(element));
  return join(lines, " ; ");
}

// Success and failure both become one string, so a row can expect either. Only InvalidArgument
// errors get the "invalid: " prefix, which tells an unknown provider name apart from a bad answer.
template <class T>
std::string outcome(const Result<T>& result) {
  if (result.has_value()) return render(result.value());
  const std::string kind =
      result.error().kind() == EngineError::Kind::InvalidArgument ? "invalid: " : "";
  return kind + result.error().message();
}

enum class Read { WorkDir, Effort, Skills, Mcp, Tools, Models, Sessions, Conversation };

// WorkDir and Effort both read /api/config, so a row's body for either is a config document.
std::string path_of(Read read) {
  switch (read) {
    case Read::WorkDir:
    case Read::Effort:
      return "/api/config";
    case Read::Skills:
      return "/api/skills";
    case Read::Mcp:
      return "/api/mcp-servers";
    case Read::Tools:
      return "/api/tools";
    case Read::Models:
      return "/api/models";
    case Read::Sessions:
      return "/api/sessions";
    case Read::Conversation:
      // The only path with a parameter, the fixed session id.
      return "/api/sessions/" + std::string(kId);
  }
  return "";
}

// Runs one read; `argument` is the provider of `Effort`.
std::string run(RemoteRest& rest, Read read, const std::string& argument = "") {
  switch (read) {
    case Read::WorkDir:
      return outcome(rest.work_dir());
    case Read::Effort:
      return outcome(rest.provider_effort(argument));
    case Read::Skills:
      return outcome(rest.list_skills());
    case Read::Mcp:
      return outcome(rest.list_mcp_statuses());
    case Read::Tools:
      return outcome(rest.list_tools());
    case Read::Models:
      return outcome(rest.list_models());
    case Read::Sessions:
      return outcome(rest.list_sessions());
    case Read::Conversation:
      return outcome(rest.get_conversation(std::string(kId)));
  }
  return "";
}

// --- Decoding ----------------------------------------------------------------

const std::string kMeta =
    R"({"id":")" + std::string(kId) +
    R"(","created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T09:00:00Z"})";
// The times come back in +00:00 form although kMeta sends Z; the fields after them are the absent
// model, provider and title, empty skills, and no effort or token count.
const std::string kMetaLine =
    std::string(kId) + "|2024-05-01T08:00:00+00:00|2024-05-01T09:00:00+00:00|-|-|-||-|-";

// A metadata record with `extra` members after the three required ones.
std::string meta_with(const std::string& extra) {
  // Cuts kMeta's closing brace and appends the extra members, so the three required ones come
  // first; meta_with(R"("effort":"extreme")") ends in ..."updated_at":"...","effort":"extreme"}.
  return kMeta.substr(0, kMeta.size() - 1) + "," + extra + "}";
}
// The text goes into the messages array as given; conversation_of("") has an empty message list,
// and the trailing-text row appends "{}" after it.
std::string conversation_of(const std::string& messages) {
  return R"({"meta":)" + kMeta + R"(,"messages":[)" + messages + "]}";
}

TEST(RemoteRestDecodeTest, EveryAnswerIsReadStrictly) {
  struct Case {
    const char* name;
    Read read;
    std::string body;
    std::string expected;  // kInvalid: the invalid-response text of the read's path
    std::string argument = "";
  };
  // A config body that stops where provider p's value begins; each Effort row completes it, for
  // example sp + "{}}}" closes an empty entry, the providers object and the document.
  const std::string sp = R"({"work_dir":"/a","providers":{"p":)";
  // The rows fix the decoding rules: unknown keys are skipped, records may also come as arrays by
  // position, null is refused where a value is needed, duplicate keys and non-space text after the
  // value are refused, enum and provider names match case exactly, and counts must be whole,
  // non-negative, without exponent and within 64 bits, so 18446744073709551615 passes and one more
  // fails.
  const std::vector<Case> cases = {
      // The agent's settings.
      {"unknown keys skipped", Read::WorkDir, R"({"x":[1],"work_dir":"/srv/a"})", "/srv/a"},
      {"array form without providers", Read::WorkDir, R"(["/srv/a"])", "/srv/a"},
      {"white space after the value", Read::WorkDir, "{\"work_dir\":\"/a\"} \n\t ", "/a"},
      {"text after the value", Read::WorkDir, R"({"work_dir":"/a"} x)", std::string(kInvalid)},
      {"work folder missing", Read::WorkDir, R"({"providers":{}})", std::string(kInvalid)},
      {"work folder given twice", Read::WorkDir, R"({"work_dir":"/a","work_dir":"/b"})",
       std::string(kInvalid)},
      {"null providers", Read::WorkDir, R"({"work_dir":"/a","providers":null})",
       std::string(kInvalid)},
      {"a byte-order mark", Read::WorkDir, "\xEF\xBB\xBF{\"work_dir\":\"/a\"}",
       std::string(kInvalid)},
      {"no providers at all", Read::Effort, R"({"work_dir":"/a"})", "invalid: unknown provider 'p'",
       "p"},
      {"empty provider entry", Read::Effort, sp + "{}}}", "default", "p"},
      {"effort by name", Read::Effort, sp + R"({"effort":"high"}}})", "high", "p"},
      {"effort as a unit object", Read::Effort, sp + R"({"effort":{"low":null}}}})", "low", "p"},
      {"provider as an array", Read::Effort, sp + R"(["medium"]}})", "medium", "p"},
      {"null effort", Read::Effort, sp + R"({"effort":null}}})", std::string(kInvalid), "p"},
      {"effort in another case", Read::Effort, sp + R"({"effort":"High"}}})", std::string(kInvalid),
       "p"},
      {"provider in another case", Read::Effort, sp + "{}}}", "invalid: unknown provider 'P'", "P"},
      {"provider with a blank", Read::Effort, sp + "{}}}", "invalid: unknown provider ' p'", " p"},
      // Skills.
      {"no skills", Read::Skills, "[]", ""},
      {"skills in the server's order", Read::Skills, R"(["b","a"])", "b ; a"},
      {"skills wrapped in an object", Read::Skills, R"({"skills":[]})", std::string(kInvalid)},
      {"a skill that is no string", Read::Skills, R"(["a",1])", std::string(kInvalid)},
      // MCP servers.
      {"no MCP servers", Read::Mcp, "[]", ""},
      {"statuses", Read::Mcp,
       R"([{"name":"fs","transport":"stdio","connected":true,"tool_count":3,"error":null},
           {"name":"w","transport":"http","connected":false,"tool_count":0,"error":"down"},
           {"name":"x","transport":"unknown","connected":false,"tool_count":18446744073709551615}])",
       "fs|stdio|up|3|- ; w|http|down|0|down ; x|unknown|down|18446744073709551615|-"},
      {"status as an array", Read::Mcp, R"([["fs","stdio",true,3,null]])", "fs|stdio|up|3|-"},
      {"array without its error", Read::Mcp, R"([["fs","stdio",true,3]])", std::string(kInvalid)},
      {"negative tool count", Read::Mcp,
       R"([{"name":"fs","transport":"stdio","connected":true,"tool_count":-1}])",
       std::string(kInvalid)},
      {"fractional tool count", Read::Mcp,
       R"([{"name":"fs","transport":"stdio","connected":true,"tool_count":2.5}])",
       std::string(kInvalid)},
      {"tool count with an exponent", Read::Mcp,
       R"([{"name":"fs","transport":"stdio","connected":true,"tool_count":1e2}])",
       std::string(kInvalid)},
      {"tool count past 64 bits", Read::Mcp,
       R"([{"name":"fs","transport":"stdio","connected":true,"tool_count":18446744073709551616}])",
       std::string(kInvalid)},
      // Tools.
      {"no tools", Read::Tools, "[]", ""},
      {"tools", Read::Tools,
       R"([{"type":"function","function":{"name":"read","description":"Reads","parameters":{}}},
           {"function":{"name":"write","description":""}}])",
       "read|Reads ; write|"},
      {"a tool without description", Read::Tools,
       R"([{"function":{"name":"read","description":"Reads"}},{"function":{"name":"w"}}])",
       std::string(kInvalid)},
      {"a null description", Read::Tools, R"([{"function":{"name":"w","description":null}}])",
       std::string(kInvalid)},
      {"tools wrapped in an object", Read::Tools, R"({"tools":[]})", std::string(kInvalid)},
      // Models.
      {"models in name order", Read::Models,
       R"({"default_provider":"a","providers":{"b":{"default_model":"m2","models":["m2","m3"]},
          "a":{"default_model":"m1","models":[]}}})",
       "a:a=m1[];b=m2[m2,m3]"},
      {"models without providers", Read::Models, R"({"default_provider":"a"})",
       std::string(kInvalid)},
      {"provider without models", Read::Models,
       R"({"default_provider":"a","providers":{"a":{"default_model":"m1"}}})",
       std::string(kInvalid)},
      // Sessions.
      {"no sessions", Read::Sessions, "[]", ""},
      {"sessions wrapped in an object", Read::Sessions, R"({"sessions":[]})",
       std::string(kInvalid)},
      {"the three required fields", Read::Sessions, "[" + kMeta + "]", kMetaLine},
      {"every field", Read::Sessions,
       "[" + meta_with(R"("model":"m","provider":"p","title":"T","skills":["s1","s2"],"cwd":"/w",
             "context_usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":4,"x":0},
             "mode":"architect","effort":{"high":null},"unknown":{"deep":[1]})") +
           "]",
       std::string(kId) +
           "|2024-05-01T08:00:00+00:00|2024-05-01T09:00:00+00:00|m|p|T|s1,s2|high|7"},
      {"braced upper-case id and an offset time", Read::Sessions,
       R"([{"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","created_at":"2024-05-01 10:00:00+02:00",
            "updated_at":"2024-05-01t09:00:00utc","effort":null}])",
       kMetaLine},
      {"URN and simple ids", Read::Sessions,
       R"([{"id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","created_at":"2024-05-01T08:00:00Z",
            "updated_at":"2024-05-01T09:00:00Z"},
           {"id":"67e5504410b1426f9247bb680e5fe0c8","created_at":"2024-05-01T08:00:00Z",
            "updated_at":"2024-05-01T09:00:00Z"}])",
       kMetaLine + " ; " + kMetaLine},
      {"an id that is no UUID", Read::Sessions,
       R"([{"id":"session-1","created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T09:00:00Z"}])",
       std::string(kInvalid)},
      {"a time that is no time", Read::Sessions,
       R"([{"id":")" + std::string(kId) +
           R"(","created_at":"yesterday","updated_at":"2024-05-01T09:00:00Z"}])",
       std::string(kInvalid)},
      {"an unknown effort", Read::Sessions, "[" + meta_with(R"("effort":"extreme")") + "]",
       std::string(kInvalid)},
      {"a mode in another case", Read::Sessions, "[" + meta_with(R"("mode":"Code")") + "]",
       std::string(kInvalid)},
      {"null skills", Read::Sessions, "[" + meta_with(R"("skills":null)") + "]",
       std::string(kInvalid)},
      {"a negative usage count", Read::Sessions,
       "[" + meta_with(R"("context_usage":{"input_tokens":-1,"output_tokens":2})") + "]",
       std::string(kInvalid)},
      {"the id given twice", Read::Sessions,
       "[" + meta_with(R"("id":")" + std::string(kId) + "\"") + "]", std::string(kInvalid)},
      {"an array through the title", Read::Sessions,
       R"([[")" + std::string(kId) +
           R"(","2024-05-01T08:00:00Z","2024-05-01T09:00:00Z",null,null,null]])",
       kMetaLine},
      {"an array short of the title", Read::Sessions,
       R"([[")" + std::string(kId) +
           R"(","2024-05-01T08:00:00Z","2024-05-01T09:00:00Z",null,null]])",
       std::string(kInvalid)},
      {"one bad session among good ones", Read::Sessions,
       "[" + kMeta + "," + meta_with(R"("effort":"extreme")") + "]", std::string(kInvalid)},
      // One conversation.
      {"a user text", Read::Conversation,
       conversation_of(R"({"role":"user","content":[{"type":"text","text":"hi"}]})"),
       std::string(kId) + " / user:hi"},
      {"every kind of block", Read::Conversation,
       conversation_of(
           R"({"role":"user","content":[{"type":"text","text":"look"},
                {"type":"image","data":"aGk=","mime_type":"image/png"}]},
              {"role":{"assistant":null},"content":[{"type":"thinking","thinking":"t","signature":null},
                {"type":"redacted_thinking","data":"xx"},
                {"text":"ok","type":"text","extra":1},
                {"type":"tool_use","id":"c1","name":"read","arguments":"{\"path\":\"a\"}","signature":"s"}]},
              {"role":"tool","content":[{"type":"tool_result","tool_call_id":"c1","tool_name":"read",
                "content":"out"}]},
              ["tool",[["tool_result","c2","read","bad",true]]])"),
       std::string(kId) + " / user:look | assistant:~t | assistant:ok | assistant:#read | " +
           "tool:out@read | tool:bad@read!"},
      {"a message as an array", Read::Conversation, conversation_of(R"(["user",[["text","hi"]]])"),
       std::string(kId) + " / user:hi"},
      {"a tool result without tool name", Read::Conversation,
       conversation_of(
           R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c1","content":"x"}]})"),
       std::string(kInvalid)},
      {"an unknown block type", Read::Conversation,
       conversation_of(R"({"role":"user","content":[{"type":"video","data":"x"}]})"),
       std::string(kInvalid)},
      {"a block type as an object", Read::Conversation,
       conversation_of(R"({"role":"user","content":[{"type":{"text":null},"text":"x"}]})"),
       std::string(kInvalid)},
      {"tool arguments as an object", Read::Conversation,
       conversation_of(R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n",
         "arguments":{}}]})"),
       std::string(kInvalid)},
      {"an unknown role", Read::Conversation, conversation_of(R"({"role":"User","content":[]})"),
       std::string(kInvalid)},
      {"no messages", Read::Conversation, R"({"meta":)" + kMeta + "}", std::string(kInvalid)},
      {"a conversation followed by more", Read::Conversation, conversation_of("") + "{}",
       std::string(kInvalid)},
  };

  // One server and one RemoteRest serve every row; each row queues exactly one answer before its
  // read.
  LoopbackServer server;
  auto rest = make_rest(server.url("/"));
  // Traced rows: in "every field" the token count is 7, from input 1, output 2 and cache-read 4,
  // with the unknown "x" skipped; in the offset row 10:00+02:00 becomes 08:00+00:00 and the braced
  // upper-case id comes out as kId, so both match kMetaLine.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server.push(ScriptedResponse::text(200, row.body, {{"Content-Type", "application/json"}}));
    const std::string path = path_of(row.read);
    // A kInvalid row expects the path's decode failure with the full URL of that path, such as
    // "/api/sessions/" followed by kId.
    const std::string expected =
        row.expected == kInvalid ? invalid_response(path, server.url(path)) : row.expected;
    EXPECT_EQ(run(*rest, row.read, row.argument), expected);
  }
  // One request per row shows that no read was retried or skipped, even when decoding failed.
  EXPECT_EQ(server.requests().size(), cases.size());
}

// --- The request and its failures --------------------------------------------

TEST(RemoteRestRequestTest, StatusOutsideTwoHundredsFailsWithCodeAndPhrase) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  LoopbackServer server;
  // Any status outside the two hundreds fails before the body is read, even a body that would
  // decode (the 500 row); an unknown code shows as "<unknown status code>". A 204 passes that
  // check and then fails to decode its empty body.
  const std::vector<Case> cases = {
      {500, R"(["would decode"])", "GET /api/skills failed: HTTP 500 Internal Server Error"},
      {401, "", "GET /api/skills failed: HTTP 401 Unauthorized"},
      {404, R"({"error":"not found"})", "GET /api/skills failed: HTTP 404 Not Found"},
      {599, "", "GET /api/skills failed: HTTP 599 <unknown status code>"},
      // Passes the status check; an empty body is no JSON value.
      {204, "", invalid_response("/api/skills", server.url("/api/skills"))},
  };
  // The token is sent with each request yet never shows in the expected texts, which are compared
  // whole.
  auto rest = make_rest(server.url("/"), std::string(kToken));
  for (const Case& row : cases) {
    SCOPED_TRACE(row.status);
    server.push(ScriptedResponse::text(row.status, row.body));
    EXPECT_EQ(outcome(rest->list_skills()), row.expected);
  }
}

TEST(RemoteRestRequestTest, PathReplacesTheBasePathAndTheTokenGoesOnlyWhereThereIsOne) {
  LoopbackServer server;
  for (int answer = 0; answer < 2; ++answer)
    server.push(ScriptedResponse::text(200, "[]"));
  // The path and query of the base are dropped: a read's path replaces them, so both requests go
  // to /api/... at the root.
  auto with_token = make_rest(server.url("/agent/sub?x=1"), std::string(kToken));
  auto without = make_rest(server.url("/agent"));
  EXPECT_EQ(outcome(with_token->list_tools()), "");
  EXPECT_EQ(outcome(without->list_skills()), "");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/tools");
  // Exactly one Authorization header, carrying the token as a Bearer credential.
  EXPECT_EQ(requests[0].header_values("Authorization"),
            std::vector<std::string>{"Bearer " + std::string(kToken)});
  EXPECT_EQ(requests[1].target, "/api/skills");
  // Without a token there is no Authorization header at all, not an empty one.
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(RemoteRestRequestTest, ARedirectIsNotFollowedAndTheTokenStaysHome) {
  LoopbackServer server;
  LoopbackServer elsewhere;
  elsewhere.push(ScriptedResponse::text(200, "[]"));
  // The 302 points at a second server; following it would have carried the bearer token there.
  server.push(ScriptedResponse::text(302, "", {{"Location", elsewhere.url("/api/tools")}}));
  auto rest = make_rest(server.url("/"), std::string(kToken));
  // The redirect itself is the answer: the read fails with its status, and the second server never
  // even accepts a connection.
  EXPECT_EQ(outcome(rest->list_tools()), "GET /api/tools failed: HTTP 302 Found");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(elsewhere.connections_accepted(), 0u);
}

TEST(RemoteRestRequestTest, ABodyPastTheLimitFailsThatReadAlone) {
  LoopbackServer server;
  RestLimits limits;
  limits.max_body_bytes = 64;
  // Two quotes, two brackets and 60 letters make exactly 64 bytes, so it is accepted; the next
  // body, with 61 letters, is 65 bytes and fails with the decode text rather than a transport
  // error.
  const std::string at_limit = R"([")" + std::string(60, 'a') + R"("])";
  ASSERT_EQ(at_limit.size(), 64u);
  server.push(ScriptedResponse::text(200, at_limit));
  server.push(ScriptedResponse::text(200, R"([")" + std::string(61, 'a') + R"("])"));
  server.push(ScriptedResponse::text(200, R"(["b"])"));
  auto rest = make_rest(server.url("/"), std::nullopt, limits);
  EXPECT_EQ(outcome(rest->list_skills()), std::string(60, 'a'));
  EXPECT_EQ(outcome(rest->list_skills()),
            invalid_response("/api/skills", server.url("/api/skills")));
  // The third read succeeds: the oversized body failed only its own read and left the RemoteRest
  // usable.
  EXPECT_EQ(outcome(rest->list_skills()), "b");
}

TEST(RemoteRestRequestTest, AServerSlowerThanTheTimeLimitFailsTheRequest) {
  LoopbackServer server;
  ScriptedResponse silent;
  // The silent answer keeps the request waiting past the 300 ms limit set below.
  silent.silent = true;
  server.push(silent);
  RestLimits limits;
  limits.timeout = milliseconds(300);
  auto rest = make_rest(server.url("/"), std::string(kToken), limits);
  const std::string text = outcome(rest->list_skills());
  // The text starts with method and path and ends with the full URL in parentheses; the reason
  // between them is not compared, and the token must appear nowhere in it.
  EXPECT_TRUE(text.starts_with("GET /api/skills failed: ")) << text;
  EXPECT_TRUE(text.ends_with(" for url (" + server.url("/api/skills") + ")")) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

TEST(RemoteRestRequestTest, NoServerAndNoURLFailWithTheirTexts) {
  auto refused = make_rest("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
  const std::string text = outcome(refused->list_models());
  EXPECT_TRUE(text.starts_with("GET /api/models failed: ")) << text;
  // The unparsable base fails on its first read, not at create; the size check makes sure some
  // reason follows the fixed prefix.
  auto unparsable = make_rest("not a url");
  const std::string invalid = outcome(unparsable->work_dir());
  EXPECT_TRUE(invalid.starts_with(fill_placeholders(kInvalidRestUrl, {""}))) << invalid;
  EXPECT_GT(invalid.size(), fill_placeholders(kInvalidRestUrl, {""}).size());
}

TEST(RemoteRestRequestTest, ASessionIdMustBeAUuidBeforeAnythingIsSent) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(404, R"({"error":"session not found"})"));
  auto rest = make_rest(server.url("/"), std::string(kToken));
  // Path-escape attempts and the empty id are all refused locally as InvalidArgument with
  // kInvalidSessionId; zero accepted connections shows none of them reached the network.
  for (const std::string id :
       {"../config", "", "67e55044-10b1-426f-9247-bb680e5fe0c8/../x", "%2e%2e%2fconfig"}) {
    SCOPED_TRACE(id);
    const auto result = rest->get_conversation(id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::InvalidArgument);
    EXPECT_EQ(result.error().message(), kInvalidSessionId);
  }
  EXPECT_EQ(server.connections_accepted(), 0u);
  // A UUID in upper case goes out as given; the server's refusal is the answer.
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // The 404 queued at the start is used only now, by this upper-case id.
  EXPECT_EQ(outcome(rest->get_conversation(upper)),
            "GET /api/sessions/" + upper + " failed: HTTP 404 Not Found");
  ASSERT_EQ(server.requests().size(), 1u);
  // The id goes into the path in upper case, unchanged.
  EXPECT_EQ(server.requests()[0].target, "/api/sessions/" + upper);
}

// --- The real server -----------------------------------------------------------

// A stored session in the server's history folder, as the engine writes it.
store::Conversation stored_session(const std::filesystem::path& history) {
  store::Conversation conversation;
  // kId is the id, so get_conversation below can read this session back.
  conversation.meta.id = *Uuid::parse(kId);
  conversation.meta.created_at = *parse_rfc3339("2024-05-01T08:00:00Z");
  conversation.meta.updated_at = conversation.meta.created_at;
  conversation.meta.provider = "local";
  conversation.meta.model = "m1";
  conversation.meta.skills = {"review"};
  conversation.meta.effort = config::Effort::Low;
  conversation.meta.context_usage = llm::Usage{10, 5, 0, 0};
  // The server reports this first user text as the session's title, as the listing below expects.
  llm::Message question{llm::Role::User, {llm::TextBlock{"what is here?"}}};
  llm::Message answer{llm::Role::Assistant,
                      {llm::ThinkingBlock{"look first", std::nullopt}, llm::TextBlock{"a file"}}};
  conversation.messages = {question, answer};
  // The folder tree is created before the save writes the session into it.
  std::filesystem::create_directories(history);
  EXPECT_TRUE(store::save_conversation(history, conversation).has_value());
  return conversation;
}

TEST(RemoteRestServeTest, EveryReadDecodesWhatTheRealServerAnswers) {
  TempDir root;
  // Saved under the root's data folder before the server starts; the listing below expects exactly
  // this one session.
  const store::Conversation stored =
      stored_session(root / "data" / std::string(client::kHistoryDirName));
  // Provider `local` sets effort high and `other` sets none, which reads back as "default";
  // `local` is also the default provider.
  auto serve = velmoran::testing::start_serve(
      VELMORAN_EXECUTABLE, root,
      "default_provider = \"local\"\n\n[providers.local]\napi_base = "
      "\"http://127.0.0.1:9/v1\"\ndefault_model = \"m1\"\nmodels = [\"m1\", \"m2\"]\n"
      "effort = \"high\"\n\n[providers.other]\napi_base = \"http://127.0.0.1:9/v1\"\n"
      "default_model = \"o1\"\nmodels = []\n",
      {"--token", std::string(kToken)});
  ASSERT_TRUE(serve.has_value()) << serve.error();
  const std::string address = "127.0.0.1:" + std::to_string(serve->port);

  auto rest = make_rest("http://" + address + "/", std::string(kToken));
  // The work folder reported is the root the server was started in.
  EXPECT_EQ(outcome(rest->work_dir()), root.path().string());
  EXPECT_EQ(outcome(rest->provider_effort("local")), "high");
  EXPECT_EQ(outcome(rest->provider_effort("other")), "default");
  // Provider names match case exactly, so "Local" is unknown to the server.
  EXPECT_EQ(outcome(rest->provider_effort("Local")), "invalid: unknown provider 'Local'");
  EXPECT_EQ(outcome(rest->list_skills()), "");
  EXPECT_EQ(outcome(rest->list_mcp_statuses()), "");
  // The default provider first, then each provider with its default model and model list.
  EXPECT_EQ(outcome(rest->list_models()), "local:local=m1[m1,m2];other=o1[]");
  // The tool list is the server's own, so only that it is non-empty and every name is set are
  // checked.
  const auto tools = rest->list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().to_string();
  EXPECT_FALSE(tools->empty());
  for (const auto& tool : *tools)
    EXPECT_FALSE(tool.name.empty());

  const auto sessions = rest->list_sessions();
  ASSERT_TRUE(sessions.has_value()) << sessions.error().to_string();
  ASSERT_EQ(sessions->size(), 1u);
  // Fields are compared with the same conversion applied to the stored metadata, so the expected
  // values need not be written out here.
  const ConversationMetaDto expected_meta = session_meta_to_dto(stored.meta);
  EXPECT_EQ(sessions->front().id, expected_meta.id);
  EXPECT_EQ(sessions->front().skills, expected_meta.skills);
  EXPECT_EQ(sessions->front().effort, expected_meta.effort);
  EXPECT_EQ(sessions->front().context_tokens, expected_meta.context_tokens);
  EXPECT_EQ(sessions->front().title, "what is here?");

  const auto conversation = rest->get_conversation(std::string(kId));
  ASSERT_TRUE(conversation.has_value()) << conversation.error().to_string();
  // The one stored assistant message, with a thinking block and a text block, comes back here as
  // two messages: one with the thinking after "~" and one with the text.
  EXPECT_EQ(render(*conversation), std::string(kId) +
                                       " / user:what is here? | assistant:~look "
                                       "first | assistant:a file");

  // Without the token the server refuses, and says so in the status text.
  auto anonymous = make_rest("http://" + address + "/");
  EXPECT_EQ(outcome(anonymous->list_skills()), "GET /api/skills failed: HTTP 401 Unauthorized");
}

}  // namespace
}  // namespace velmoran::app
