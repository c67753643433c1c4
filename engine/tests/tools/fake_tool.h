// A scripted tool for the tests of the tool executors and the agent loop: its
// name, traits and body are given by the test, and it counts its calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velmoran/tools/tool.h"

namespace velmoran::tools::testing {

class FakeTool final : public Tool {
 public:
  using Body =
      std::function<Result<std::string>(std::string_view arguments, const ToolContext& ctx)>;

  FakeTool(std::string name, ToolTraits traits, Body body, std::string description = "a fake tool")
      : name_(std::move(name)),
        description_(std::move(description)),
        traits_(traits),
        body_(std::move(body)) {}

  ToolDefinition definition() const override {
    json::Json parameters = json::Json::object();
    parameters["type"] = "object";
    parameters["properties"] = json::Json::object();
    parameters["required"] = json::Json::array();
    return make_tool_definition(name_, description_, std::move(parameters));
  }

  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override {
    calls_.fetch_add(1);
    return body_(arguments, ctx);
  }

  ToolTraits traits() const override { return traits_; }

  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  std::string description_;
  ToolTraits traits_;
  Body body_;
  mutable std::atomic<int> calls_{0};
};

// A tool that answers its own name and the arguments it got, "name(args)".
inline std::shared_ptr<FakeTool> echo_tool(std::string name, ToolTraits traits = {}) {
  std::string label = name;
  return std::make_shared<FakeTool>(
      std::move(name), traits,
      [label](std::string_view arguments, const ToolContext&) -> Result<std::string> {
        return label + "(" + std::string(arguments) + ")";
      });
}

inline constexpr ToolTraits kReadOnlyTraits{true, false, ToolKind::Read};
inline constexpr ToolTraits kEditTraits{false, false, ToolKind::Edit};
inline constexpr ToolTraits kExecuteTraits{false, true, ToolKind::Execute};

// A context for calls that need no permission handler.
inline ToolContext plain_context() {
  ToolContext ctx;
  ctx.work_dir = "/work/root";
  ctx.cwd = "/work/root/sub";
  ctx.client_fs = std::make_shared<NoClientFs>();
  return ctx;
}

}  // namespace velmoran::tools::testing
