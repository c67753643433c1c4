// The text a new settings file starts with: the desktop app writes it alone
// into a new profile's folder, `velmoran init` adds provider tables after it
// (init_settings.h).
//
// Threading: constant data; any thread.
#pragma once

#include <string_view>

namespace velmoran::config {

// 33 lines, each ended by a line feed. Only default_provider, max_iterations
// and default_skills are settings; the rest documents what can be added.
inline constexpr std::string_view kDefaultConfigTemplate =
    "# Velmoran Configuration\n"
    "# https://velmoran.dev/docs/configuration\n"
    "\n"
    "default_provider = \"anthropic\"\n"
    "max_iterations = 10\n"
    "default_skills = []\n"
    "\n"
    "# Root directory the agent is allowed to read/write.\n"
    "# Ignored by the desktop app, which always sandboxes the agent to its own\n"
    "# workspace directory under the app data folder.\n"
    "# work_dir = \"/home/user/projects/myproject\"\n"
    "\n"
    "# Whether to allow the LLM to execute shell commands via the execute_command tool.\n"
    "# Disabled by default; set to true to expose the tool to the LLM.\n"
    "# allow_shell = true\n"
    "\n"
    "# Tools that run without asking for approval (MCP tools as \"{server_name}__{tool_name}\").\n"
    "# Covers every call to a listed tool: listing execute_command allows every shell command.\n"
    "# always_allowed_tools = [\"read_file\", \"list_dir\", \"search\"]\n"
    "\n"
    "# Providers are shared by every agent: saving them in Settings \u2192 Providers\n"
    "# writes them in below, replacing the [providers.*] tables here. Edits made\n"
    "# here last until then.\n"
    "\n"
    "# --- MCP Server Configuration (Model Context Protocol) ---\n"
    "# Tools are exposed to the LLM as \"{server_name}__{tool_name}\".\n"
    "#\n"
    "# [mcp_servers.filesystem]\n"
    "# command = \"npx\"\n"
    "# args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/tmp\"]\n"
    "#\n"
    "# [mcp_servers.remote-tools]\n"
    "# url = \"http://localhost:8080/mcp\"\n";

// The default_provider the template names.
inline constexpr std::string_view kDefaultConfigTemplateProvider = "anthropic";

}  // namespace velmoran::config
