// Preparing a prompt turn, and listing the stored sessions.
//
// Before every prompt turn the session's conversation record is loaded (or
// created and saved when the session has none yet), the agent's identity file
// is read afresh and the session's skills are loaded, so an edit to the
// identity or a skill applies at the next prompt without a restart:
//
//   auto prepared = VELMORAN_TRY(runtime::prepare_turn(paths, entry.skills,
//                                                      entry.settings.model,
//                                                      entry.settings.name, entry.uuid));
//
// Threading: `prepare_turn` and `list_stored_sessions` do their file work on
// the blocking pool and block the caller until it is done; the `_blocking`
// forms do it on the calling thread. None touches the session table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/base/uuid.h"
#include "velmoran/core/context.h"
#include "velmoran/store/conversation.h"

namespace velmoran::runtime {

// The identity of a turn whose identity file does not exist.
inline constexpr std::string_view kDefaultIdentity =
    "You are Velmoran, a multipurpose, multiprovider LLM agent.";

// What turn preparation needs of the engine, fixed when the engine is built.
struct TurnPaths {
  std::filesystem::path history_dir;
  std::filesystem::path skills_dir;
  // "system.md" in the engine's data folder.
  std::filesystem::path identity_file;
  // The settings' default_skills.
  std::vector<std::string> default_skills;
};

struct PreparedTurn {
  // The stored record, or the new one just saved.
  store::Conversation conversation;
  // The identity always present; the skills that could be loaded.
  core::SystemPrompt system_prompt;
};

// `defaults` followed by `session`, each name once (the first occurrence
// counts; names compare byte for byte).
std::vector<std::string> merge_skill_names(const std::vector<std::string>& defaults,
                                           const std::vector<std::string>& session);

// The preparation, on the calling thread:
// 1. The conversation: loaded when the status of "<id>.json" can be read
//    (its load error fails the turn); otherwise a new record (created and
//    updated now, `model` and `provider` as given, skills the merged names
//    of the defaults and `session_skills`, nothing else) saved at once (its
//    save error fails the turn). A stored record keeps its own skills.
// 2. The identity: the identity file's whole text, unchanged;
//    kDefaultIdentity when the file does not exist; any other read failure
//    (not UTF-8, a folder in its place, no permission) fails with Io (a new
//    record stays saved).
// 3. The skills: each name of the record's skills, in order, through
//    `store::resolve_skill_path`; a skill that fails to load is left out
//    without a message.
// Blocking file I/O.
Result<PreparedTurn> prepare_turn_blocking(const TurnPaths& paths,
                                           const std::vector<std::string>& session_skills,
                                           std::string_view model, std::string_view provider,
                                           const Uuid& id);

// `prepare_turn_blocking` run on the blocking pool; the caller waits for it.
// Errors: those of the preparation; TaskJoin when the pool's job failed.
Result<PreparedTurn> prepare_turn(TurnPaths paths, std::vector<std::string> session_skills,
                                  std::string model, std::string provider, const Uuid& id);

// The metadata of every session stored in `history_dir`, newest first, as
// `store::list_stored_conversations` gives it; `cwd_filter`, when given, is
// made canonical first (left as given when that fails). The listing runs on
// the blocking pool; the caller waits for it. Errors: Io from the listing;
// TaskJoin when the pool's job failed.
Result<std::vector<store::ConversationMeta>> list_stored_sessions(
    const std::filesystem::path& history_dir,
    const std::optional<std::filesystem::path>& cwd_filter);

}  // namespace velmoran::runtime
