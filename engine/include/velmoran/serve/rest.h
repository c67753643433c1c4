// The read-only REST side of `velmoran serve`: GET requests under "/api/"
// answered with JSON from one engine. What each path answers:
//   /api/config          {"work_dir", "default_provider", "max_iterations",
//                         "allow_shell", "default_skills", "providers":
//                         {name: {"kind"?, "api_base", "default_model",
//                         "models", "effort"}}}; never an API key, the name of
//                         a key's variable, nor an MCP server's environment
//                         or headers
//   /api/skills          ["name", ...], the skills folder's skills
//   /api/mcp-servers     [{"name", "transport", "connected", "tool_count",
//                         "error"}], one per configured server
//   /api/tools           [{"type": "function", "function": {"name",
//                         "description", "parameters"}}], every tool offered
//   /api/models          {"default_provider", "providers": {name:
//                         {"default_model", "models"}}}
//   /api/sessions        [meta, ...], newest first
//   /api/sessions/{id}   {"meta", "messages"}; the id must be a UUID
// Stored records take the conversation files' JSON form.
//
// Threading: `answer_rest_get` may run on several threads at once; it blocks
// while it reads the history and skills folders.
#pragma once

#include <string>
#include <string_view>

#include "velmoran/client/engine_client.h"

namespace velmoran::serve {

// Error bodies: {"error": text}.
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kInvalidSessionId = "invalid session id";
inline constexpr std::string_view kSessionNotFound = "session not found";

struct RestAnswer {
  unsigned status = 200;
  // JSON text.
  std::string body;
};

// The answer to GET `target` (the request line's target; a query is
// ignored). 404 kNotFound for any other path; 400 kInvalidSessionId for a
// session id that is not a UUID (nothing is read then); 404
// kSessionNotFound for a session not stored; 500 with the engine error's
// text when a folder or file cannot be read.
RestAnswer answer_rest_get(const client::EngineClient& engine, std::string_view target);

}  // namespace velmoran::serve
