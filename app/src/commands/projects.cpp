/*
 * Manages project folders attached to profiles. Each project is a row holding a UUID id, its
 * owning profile, a name and a canonical path; opening a project starts an agent connection whose
 * id comes from project_connection_id. Folders being added or moved pass through
 * check_project_folder, which canonicalizes the path and refuses non-folders, the filesystem root,
 * any overlap with the data directory, and a path the same profile already uses. Removing a
 * project, changing its shell permission or moving it first stops its connection and is refused
 * while a chat is running. The DTOs add live facts, such as whether the connection is open,
 * whether the folder is missing, whether it is the home folder, and which other profiles use the
 * same path.
 */
#include "velmoran/app/commands/projects.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "commands/statements.h"
#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran::app {

namespace {

constexpr std::string_view kInsertProject =
    "INSERT INTO projects (id, profile_id, name, path) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kRenameProject = "UPDATE projects SET name = ?2 WHERE id = ?1";
constexpr std::string_view kDeleteProject = "DELETE FROM projects WHERE id = ?1";
constexpr std::string_view kSetAllowShell = "UPDATE projects SET allow_shell = ?2 WHERE id = ?1";
constexpr std::string_view kRelocateProject = "UPDATE projects SET path = ?2 WHERE id = ?1";
// unixepoch() is SQLite's current Unix time in seconds.
constexpr std::string_view kTouchProject =
    "UPDATE projects SET last_opened_at = unixepoch() WHERE id = ?1";

bool is_folder(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows symbolic links, so a link to a folder counts as a folder; any stat failure reads
  // as not a folder.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// HOME when set and not empty, else the account's home folder.
std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  // If the passwd entry needs more than this buffer, getpwuid_r fails and no home folder is
  // returned.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> canonical_home() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  std::error_code error;
  // The home folder is canonicalized so it can be compared with stored project paths, which are
  // canonical too.
  auto canonical = std::filesystem::canonical(*home, error);
  if (error) return std::nullopt;
  return canonical;
}

// Component by component; equal paths count as inside.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto inner_part = inner.begin();
  for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part) {
    if (outer_part->empty()) continue;  // a trailing separator
    // Comparing whole components means "/a/bc" is not inside "/a/b", which a plain text prefix
    // test would get wrong.
    if (inner_part == inner.end() || *inner_part != *outer_part) return false;
    ++inner_part;
  }
  // Reaching this point means every component of outer matched; inner may have more.
  return true;
}

bool same_path(const std::filesystem::path& left, const std::filesystem::path& right) {
  // Mutual containment means the same components, ignoring a trailing separator.
  return is_within(left, right) && is_within(right, left);
}

std::string path_text(const std::filesystem::path& path) {
  return decode_lossy(path.native());
}

// The operating system's error as "<description> (os error N)".
std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

AppError project_not_found(std::string_view id) {
  return AppError::not_found(fill_placeholders(kProjectNotFound, {id}));
}

AppResult<ProjectRecord> find_project_in_db(AppState& state, std::string_view id) {
  const auto records = VELMORAN_TRY(query_projects(*state.db));
  return find_project(records, id);
}

}  // namespace

AppResult<ProjectRecord> find_project(const std::vector<ProjectRecord>& records,
                                      std::string_view id) {
  for (const ProjectRecord& record : records) {
    if (record.id == id) return record;
  }
  return project_not_found(id);
}

AppResult<std::vector<ProjectDto>> project_dtos(AppState& state,
                                                const std::vector<ProjectRecord>& projects,
                                                const std::vector<ProjectRecord>& all) {
  // Profile names for also_used_by come from a single listing of every profile row.
  const auto profile_rows = VELMORAN_TRY(list_profile_rows(*state.db));
  const auto home = canonical_home();
  std::vector<ProjectDto> out;
  out.reserve(projects.size());
  for (const ProjectRecord& project : projects) {
    ProjectDto dto;
    dto.id = project.id;
    dto.profile_id = project.profile_id;
    dto.name = project.name;
    dto.path = project.path;
    dto.created_at = project.created_at;
    dto.last_opened_at = project.last_opened_at;
    dto.connection_id = project_connection_id(project);
    for (const ProjectRecord& other : all) {
      // Each project with the same path under another profile adds that profile; a project whose
      // profile row is missing adds nothing.
      if (other.path != project.path || other.profile_id == project.profile_id) continue;
      for (const ProfileRow& row : profile_rows) {
        if (row.id == other.profile_id) {
          dto.also_used_by.push_back({row.id, row.settings.name});
          break;
        }
      }
    }
    // is_open reflects the registry at this moment and can change right afterwards.
    dto.is_open = get_connection(state.connections, dto.connection_id) != nullptr;
    // Checked live, so a folder deleted after the row was added shows as missing while the row
    // remains.
    dto.folder_missing = !is_folder(project.path);
    // If the home folder can't be found or resolved, no project is marked as home.
    dto.is_home_dir = home.has_value() && same_path(project.path, *home);
    dto.allow_shell = project.allow_shell;
    out.push_back(std::move(dto));
  }
  return out;
}

AppResult<ProjectDto> project_dto(AppState& state, std::string_view id) {
  const auto all = VELMORAN_TRY(query_projects(*state.db));
  const ProjectRecord record = VELMORAN_TRY(find_project(all, id));
  // {record} builds a one-element vector, so front() is this project's DTO.
  auto dtos = VELMORAN_TRY(project_dtos(state, {record}, all));
  return std::move(dtos.front());
}

AppResult<std::filesystem::path> check_project_folder(AppState& state, std::string_view profile_id,
                                                      std::string_view path_text_typed,
                                                      std::optional<std::string_view> leave_out) {
  const std::string_view trimmed = trim_white_space(path_text_typed);
  if (trimmed.empty()) return AppError::invalid(std::string(kChooseProjectFolder));
  std::error_code error;
  // canonical resolves '..' and symbolic links and requires the path to exist; a relative path is
  // resolved against the process's working directory. A missing path fails as not found, with the
  // OS message.
  const std::filesystem::path canonical =
      std::filesystem::canonical(std::filesystem::path(trimmed), error);
  if (error)
    return AppError::not_found(fill_placeholders(kCantOpenFolder, {trimmed, os_error_text(error)}));
  const std::string text = path_text(canonical);
  if (!is_folder(canonical)) return AppError::invalid(fill_placeholders(kNotAFolder, {text}));
  // The filesystem root on its own is refused as the whole disk.
  if (canonical == canonical.root_path()) return AppError::invalid(std::string(kWholeDisk));
  std::filesystem::path data_dir = std::filesystem::canonical(state.data_dir, error);
  // If the data directory can't be canonicalized, its path is compared as given.
  if (error) data_dir = state.data_dir;
  // The check runs in both directions: a project can neither sit inside the data folder nor
  // contain it, so choosing the data folder's parent is refused too.
  if (is_within(canonical, data_dir) || is_within(data_dir, canonical))
    return AppError::invalid(fill_placeholders(kOverlapsDataFolder, {text}));
  const auto records = VELMORAN_TRY(query_projects(*state.db));
  for (const ProjectRecord& record : records) {
    // Duplicates are only checked within one profile. Another profile may use the same folder,
    // which also_used_by then reports.
    if (record.profile_id != profile_id || record.path != text) continue;
    // leave_out lets a project be moved onto its own current path.
    if (leave_out && record.id == *leave_out) continue;
    return AppError::invalid(fill_placeholders(kAlreadyProject, {text, record.name}));
  }
  return canonical;
}

AppResult<void> stop_project_connection(AppState& state, const ProjectRecord& project) {
  const std::string connection_id = project_connection_id(project);
  const auto connection = get_connection(state.connections, connection_id);
  // With no connection open, there is nothing to stop.
  if (!connection) return AppResult<void>::ok();
  // An empty is_busy result means a chat is running, so the change is refused and the connection
  // is left in place.
  if (!connection->is_busy().has_value())
    return AppError::invalid(fill_placeholders(kProjectChatRunning, {project.name}));
  (void)unregister_connection(state.connections, connection_id);
  return AppResult<void>::ok();
}

AppResult<std::vector<ProjectDto>> list_projects(AppState& state,
                                                 const std::optional<std::string>& profile_id) {
  const auto active = VELMORAN_TRY(get_active_profile_id(state));
  // An explicit profile id wins over the active one; with neither, the list is empty.
  const std::optional<std::string> listed = profile_id ? profile_id : active;
  if (!listed) return std::vector<ProjectDto>();
  const auto all = VELMORAN_TRY(query_projects(*state.db));
  std::vector<ProjectRecord> kept;
  for (const ProjectRecord& record : all) {
    if (record.profile_id == *listed) kept.push_back(record);
  }
  return project_dtos(state, kept, all);
}

AppResult<ProjectDto> add_project(AppState& state, std::string_view profile_id,
                                  const std::optional<std::string>& name, std::string_view path) {
  const auto profile = VELMORAN_TRY(lookup_profile(state, std::string(profile_id)));
  const std::filesystem::path folder =
      VELMORAN_TRY(check_project_folder(state, profile->id, path, std::nullopt));
  // A blank or absent name falls back to the folder's last component, so "/work/notes" gives
  // "notes".
  std::string project_name = name ? std::string(trim_white_space(*name)) : std::string();
  if (project_name.empty()) project_name = path_text(folder.filename());
  // A fresh random UUID serves as the id, independent of the name and the path.
  const std::string id = Uuid::new_v4().to_string();
  const std::string text = path_text(folder);
  VELMORAN_TRY(execute_statement(*state.db, kInsertProject,
                                 {std::string_view(id), std::string_view(profile->id),
                                  std::string_view(project_name), std::string_view(text)}));
  analytics_capture(*state.analytics, kProjectAddedEvent, json::Json::object());
  return project_dto(state, id);
}

AppResult<ProjectDto> rename_project(AppState& state, std::string_view id, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return AppError::invalid(std::string(kProjectNeedsName));
  // The trimmed name is stored; zero changed rows means the id is unknown.
  const std::int64_t changed =
      VELMORAN_TRY(execute_statement(*state.db, kRenameProject, {id, trimmed}));
  if (changed == 0) return project_not_found(id);
  return project_dto(state, id);
}

AppResult<void> remove_project(AppState& state, std::string_view id) {
  const ProjectRecord record = VELMORAN_TRY(find_project_in_db(state, id));
  // The connection is stopped before the row is deleted, so a running chat blocks removal and
  // leaves the row.
  VELMORAN_TRY(stop_project_connection(state, record));
  VELMORAN_TRY(execute_statement(*state.db, kDeleteProject, {id}));
  return AppResult<void>::ok();
}

AppResult<ProjectDto> set_project_allow_shell(AppState& state, std::string_view id,
                                              std::optional<bool> allow_shell) {
  const ProjectRecord record = VELMORAN_TRY(find_project_in_db(state, id));
  VELMORAN_TRY(stop_project_connection(state, record));
  SqlParam stored;
  // Only a given value is turned into 1 or 0; otherwise the default-constructed parameter is
  // bound.
  if (allow_shell) stored = std::int64_t{*allow_shell ? 1 : 0};
  const std::int64_t changed =
      VELMORAN_TRY(execute_statement(*state.db, kSetAllowShell, {id, stored}));
  if (changed == 0) return project_not_found(id);
  return project_dto(state, id);
}

AppResult<ProjectDto> relocate_project(AppState& state, std::string_view id,
                                       std::string_view path) {
  const ProjectRecord record = VELMORAN_TRY(find_project_in_db(state, id));
  const std::filesystem::path folder =
      VELMORAN_TRY(check_project_folder(state, record.profile_id, path, record.id));
  const std::string text = path_text(folder);
  // The folder is checked before the connection is stopped, so an invalid path leaves the
  // connection running.
  VELMORAN_TRY(stop_project_connection(state, record));
  const std::int64_t changed =
      VELMORAN_TRY(execute_statement(*state.db, kRelocateProject, {id, std::string_view(text)}));
  if (changed == 0) return project_not_found(id);
  return project_dto(state, id);
}

AppResult<std::string> open_project(AppState& state, std::string_view id) {
  const ProjectRecord record = VELMORAN_TRY(find_project_in_db(state, id));
  const auto profile = VELMORAN_TRY(lookup_profile(state, record.profile_id));
  std::string connection_id =
      VELMORAN_TRY(start_project_connection(profile, state.events, state.connections, record));
  VELMORAN_TRY(execute_statement(*state.db, kTouchProject, {id}));
  analytics_capture(*state.analytics, kProjectOpenedEvent, json::Json::object());
  return connection_id;
}

}  // namespace velmoran::app
