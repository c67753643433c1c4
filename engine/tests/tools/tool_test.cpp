/*
 * Table-driven checks of the tool layer's fixed surface: each ToolKind's byte and wire name, the
 * default traits, the JSON form of a tool definition, placeholder filling, the NoClientFs stub and
 * which permission decisions permit a call.
 */
#include "velmoran/tools/tool.h"

#include <gtest/gtest.h>

#include <string>

#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/permission_handler.h"

namespace velmoran::tools {
namespace {

TEST(ToolTest, KindsHaveTheirWireNamesAndBytes) {
  struct Case {
    ToolKind kind;
    std::uint8_t byte;
    const char* name;
  };
  const Case cases[] = {
      {ToolKind::Read, 0, "read"},
      {ToolKind::Edit, 1, "edit"},
      {ToolKind::Delete, 2, "delete"},
      {ToolKind::Move, 3, "move"},
      {ToolKind::Search, 4, "search"},
      {ToolKind::Execute, 5, "execute"},
      {ToolKind::Think, 6, "think"},
      {ToolKind::Fetch, 7, "fetch"},
      {ToolKind::SwitchMode, 8, "switch_mode"},
      {ToolKind::Other, 9, "other"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The byte is checked along with the name because the cast reads the enum's underlying value,
    // so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<std::uint8_t>(row.kind), row.byte);
    EXPECT_EQ(tool_kind_name(row.kind), row.name);
  }
}

TEST(ToolTest, DefaultTraitsAreNotReadOnlyNoPerCallApprovalKindOther) {
  EXPECT_FALSE(kDefaultToolTraits.read_only);
  EXPECT_FALSE(kDefaultToolTraits.per_call_approval);
  EXPECT_EQ(kDefaultToolTraits.kind, ToolKind::Other);
}

TEST(ToolTest, DefinitionWireFormKeepsKeyOrder) {
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = json::Json::object();
  parameters["properties"]["path"] = {{"type", "string"}};
  parameters["required"] = json::Json::array({"path"});
  const ToolDefinition definition = make_tool_definition("read_file", "Reads a file.", parameters);
  EXPECT_EQ(definition.type, "function");
  // The result is compared as a compact string, not as parsed JSON, so the key order is checked as
  // well as the content: type, then function, then name, description and parameters.
  EXPECT_EQ(json::to_compact(tool_definition_json(definition)),
            R"({"type":"function","function":{"name":"read_file","description":"Reads a file.",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},)"
            R"("required":["path"]}}})");
}

TEST(ToolTest, FillPlaceholders) {
  struct Case {
    const char* name;
    std::string_view pattern;
    std::initializer_list<std::string_view> values;
    std::string expected;
  };
  const Case cases[] = {
      {"in order", "a {} b {}", {"1", "2"}, "a 1 b 2"},
      {"too few values", "{}-{}", {"x"}, "x-{}"},
      {"too many values", "{}", {"x", "y"}, "x"},
      {"value holding braces is not refilled", "{} {}", {"{}", "z"}, "{} z"},
      {"no placeholder", "plain", {"x"}, "plain"},
      {"empty value", "[{}]", {""}, "[]"},
  };
  // In the row where a value holds braces, the first value "{}" is inserted as it is and filling
  // goes on after it, so the second placeholder takes "z".
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fill_placeholders(row.pattern, row.values), row.expected);
  }
}

TEST(ToolTest, NoClientFsHandlesNothing) {
  NoClientFs fs;
  const CancellationToken token;
  // The call succeeds but the inner optional is empty: no content is supplied, which differs from
  // an error.
  const auto read = fs.read_text_file("/a", 1, 2, token);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  const auto written = fs.write_text_file("/a", "x", token);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, ClientWrite::NotHandled);
}

TEST(ToolTest, OnlyTheFirstTwoDecisionBytesPermit) {
  EXPECT_TRUE(permits(PermissionDecision::AllowOnce));
  EXPECT_TRUE(permits(PermissionDecision::AllowAlways));
  EXPECT_FALSE(permits(PermissionDecision::RejectOnce));
  EXPECT_FALSE(permits(PermissionDecision::RejectAlways));
  // Bytes 4 to 255 are not named decisions. Casting each of them into the enum checks that permits
  // accepts only the two allow values.
  for (int byte = 4; byte < 256; ++byte) {
    EXPECT_FALSE(permits(static_cast<PermissionDecision>(byte))) << byte;
  }
}

}  // namespace
}  // namespace velmoran::tools
