// The session-level pieces of the ACP agent server that several methods
// share: the mode state and configuration options a client shows as its
// selectors, the choice of a session's working folder, the update blocks
// for thinking text and tool-call arguments, and the pruning of the live
// session table.
//
// Threading: pure functions, except `prune_sessions`, which the caller runs
// under the session table's write lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "velmoran/base/clock.h"
#include "velmoran/base/json.h"
#include "velmoran/config/config.h"
#include "velmoran/core/agent_mode.h"
#include "velmoran/runtime/session_table.h"

namespace velmoran::acp {

inline constexpr std::string_view kCodeModeDescription =
    "Full tool access; tool calls request permission.";
inline constexpr std::string_view kArchitectModeDescription =
    "Read-only: inspects and plans without editing or executing.";
inline constexpr std::string_view kDefaultEffortDescription =
    "The provider's own default; no effort parameters sent.";

// The marker of thinking text on an agent_message_chunk's text content.
inline constexpr std::string_view kThinkingMetaKey = "kind";
inline constexpr std::string_view kThinkingMetaValue = "thinking";

// Live sessions idle longer than this are forgotten (exactly this is kept).
inline constexpr std::chrono::seconds kSessionIdleLimit{604800};
// Beyond this many live sessions the least recently used idle ones go.
inline constexpr std::size_t kMaxLiveSessions = 512;

// {"currentModeId", "availableModes": [code, architect]}.
json::Json session_mode_state(bool is_architect);

// The two select options "model" and "effort": one model option per model
// per configured provider (name order, list order, "_meta" {"provider"}),
// and the four efforts. Reads only `config.providers`.
json::Json session_config_options(const config::Config& config, std::string_view model,
                                  config::Effort effort);

// The session's working folder: the canonical `requested` when it is an
// existing folder inside the canonical `engine_work_dir` (whole components,
// equal counts), else `engine_work_dir` as given. Touches the file system.
std::filesystem::path resolve_session_cwd(const std::filesystem::path& requested,
                                          const std::filesystem::path& engine_work_dir);

// `path` made canonical, or as given when that fails.
std::filesystem::path canonical_or_given(const std::filesystem::path& path);

// The text content block of a thinking chunk: {"type": "text", "text",
// "_meta": {"kind": "thinking"}}.
json::Json thinking_chunk_update(std::string_view text);

// A tool call's argument text as JSON, or nothing when it is not JSON.
std::optional<json::Json> tool_call_raw_input(std::string_view arguments);

// Forgets idle sessions: first every one idle for more than
// kSessionIdleLimit, then, while more than kMaxLiveSessions remain, the
// least recently used. A session whose turn lock is held is never removed.
// The caller holds the table's write lock. Never blocks, never fails.
void prune_sessions(runtime::SessionTable::Map& sessions, SteadyTime now);

}  // namespace velmoran::acp
