/*
 * Tests of ToolRegistry. Tools are registered by name, and definitions are listed in byte order of
 * those names. Each name holds one tool, the last one registered, and calls are routed by exact
 * name. Unknown names fail with a ToolExecution error and get default traits. FakeTool and
 * echo_tool supply tools whose behaviour each test sets.
 */
#include "velmoran/tools/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/fake_tool.h"

namespace velmoran::tools {
namespace {

using testing::echo_tool;
using testing::FakeTool;
using testing::plain_context;

// Keeps only the names, so the listing order can be compared as a plain list.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& definitions) {
  std::vector<std::string> names;
  for (const ToolDefinition& definition : definitions)
    names.push_back(definition.name);
  return names;
}

TEST(ToolRegistryTest, DefinitionsComeInNameByteOrderWhateverTheRegistrationOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;
    std::vector<std::string> listed;
  };
  // The order is by raw bytes: 'S' (0x53) before '_' (0x5F) before 'd' (0x64), a prefix before any
  // longer name, and bytes of 0x80 and above after all ASCII.
  const Case cases[] = {
      {"built-in tools",
       {"list_dir", "execute_command", "edit_file"},
       {"edit_file", "execute_command", "list_dir"}},
      {"upper case before underscore before lower case",
       {"read_file", "Search", "my_server__fetch", "delegate_task"},
       {"Search", "delegate_task", "my_server__fetch", "read_file"}},
      {"prefix first",
       {"search_memory", "search", "search_"},
       {"search", "search_", "search_memory"}},
      {"bytes above 0x7f after ASCII",
       {"\xC3\xA9t\xC3\xA9", "zeta"},
       {"zeta", "\xC3\xA9t\xC3\xA9"}},
      {"empty", {}, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ToolRegistry registry;
    for (const std::string& name : row.registered)
      registry.register_tool(echo_tool(name));
    EXPECT_EQ(names_of(registry.definitions()), row.listed);
    // size counts registered names, matching the number of definitions listed.
    EXPECT_EQ(registry.size(), row.listed.size());
  }
}

TEST(ToolRegistryTest, TheLastRegistrationOfANameWins) {
  ToolRegistry registry;
  auto first = std::make_shared<FakeTool>(
      "write_file", testing::kEditTraits,
      [](std::string_view, const ToolContext&) { return Result<std::string>("first"); });
  auto second = std::make_shared<FakeTool>(
      "write_file", testing::kReadOnlyTraits,
      [](std::string_view, const ToolContext&) { return Result<std::string>("second"); },
      "the second one");
  // Same name, different traits, outputs and descriptions, so every lookup shows which
  // registration the registry kept.
  registry.register_tool(first);
  registry.register_tool(second);

  const auto definitions = registry.definitions();
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_EQ(definitions[0].description, "the second one");
  const auto output = registry.execute("write_file", "{}", plain_context());
  ASSERT_TRUE(output) << output.error().to_string();
  EXPECT_EQ(*output, "second");
  EXPECT_EQ(registry.traits("write_file"), testing::kReadOnlyTraits);
  // The replaced tool was never run.
  EXPECT_EQ(first->calls(), 0);
  // The registry released the replaced tool.
  EXPECT_EQ(first.use_count(), 1);
}

TEST(ToolRegistryTest, UnknownNamesFailAndGetDefaultTraits) {
  ToolRegistry registry;
  registry.register_tool(echo_tool("read_file", testing::kReadOnlyTraits));
  // Lookup is exact: a change of case, a blank before or after, a prefix and the empty name are
  // all unknown.
  for (const std::string name : {"Read_file", "read_file ", " read_file", "read", ""}) {
    SCOPED_TRACE("'" + name + "'");
    const auto output = registry.execute(name, "{}", plain_context());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind(), EngineError::Kind::ToolExecution);
    EXPECT_EQ(output.error().message(), "Unknown tool: " + name);
    EXPECT_EQ(output.error().to_string(), "Tool execution error: Unknown tool: " + name);
    // An unknown name gets traits with both flags false and kind Other, matching
    // kDefaultToolTraits.
    const ToolTraits traits = registry.traits(name);
    EXPECT_FALSE(traits.read_only);
    EXPECT_FALSE(traits.per_call_approval);
    EXPECT_EQ(traits.kind, ToolKind::Other);
  }
}

TEST(ToolRegistryTest, EmptyRegistryOffersNothingAndRunsNothing) {
  const ToolRegistry registry;
  EXPECT_TRUE(registry.definitions().empty());
  const auto output = registry.execute("read_file", "{}", plain_context());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().to_string(), "Tool execution error: Unknown tool: read_file");
  EXPECT_EQ(registry.traits("read_file"), kDefaultToolTraits);
}

TEST(ToolRegistryTest, ExecutePassesArgumentsContextAndResultThrough) {
  ToolRegistry registry;
  std::string seen_arguments;
  std::filesystem::path seen_cwd;
  // The probe records what it receives, to show that the arguments reach the tool byte for byte,
  // unparsed and unreordered, together with the context passed in.
  registry.register_tool(std::make_shared<FakeTool>(
      "probe", ToolTraits{},
      [&](std::string_view arguments, const ToolContext& ctx) -> Result<std::string> {
        seen_arguments = arguments;
        seen_cwd = ctx.cwd;
        return std::string("ok");
      }));
  registry.register_tool(std::make_shared<FakeTool>(
      "broken", ToolTraits{}, [](std::string_view, const ToolContext&) -> Result<std::string> {
        return EngineError::parse("failed to parse arguments: missing field `path`");
      }));

  const auto output = registry.execute("probe", " {\"b\": 1,  \"a\": 2} ", plain_context());
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "ok");
  EXPECT_EQ(seen_arguments, " {\"b\": 1,  \"a\": 2} ");
  // The cwd the test expects from plain_context.
  EXPECT_EQ(seen_cwd, "/work/root/sub");

  // A tool's own error comes back unchanged as a Parse error, not wrapped as a ToolExecution
  // error.
  const auto failed = registry.execute("broken", "{}", plain_context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Parse);
  EXPECT_EQ(failed.error().to_string(),
            "Parse error: failed to parse arguments: missing field `path`");
}

// A tool whose description tells how often it was asked for its definition.
class CountingDefinitionTool final : public Tool {
 public:
  // Each call increments asked_, which is mutable because definition() is const.
  ToolDefinition definition() const override {
    return make_tool_definition("counted", std::to_string(++asked_), json::Json::object());
  }
  Result<std::string> execute(std::string_view, const ToolContext&) const override {
    return std::string();
  }
  ToolTraits traits() const override { return {}; }

 private:
  mutable int asked_ = 0;
};

TEST(ToolRegistryTest, DefinitionsAreAskedAnewAtEveryCall) {
  ToolRegistry registry;
  registry.register_tool(std::make_shared<CountingDefinitionTool>());  // asked once here
  // The second and third calls give "2" and "3", so definitions() asks each tool again instead of
  // keeping what registration got.
  EXPECT_EQ(registry.definitions()[0].description, "2");
  EXPECT_EQ(registry.definitions()[0].description, "3");
}

}  // namespace
}  // namespace velmoran::tools
