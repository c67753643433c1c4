/*
 * Tests the pure MCP message functions on JSON parsed from literals: building the initialize
 * params, checking the initialize answer, reading one tools/list page, and reading and rendering a
 * tools/call result. Every rejected input must yield a Protocol McpError whose exact text names
 * the message and member at fault. Rendering turns content items into text lines joined by
 * newlines, with bracketed placeholders for binary items.
 */
#include "velmoran/mcp/protocol.h"

#include <gtest/gtest.h>

#include "velmoran/mcp/tool_handler.h"

namespace velmoran::mcp {
namespace {

// If a literal fails to parse, this records a failure and returns a null Json, so a typo in a test
// literal is reported rather than dereferencing an empty result.
json::Json parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Json();
}

// The client announces no capabilities, which is why it must refuse server requests it did not
// offer.
TEST(McpProtocol, AsksForRevision20251125WithoutCapabilities) {
  EXPECT_EQ(
      json::to_compact(initialize_params()),
      R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"velmoran-mcp-client","version":"0.1.0"}})");
}

TEST(McpProtocol, ChecksTheInitializeAnswer) {
  struct Case {
    const char* name;
    const char* result;
    std::optional<std::string> failure;
  };
  // Both the current revision and an older one are accepted, while a revision unknown to the
  // client is refused. Missing members are reported in order: the revision first, then the
  // capabilities object.
  const Case cases[] = {
      {"current", R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"s"}})",
       std::nullopt},
      {"older", R"({"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{}})",
       std::nullopt},
      {"unknown revision", R"({"protocolVersion":"2030-01-01","capabilities":{},"serverInfo":{}})",
       "the server chose protocol version '2030-01-01', which this client does not speak"},
      {"no revision", R"({"capabilities":{},"serverInfo":{}})",
       "initialize result: \"protocolVersion\" is missing"},
      {"no capabilities", R"({"protocolVersion":"2025-11-25","serverInfo":{}})",
       "initialize result: \"capabilities\" is not an object"},
      {"not an object", "[]", "initialize result: not an object"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto checked = check_initialize_result(parsed(row.result));
    if (row.failure) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), (McpError{McpError::Kind::Protocol, *row.failure}));
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
}

TEST(McpProtocol, ReadsAToolPage) {
  // Extra members such as title and annotations are ignored, as the equality with a three-member
  // McpTool shows, and a null description reads as absent.
  auto page = read_tool_page(parsed(R"({"tools":[
      {"name":"a","description":"A","inputSchema":{"type":"object"},"title":"x","annotations":{}},
      {"name":"b","description":null,"inputSchema":{"type":"object","properties":{}}}],
      "nextCursor":"next"})"));
  ASSERT_TRUE(page.has_value()) << page.error().description;
  ASSERT_EQ(page->tools.size(), 2u);
  EXPECT_EQ(page->tools[0], (McpTool{"a", "A", parsed(R"({"type":"object"})")}));
  EXPECT_EQ(page->tools[1].description, std::nullopt);
  EXPECT_EQ(page->next_cursor, "next");

  struct Case {
    const char* name;
    const char* result;
    const char* failure;
  };
  // Once a tool's name has been read, it appears in later error texts ("tool 't'"). A nameless
  // tool's error has no name to show.
  const Case cases[] = {
      {"no tools", "{}", "tools/list result: \"tools\" is not an array"},
      {"nameless", R"({"tools":[{"inputSchema":{}}]})", "tools/list tool: \"name\" is missing"},
      {"schema missing", R"({"tools":[{"name":"t"}]})",
       "tools/list tool 't': \"inputSchema\" is not an object"},
      {"cursor a number", R"({"tools":[],"nextCursor":2})",
       "tools/list result: \"nextCursor\" is not a string"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto failed = read_tool_page(parsed(row.result));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (McpError{McpError::Kind::Protocol, row.failure}));
  }
}

TEST(McpProtocol, RendersToolResults) {
  struct Case {
    const char* name;
    const char* result;
    RenderedResult rendered;
  };
  // Text items appear as is, and media items as "[kind: mime type]". Resource links show their
  // URI. Embedded resources show their text, or "[blob: uri (mime)]" with "unknown" when there is
  // no mime type. Structured content is not rendered, and an absent content member or isError flag
  // reads as empty or false. Items are joined by "\n", so two empty texts render as a single
  // newline.
  const Case cases[] = {
      {"text, image, link",
       R"({"content":[{"type":"text","text":"t"},{"type":"image","data":"x","mimeType":"image/gif"},
           {"type":"resource_link","uri":"file:///a","name":"a"}]})",
       {"t\n[image: image/gif]\n[resource: file:///a]", false}},
      {"audio and resources",
       R"({"content":[{"type":"audio","data":"x","mimeType":"audio/mpeg"},
           {"type":"resource","resource":{"uri":"u:1","text":"inner"}},
           {"type":"resource","resource":{"uri":"u:2","mimeType":"image/png","blob":"AA"}},
           {"type":"resource","resource":{"uri":"u:3","blob":"AA"}}]})",
       {"[audio: audio/mpeg]\ninner\n[blob: u:2 (image/png)]\n[blob: u:3 (unknown)]", false}},
      {"no content, structured only", R"({"content":[],"structuredContent":{"a":1}})", {"", false}},
      {"no content member", R"({})", {"", false}},
      {"error flag with no content", R"({"content":[],"isError":true})", {"", true}},
      {"error flag false",
       R"({"content":[{"type":"text","text":"x"}],"isError":false})",
       {"x", false}},
      {"empty texts kept",
       R"({"content":[{"type":"text","text":""},{"type":"text","text":""}]})",
       {"\n", false}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = read_call_tool_result(parsed(row.result));
    ASSERT_TRUE(result.has_value()) << result.error().description;
    EXPECT_EQ(render_mcp_result(*result), row.rendered);
  }
}

TEST(McpProtocol, RefusesContentItDoesNotKnow) {
  struct Case {
    const char* name;
    const char* result;
    const char* failure;
  };
  // Any content type outside the known set, or a known type without a member it needs, fails the
  // whole result rather than being skipped.
  const Case cases[] = {
      {"unknown type", R"({"content":[{"type":"video"}]})",
       "tools/call content: unknown type 'video'"},
      {"text without text", R"({"content":[{"type":"text"}]})",
       "tools/call content: \"text\" is missing"},
      {"image without type", R"({"content":[{"type":"image","data":"x"}]})",
       "tools/call content: \"mimeType\" is missing"},
      {"resource neither text nor blob",
       R"({"content":[{"type":"resource","resource":{"uri":"u"}}]})",
       "tools/call resource: neither \"text\" nor \"blob\""},
      {"isError a string", R"({"content":[],"isError":"yes"})",
       "tools/call result: \"isError\" is not a boolean"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = read_call_tool_result(parsed(row.result));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (McpError{McpError::Kind::Protocol, row.failure}));
  }
}

}  // namespace
}  // namespace velmoran::mcp
