/*
 * Reads, saves and deletes named markdown files in a folder, and lists a profile's subagent
 * definitions. Each markdown call first turns the name into folder/name plus the skill extension
 * through named_markdown_path, which refuses names the skill store rejects. delete_skill removes
 * the skill file, then drops the name from the profile's default skills. Only when the name was
 * listed there does it restart that profile's connections.
 */
#include "velmoran/app/commands/agent_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/base/atomic_file.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/store/skill.h"
#include "velmoran/store/text_file.h"
#include "velmoran/subagents/definition.h"

namespace velmoran::app {

namespace {

AppError app_error_from_file_error(const EngineError& error) {
  // I/O errors keep their kind; any other engine error becomes a generic error carrying its text.
  if (const IoError* io = error.io()) return app_error_from_io(*io);
  return AppError::other(error.to_string());
}

SubagentDto subagent_dto(subagents::SubagentDefinition definition) {
  return SubagentDto{std::move(definition.name),  std::move(definition.description),
                     std::move(definition.model), std::move(definition.provider),
                     std::move(definition.tools), definition.max_iterations};
}

}  // namespace

AppResult<std::filesystem::path> named_markdown_path(const std::filesystem::path& folder,
                                                     std::string_view name) {
  // The engine refuses the same names when it looks a skill up, so a name
  // saved here is always one the engine can find again.
  if (!store::validate_skill_name(name).has_value())
    return AppError::invalid(fill_placeholders(kInvalidMarkdownName, {name}));
  // For example, "review" becomes folder/"review" followed by the skill extension.
  return folder / (std::string(name) + std::string(store::kSkillFileExtension));
}

AppResult<std::vector<SubagentDto>> list_subagents(const std::filesystem::path& profile_dir) {
  auto definitions = subagents::load_subagent_definitions(profile_dir / kAgentsFolder);
  // A failure to load the definitions fails the whole listing; no partial list is returned.
  if (!definitions.has_value()) return AppError::other(definitions.error().to_string());
  std::vector<SubagentDto> listed;
  listed.reserve(definitions->size());
  for (auto& definition : *definitions)
    listed.push_back(subagent_dto(std::move(definition)));
  return listed;
}

AppResult<std::string> read_markdown_file(const std::filesystem::path& folder,
                                          std::string_view name) {
  const std::filesystem::path path = VELMORAN_TRY(named_markdown_path(folder, name));
  auto text = store::read_text_file(path);
  if (!text.has_value()) return app_error_from_file_error(text.error());
  return std::move(text).value();
}

AppResult<void> save_markdown_file(const std::filesystem::path& folder, std::string_view name,
                                   std::string_view content) {
  const std::filesystem::path path = VELMORAN_TRY(named_markdown_path(folder, name));
  std::error_code error;
  // The folder and its parents are created first, so a save into a folder that does not yet exist
  // works; an existing folder is not an error.
  std::filesystem::create_directories(folder, error);
  if (error) return app_error_from_io(IoError::from_error_code(error));
  auto written = write_file_atomically(path, content);
  if (!written.has_value()) return app_error_from_file_error(written.error());
  return AppResult<void>::ok();
}

AppResult<void> delete_markdown_file(const std::filesystem::path& folder, std::string_view name) {
  const std::filesystem::path path = VELMORAN_TRY(named_markdown_path(folder, name));
  // unlink, not std::filesystem::remove: a missing file must be an error,
  // and a folder named like a skill file must not be removed.
  if (::unlink(path.c_str()) != 0) return app_error_from_io(IoError::from_errno(errno));
  return AppResult<void>::ok();
}

AppResult<void> delete_skill(const RwLock<ConnectionRegistry>& registry,
                             const ProfileRuntime& profile, std::string_view name,
                             const CancellationToken& token) {
  // The file is removed before the settings are touched, so a failed delete leaves the default
  // skills as they were.
  VELMORAN_TRY(delete_markdown_file(profile.dir / kSkillsFolder, name));
  bool was_default = false;
  VELMORAN_TRY(update_config_document_if(profile.dir, [&](config::Config& settings) {
    auto& skills = settings.default_skills;
    // Only the first entry goes; a duplicate further on stays as written.
    const auto listed = std::find(skills.begin(), skills.end(), name);
    was_default = listed != skills.end();
    if (was_default) skills.erase(listed);
    // The result and was_default both report whether the name was listed.
    return AppResult<bool>(was_default);
  }));
  // A skill that was not a default changes nothing the running agents use, so nothing is
  // restarted.
  if (!was_default) return AppResult<void>::ok();
  return restart_profile_connections(registry, profile.id, token);
}

}  // namespace velmoran::app
