/*
 * Creates, lists, updates, activates and deletes agent profiles. Each profile is a row in the
 * profiles table, a folder under the data directory's profiles folder, and a set of app-state keys
 * sharing a prefix. Creation validates the settings, derives a unique slug id and writes
 * everything through write_new_profile; on failure it removes the records and the folder again,
 * and only on success registers the runtime. Deletion refuses the active profile or one with a
 * running chat, removes its database records in one transaction, drops the runtime and its
 * connections, then removes the folder.
 */
#include "velmoran/app/commands/profiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "commands/statements.h"
#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/commands/onboarding.h"
#include "velmoran/app/commands/profile_start.h"
#include "velmoran/app/commands/shared_memory.h"
#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {

namespace {

// The ?N placeholders are bound in the order of the parameter list given to execute_statement.
constexpr std::string_view kInsertProfile =
    "INSERT INTO profiles (id, name, template, description, icon, color)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kUpdateProfile =
    "UPDATE profiles SET name = ?2, description = ?3, icon = ?4, color = ?5 WHERE id = ?1";
constexpr std::string_view kDeleteProfileRow = "DELETE FROM profiles WHERE id = ?1";
constexpr std::string_view kDeleteProfileProjects = "DELETE FROM projects WHERE profile_id = ?1";
// Deletes every key whose first length(?1) characters equal ?1, so a key matches only when it
// starts with the prefix; unlike LIKE, '_' and '%' in an id match only themselves.
constexpr std::string_view kDeleteProfileKeys =
    "DELETE FROM app_state WHERE substr(key, 1, length(?1)) = ?1";

std::string trim(std::string_view text) {
  return std::string(trim_white_space(text));
}

// An id counts as taken when a row already uses it or when anything at all exists at its folder
// path.
bool profile_id_taken(std::string_view candidate, const std::vector<ProfileRow>& rows,
                      const std::filesystem::path& data_dir) {
  for (const ProfileRow& row : rows) {
    if (row.id == candidate) return true;
  }
  struct stat status {};
  // lstat does not follow links, so even a dangling symbolic link at that path makes the id taken.
  return ::lstat((data_dir / kProfilesFolder / candidate).c_str(), &status) == 0;
}

// Gives the new profile's settings file the source profile's default
// provider, editing it in place; nothing else of the source is copied.
AppResult<void> copy_default_provider(const ProfileRuntime& source, const ProfileRuntime& target) {
  const config::Config settings = VELMORAN_TRY(load_config_file(source.dir));
  return update_config_document(
      target.dir, [&](config::Config& copy) { copy.default_provider = settings.default_provider; });
}

// Steps 9 to 13 of a new profile: everything that the undo takes back.
AppResult<void> write_new_profile(AppState& state, const ProfileRuntime& profile,
                                  const ProfileRuntime* provider_source,
                                  const std::string& template_id, const ProfileSettings& settings) {
  // Files come before the database writes, so the undo in create_profile removes whatever was
  // reached, whichever step fails.
  VELMORAN_TRY(ensure_profile_layout(profile));
  if (provider_source != nullptr) VELMORAN_TRY(copy_default_provider(*provider_source, profile));
  // This is read from the runtime, which was built with the request already dropped when there is
  // no shared store.
  const bool shares_memory = profile.shares_memory();
  if (shares_memory) VELMORAN_TRY(set_up_shared_memory_skill(profile));
  VELMORAN_TRY(
      execute_statement(*state.db, kInsertProfile,
                        {std::string_view(profile.id), std::string_view(settings.name),
                         std::string_view(template_id), std::string_view(settings.description),
                         std::string_view(settings.icon), std::string_view(settings.color)}));
  VELMORAN_TRY(set_shared_memory_flag(*state.db, profile.id, shares_memory));
  return AppResult<void>::ok();
}

// Whether `id` can name a folder directly under "profiles": one plain
// component, so removing the folder can never reach outside it.
bool is_plain_folder_name(std::string_view id) {
  // An empty id, ".", "..", or one containing '/' or a NUL byte is refused, and delete_profile
  // then leaves that folder in place.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

std::string profile_slug_base(std::string_view name) {
  std::string slug;
  // The trimmed name "  My Agent 2! " becomes "my-agent-2". Letters are lowercased, each run of
  // other characters becomes a single '-', and trailing dashes are cut.
  for (const char c : trim(name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= '0' && byte <= '9') {
      slug.push_back(c);
    } else if (byte >= 'a' && byte <= 'z') {
      slug.push_back(c);
    } else if (byte >= 'A' && byte <= 'Z') {
      slug.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if (byte >= 0x80 && (byte & 0xC0) == 0x80) {
      // A continuation byte: its character already counted once.
    } else if (!slug.empty() && slug.back() != '-') {
      // The lead byte of a multi-byte character lands here while its continuation bytes are
      // skipped, so "Crème" becomes "cr-me". A dash is never added at the start or after another
      // dash.
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-')
    slug.pop_back();
  // A name with no ASCII letter or digit, such as one that is all punctuation, falls back to
  // kFallbackProfileId; profile_slug then makes even that unique.
  if (slug.empty()) slug = kFallbackProfileId;
  return slug;
}

std::string profile_slug(std::string_view name, const std::vector<ProfileRow>& rows,
                         const std::filesystem::path& data_dir) {
  const std::string base = profile_slug_base(name);
  if (!profile_id_taken(base, rows, data_dir)) return base;
  // Tries base-2, base-3 and so on until one is free: with "agent" and "agent-2" taken, the result
  // is "agent-3".
  for (std::uint64_t counter = 2;; ++counter) {
    std::string candidate = base + "-" + std::to_string(counter);
    if (!profile_id_taken(candidate, rows, data_dir)) return candidate;
  }
}

AppResult<ProfileSettings> validate_profile_settings(ProfileSettings settings) {
  // Every field is trimmed. Only an empty name is an error; the other fields may be empty.
  ProfileSettings trimmed{trim(settings.name), trim(settings.description), trim(settings.icon),
                          trim(settings.color)};
  if (trimmed.name.empty()) return AppError::invalid(std::string(kAgentNeedsName));
  return trimmed;
}

// Fails if the row has no loaded runtime; the folder and the shared-memory flag are taken from the
// runtime, not from the row.
AppResult<ProfileDto> profile_dto(AppState& state, const ProfileRow& row) {
  const auto runtime = VELMORAN_TRY(lookup_profile(state, row.id));
  const auto active = VELMORAN_TRY(get_active_profile_id(state));
  ProfileDto dto;
  dto.id = row.id;
  dto.name = row.settings.name;
  dto.description = row.settings.description;
  dto.icon = row.settings.icon;
  dto.color = row.settings.color;
  dto.template_id = row.template_id;
  dto.created_at = row.created_at;
  dto.is_active = active.has_value() && *active == row.id;
  dto.onboarded = VELMORAN_TRY(profile_onboarded(*state.db, row.id));
  dto.embedded_connection_id = default_connection_id(*runtime);
  dto.dir = decode_lossy(runtime->dir.native());
  dto.shared_memory = runtime->shares_memory();
  return dto;
}

AppResult<ProfileDto> profile_dto_by_id(AppState& state, std::string_view id) {
  const auto rows = VELMORAN_TRY(list_profile_rows(*state.db));
  for (const ProfileRow& row : rows) {
    if (row.id == id) return profile_dto(state, row);
  }
  return AppError::not_found(fill_placeholders(kProfileNotFound, {id}));
}

AppResult<void> delete_profile_records(AppDb& db, std::string_view id) {
  auto guard = VELMORAN_TRY(lock_app_db(db));
  sqlite::Database& connection = *guard;
  // The app-db guard is held across the whole transaction, so no other caller can use the
  // connection between BEGIN and COMMIT.
  if (auto began = connection.execute_script("BEGIN DEFERRED"); !began)
    return app_error_from_db(began.error());
  // Filling the key pattern with an empty suffix gives the text that this profile's keys built
  // from the pattern start with; kDeleteProfileKeys matches on that prefix.
  const std::string key_prefix = fill_placeholders(kProfileKeyPattern, {id, ""});
  auto deleted = [&]() -> AppResult<void> {
    VELMORAN_TRY(run_statement(connection, kDeleteProfileRow, {id}));
    VELMORAN_TRY(run_statement(connection, kDeleteProfileProjects, {id}));
    VELMORAN_TRY(run_statement(connection, kDeleteProfileKeys, {std::string_view(key_prefix)}));
    if (auto committed = connection.execute_script("COMMIT"); !committed)
      return app_error_from_db(committed.error());
    return AppResult<void>::ok();
  }();
  // A rollback is only attempted while a transaction is still open. is_autocommit is true once
  // COMMIT has succeeded or SQLite has already ended the transaction.
  if (!deleted.has_value() && !connection.is_autocommit()) {
    (void)connection.execute_script("ROLLBACK");
  }
  return deleted;
}

// The stored value is written before the in-memory copy, so a failed database write leaves memory
// unchanged.
AppResult<void> set_active_server_id(AppState& state, std::optional<std::string> server_id) {
  if (server_id) {
    VELMORAN_TRY(set_app_state_value(*state.db, kActiveServerKey, *server_id));
  } else {
    VELMORAN_TRY(clear_app_state_key(*state.db, kActiveServerKey));
  }
  auto active = VELMORAN_TRY(state.active_server_id.write());
  *active = std::move(server_id);
  return AppResult<void>::ok();
}

AppResult<std::vector<ProfileDto>> list_profiles(AppState& state) {
  const auto rows = VELMORAN_TRY(list_profile_rows(*state.db));
  std::vector<ProfileDto> out;
  out.reserve(rows.size());
  // A single row without a loaded runtime makes the whole listing fail.
  for (const ProfileRow& row : rows)
    out.push_back(VELMORAN_TRY(profile_dto(state, row)));
  return out;
}

AppResult<ProfileDto> create_profile(AppState& state, CreateProfile::Args args) {
  // Only the first built-in template is accepted.
  if (args.template_id != kBuiltInTemplates.front().id)
    return AppError::invalid(fill_placeholders(kUnknownTemplate, {args.template_id}));
  const ProfileSettings settings =
      VELMORAN_TRY(validate_profile_settings(std::move(args.settings)));
  // Without the shared store a request for shared memory is dropped.
  const bool shares_memory = args.shared_memory && state.shared_memory != nullptr;
  std::shared_ptr<ProfileRuntime> provider_source;
  // The provider source is looked up before an id is chosen, so an unknown source fails the call
  // before anything is written.
  if (args.default_provider_from)
    provider_source = VELMORAN_TRY(lookup_profile(state, *args.default_provider_from));
  const auto rows = VELMORAN_TRY(list_profile_rows(*state.db));
  const std::string id = profile_slug(settings.name, rows, state.data_dir);

  auto profile = new_profile_runtime(state.data_dir, id, state.shared_memory, shares_memory);
  auto written =
      write_new_profile(state, *profile, provider_source.get(), args.template_id, settings);
  // On failure the records and the folder are removed, their own errors are ignored, and the
  // original write error is returned.
  if (!written.has_value()) {
    (void)delete_profile_records(*state.db, id);
    (void)remove_folder_tree(profile->dir);
    return std::move(written).error();
  }
  // The runtime is registered only after everything has been written, so a failed creation never
  // leaves a loaded profile behind.
  VELMORAN_TRY(register_profile(state, profile));
  analytics_capture(*state.analytics, kAgentCreatedEvent,
                    {{"template", args.template_id}, {"shared_memory", shares_memory}});
  return profile_dto_by_id(state, id);
}

AppResult<ProfileDto> update_profile(AppState& state, std::string_view id,
                                     ProfileSettings settings) {
  const ProfileSettings trimmed = VELMORAN_TRY(validate_profile_settings(std::move(settings)));
  const std::int64_t changed = VELMORAN_TRY(
      execute_statement(*state.db, kUpdateProfile,
                        {id, std::string_view(trimmed.name), std::string_view(trimmed.description),
                         std::string_view(trimmed.icon), std::string_view(trimmed.color)}));
  // Zero changed rows means no profile has this id.
  if (changed == 0) return AppError::not_found(fill_placeholders(kProfileNotFound, {id}));
  return profile_dto_by_id(state, id);
}

AppResult<ProfileDto> set_active_profile(AppState& state, std::string_view id) {
  // The lookup comes first, so an unknown id fails before anything is stored.
  auto profile = VELMORAN_TRY(lookup_profile(state, std::string(id)));
  VELMORAN_TRY(set_app_state_value(*state.db, kActiveProfileKey, id));
  {
    // The write lock is released at the end of this block, before the calls below read the active
    // id.
    auto active = VELMORAN_TRY(state.active_profile_id.write());
    *active = std::string(id);
  }
  // Switching profiles clears the active server and then starts the new profile's default
  // connection in the background; a failed start does not fail the switch.
  VELMORAN_TRY(set_active_server_id(state, std::nullopt));
  (void)spawn_profile_start(state.shared_from_this(), std::move(profile));
  return profile_dto_by_id(state, id);
}

AppResult<void> delete_profile(AppState& state, std::string_view id) {
  const auto active = VELMORAN_TRY(get_active_profile_id(state));
  if (!active) return AppError::not_found(std::string(kNoAgentYet));
  // The active profile can't be deleted; another one has to be made active first.
  if (*active == id) return AppError::invalid(std::string(kSwitchBeforeDeleting));
  const auto profile = VELMORAN_TRY(lookup_profile(state, std::string(id)));
  const auto connections = profile_connections(state.connections, profile->id);
  for (const auto& connection : connections) {
    // An empty is_busy result means a chat is running, and any such connection blocks the delete
    // before anything is removed.
    if (!connection->is_busy().has_value())
      return AppError::invalid(std::string(kAgentChatRunning));
  }
  // Records are removed before the runtime and the connections, so a database failure leaves the
  // profile fully in place.
  VELMORAN_TRY(delete_profile_records(*state.db, id));
  {
    auto profiles = VELMORAN_TRY(state.profiles.write());
    profiles->erase(profile->id);
  }
  // Connections are unregistered after the profiles lock has been released.
  for (const auto& connection : connections)
    (void)unregister_connection(state.connections, connection->id());
  // An id that isn't a single plain component keeps its folder, and the delete still succeeds.
  if (!is_plain_folder_name(profile->id)) return AppResult<void>::ok();
  return remove_folder_tree(profile->dir);
}

AppResult<void> remove_folder_tree(const std::filesystem::path& folder) {
  // remove_all removes a symbolic link itself, never what it points at, at
  // every level (the top one included).
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  // A folder that is already gone counts as removed.
  if (error && error != std::errc::no_such_file_or_directory)
    return app_error_from_io(IoError::from_error_code(error));
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
