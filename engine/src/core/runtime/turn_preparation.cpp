/*
 * Gathers what a turn needs before it runs: the stored conversation (created and saved on first
 * use), the identity text and the contents of the conversation's skills. The file work runs on the
 * blocking pool, and prepare_turn and list_stored_sessions wait for it with join. An existing
 * conversation keeps the skill list it was saved with; session skills count only when a
 * conversation is first created.
 */
#include "velmoran/runtime/turn_preparation.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/store/skill.h"
#include "velmoran/store/text_file.h"

namespace velmoran::runtime {

namespace {

Result<store::Conversation> load_or_create(const TurnPaths& paths,
                                           const std::vector<std::string>& session_skills,
                                           std::string_view model, std::string_view provider,
                                           const Uuid& id) {
  struct stat status {};
  // A successful stat of the metadata file means the conversation exists, so it is loaded as
  // stored; any stat failure takes the creation path.
  if (::stat(store::metadata_path(paths.history_dir, id).c_str(), &status) == 0) {
    return store::load_conversation(paths.history_dir, id);
  }
  store::Conversation conversation;
  store::ConversationMeta& meta = conversation.meta;
  meta.id = id;
  meta.created_at = now_utc();
  meta.updated_at = meta.created_at;
  meta.model = std::string(model);
  meta.provider = std::string(provider);
  meta.skills = merge_skill_names(paths.default_skills, session_skills);
  // The new conversation is saved before returning, so a save failure fails the turn.
  VELMORAN_TRY(store::save_conversation(paths.history_dir, conversation));
  return conversation;
}

// Read at every turn, never cached: an edited identity applies to the next
// prompt.
Result<std::string> read_identity(const std::filesystem::path& path) {
  Result<std::string> text = store::read_text_file(path);
  // Only a not-found error falls back to the built-in identity; any other read failure fails the
  // turn.
  if (!text && text.error().io() != nullptr && text.error().io()->is_not_found()) {
    return std::string(kDefaultIdentity);
  }
  return text;
}

}  // namespace

// Builds an order-preserving union with defaults first, dropping repeats even within one list:
// defaults {a, b} and session {b, c, a} give {a, b, c}.
std::vector<std::string> merge_skill_names(const std::vector<std::string>& defaults,
                                           const std::vector<std::string>& session) {
  std::vector<std::string> merged;
  for (const std::vector<std::string>* names : {&defaults, &session}) {
    for (const std::string& name : *names) {
      if (std::find(merged.begin(), merged.end(), name) == merged.end()) merged.push_back(name);
    }
  }
  return merged;
}

Result<PreparedTurn> prepare_turn_blocking(const TurnPaths& paths,
                                           const std::vector<std::string>& session_skills,
                                           std::string_view model, std::string_view provider,
                                           const Uuid& id) {
  PreparedTurn prepared;
  prepared.conversation = VELMORAN_TRY(load_or_create(paths, session_skills, model, provider, id));
  prepared.system_prompt.identity = VELMORAN_TRY(read_identity(paths.identity_file));
  // Skills load in the order stored in the conversation's metadata, not the session's current
  // list.
  for (const std::string& name : prepared.conversation.meta.skills) {
    Result<std::string> content = store::resolve_skill_path(paths.skills_dir, name);
    // A skill that went missing or was never valid must not stop the turn.
    if (!content) continue;
    prepared.system_prompt.skills.push_back(core::LoadedSkill{name, std::move(content).value()});
  }
  return prepared;
}

Result<PreparedTurn> prepare_turn(TurnPaths paths, std::vector<std::string> session_skills,
                                  std::string model, std::string provider, const Uuid& id) {
  // The arguments are moved into the task so it owns its data; join blocks the caller until the
  // work finishes.
  return spawn_blocking([paths = std::move(paths), session_skills = std::move(session_skills),
                         model = std::move(model), provider = std::move(provider), id] {
           return prepare_turn_blocking(paths, session_skills, model, provider, id);
         })
      .join();
}

Result<std::vector<store::ConversationMeta>> list_stored_sessions(
    const std::filesystem::path& history_dir,
    const std::optional<std::filesystem::path>& cwd_filter) {
  return spawn_blocking([history_dir, filter = cwd_filter]() mutable {
           if (filter) {
             std::error_code error;
             std::filesystem::path canonical = std::filesystem::canonical(*filter, error);
             // When canonicalizing fails, for example on a path that does not exist, the filter is
             // used as given.
             if (!error) filter = std::move(canonical);
           }
           return store::list_stored_conversations(history_dir, filter);
         })
      .join();
}

}  // namespace velmoran::runtime
