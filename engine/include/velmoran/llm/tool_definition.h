// How one tool is offered to the model.
//
// Every provider call receives the offered tools as a read-only list of
// `ToolDefinition`s and hands it unchanged to the provider client, which
// writes name, description and parameters in its own wire form; `type` is
// never read by a client (every definition is a function tool).
//
// Threading: plain values; safe to move between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "velmoran/base/json.h"

namespace velmoran::llm {

// The `type` of every tool definition.
inline constexpr std::string_view kFunctionToolType = "function";

struct ToolDefinition {
  std::string type{kFunctionToolType};
  // The name the model calls the tool by; compared byte for byte.
  std::string name;
  std::string description;
  // The JSON Schema of the tool's arguments object; its keys keep the order
  // in which they were added, which is the order they are sent in.
  json::Json parameters;

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// A function tool definition. Never fails.
inline ToolDefinition make_tool_definition(std::string name, std::string description,
                                           json::Json parameters) {
  return ToolDefinition{std::string(kFunctionToolType), std::move(name), std::move(description),
                        std::move(parameters)};
}

}  // namespace velmoran::llm
