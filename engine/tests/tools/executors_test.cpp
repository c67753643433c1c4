/*
 * Checks how OverlayExecutor and FilteredExecutor wrap an inner executor: the overlay adds one
 * tool or swaps it in, and the filter limits which inner tools are offered and run. Each test
 * builds a registry of echo tools, whose "name(args)" answer shows which tool actually ran. It
 * then compares the listed definition names and the text that run returns. The tests pin the
 * definition order, which tool wins a shared name, the refusal text and traits passing through the
 * filter. The last test stacks filter and overlay in both orders.
 */
#include "velmoran/tools/executors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/fake_tool.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/registry.h"

namespace velmoran::tools {
namespace {

using testing::echo_tool;
using testing::plain_context;

// Reduces definitions to their names, so order and membership compare as plain vectors.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& definitions) {
  std::vector<std::string> names;
  for (const ToolDefinition& definition : definitions)
    names.push_back(definition.name);
  return names;
}

// Names are registered in the given order, and the tests rely on definitions() keeping that order.
std::shared_ptr<const ToolRegistry> registry_of(const std::vector<std::string>& names) {
  auto registry = std::make_shared<ToolRegistry>();
  for (const std::string& name : names)
    registry->register_tool(echo_tool(name));
  return registry;
}

// A success yields the tool's text, and a failure gets the "failed: " prefix. A refusal returned
// as an ordinary result therefore shows without the prefix.
std::string run(const ToolExecutor& executor, std::string_view name) {
  const auto output = executor.execute(name, "{}", plain_context());
  return output ? *output : "failed: " + output.error().to_string();
}

// A name the inner registry lacks is appended after all inner definitions. Unknown names still
// reach the registry's own error.
TEST(OverlayExecutorTest, ANewNameComesLast) {
  const OverlayExecutor overlay(registry_of({"read_file", "write_file"}),
                                echo_tool("delegate_task"));
  EXPECT_EQ(overlay.name(), "delegate_task");
  EXPECT_EQ(names_of(overlay.definitions()),
            (std::vector<std::string>{"read_file", "write_file", "delegate_task"}));
  EXPECT_EQ(run(overlay, "delegate_task"), "delegate_task({})");
  EXPECT_EQ(run(overlay, "read_file"), "read_file({})");
  EXPECT_EQ(run(overlay, "nope"), "failed: Tool execution error: Unknown tool: nope");
}

// The registry's delegate_task sits between a_tool and z_tool. The overlay keeps that middle slot
// but serves its own description, body and traits there.
TEST(OverlayExecutorTest, AnExistingNameIsReplacedInPlaceAndHidden) {
  auto registry = std::make_shared<ToolRegistry>();
  registry->register_tool(echo_tool("a_tool"));
  auto hidden = std::make_shared<testing::FakeTool>(
      "delegate_task", testing::kReadOnlyTraits,
      [](std::string_view, const ToolContext&) { return Result<std::string>("hidden"); },
      "the registry's own");
  registry->register_tool(hidden);
  registry->register_tool(echo_tool("z_tool"));
  auto overlay_tool = std::make_shared<testing::FakeTool>(
      "delegate_task", ToolTraits{false, false, ToolKind::Other},
      [](std::string_view, const ToolContext&) { return Result<std::string>("overlay"); },
      "the overlay's own");

  const OverlayExecutor overlay(registry, overlay_tool);
  const auto definitions = overlay.definitions();
  EXPECT_EQ(names_of(definitions), (std::vector<std::string>{"a_tool", "delegate_task", "z_tool"}));
  EXPECT_EQ(definitions[1].description, "the overlay's own");
  EXPECT_EQ(run(overlay, "delegate_task"), "overlay");
  // A zero count on the hidden tool shows that the overlay never forwards a shadowed name to the
  // inner executor.
  EXPECT_EQ(hidden->calls(), 0);
  EXPECT_EQ(overlay.traits("delegate_task").kind, ToolKind::Other);
  EXPECT_FALSE(overlay.traits("delegate_task").read_only);
}

// The allow-list order does not shape the output: definitions follow the inner order. A name
// missing from the inner executor ("missing") is simply not offered.
TEST(FilteredExecutorTest, OffersOnlyAllowedNamesInTheInnerOrder) {
  const FilteredExecutor filter({"write_file", "read_file", "missing"},
                                registry_of({"edit_file", "read_file", "write_file"}));
  EXPECT_EQ(names_of(filter.definitions()), (std::vector<std::string>{"read_file", "write_file"}));
  EXPECT_EQ(run(filter, "read_file"), "read_file({})");
}

TEST(FilteredExecutorTest, CallsOutsideTheListGetTheRefusalAsAnOrdinaryResult) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::string called;
    std::string result;
  };
  // The refusal lists the allow-list in its own order, joined by ", ". With an empty list the text
  // ends right after "Available tools: ". A name that is allowed but absent passes the filter and
  // gets the registry's error.
  const Case cases[] = {
      {"outside the list",
       {"read_file", "list_dir"},
       "edit_file",
       "Tool 'edit_file' is not available to this agent. Available tools: read_file, list_dir"},
      {"empty list ends with the blank",
       {},
       "read_file",
       "Tool 'read_file' is not available to this agent. Available tools: "},
      {"letter case counts",
       {"read_file"},
       "Read_file",
       "Tool 'Read_file' is not available to this agent. Available tools: read_file"},
      {"allowed but absent: the registry answers",
       {"missing"},
       "missing",
       "failed: Tool execution error: Unknown tool: missing"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto inner_tool = echo_tool("edit_file");
    auto registry = std::make_shared<ToolRegistry>();
    registry->register_tool(inner_tool);
    registry->register_tool(echo_tool("read_file"));
    const FilteredExecutor filter(row.allowed, registry);
    EXPECT_EQ(run(filter, row.called), row.result);
    // edit_file is never allowed in any row, so a refused call must not reach it.
    EXPECT_EQ(inner_tool->calls(), 0);
  }
  // The refusal template takes the called name, then the joined list.
  EXPECT_EQ(fill_placeholders(kToolNotAvailableText, {"x", "y"}),
            "Tool 'x' is not available to this agent. Available tools: y");
}

TEST(FilteredExecutorTest, EmptyListOffersNothing) {
  const FilteredExecutor filter({}, registry_of({"read_file"}));
  EXPECT_TRUE(filter.definitions().empty());
}

// traits() ignores the allow-list and answers for execute_command, which is not allowed. An
// unknown name gets kDefaultToolTraits.
TEST(FilteredExecutorTest, TraitsAreTheInnerAnswerEvenOutsideTheList) {
  auto registry = std::make_shared<ToolRegistry>();
  registry->register_tool(echo_tool("execute_command", testing::kExecuteTraits));
  const FilteredExecutor filter({"read_file"}, registry);
  EXPECT_EQ(filter.traits("execute_command"), testing::kExecuteTraits);
  EXPECT_EQ(filter.traits("unknown"), kDefaultToolTraits);
}

TEST(ExecutorsTest, FiltersAndOverlaysNest) {
  auto base = registry_of({"list_dir", "read_file", "write_file"});
  auto overlay = std::make_shared<OverlayExecutor>(base, echo_tool("delegate_task"));
  // delegate_task exists only in the overlay, so the filter sees the overlay's combined list:
  // read_file from the base, then delegate_task appended last.
  const FilteredExecutor filter({"delegate_task", "read_file"}, overlay);
  EXPECT_EQ(names_of(filter.definitions()),
            (std::vector<std::string>{"read_file", "delegate_task"}));
  EXPECT_EQ(run(filter, "delegate_task"), "delegate_task({})");
  // The refusal quotes the allow-list as given, not the order of the offered definitions.
  EXPECT_EQ(run(filter, "write_file"),
            "Tool 'write_file' is not available to this agent. Available tools: delegate_task, "
            "read_file");

  // The outer overlay appends extra after the filtered pair.
  const OverlayExecutor outer(std::make_shared<FilteredExecutor>(filter), echo_tool("extra"));
  EXPECT_EQ(names_of(outer.definitions()),
            (std::vector<std::string>{"read_file", "delegate_task", "extra"}));
}

}  // namespace
}  // namespace velmoran::tools
