/*
 * Keeps the shared file of model providers and every profile's copy of it in step with the
 * settings form. Saving checks the name and required fields before reading anything, merges the
 * input with any stored entry of the same trimmed name, and rewrites the shared file before any
 * profile's copy. Deleting is refused while a loaded profile still names the provider as its
 * default. Profile copies are all attempted even after one fails, and only the first failure is
 * reported. An analytics event is sent only when a save adds a name that was not there.
 */
#include "velmoran/app/commands/providers.h"

#include <optional>
#include <string>
#include <utility>

#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {

namespace {

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// Refuses a request before anything is read, in the order the form shows the
// fields.
AppResult<std::string> checked_name(std::string_view name, const ProviderInput& input) {
  // Only the name is trimmed here; the API base and default model are just tested for blankness
  // and are stored as given.
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return AppError::invalid(std::string(kProviderNameEmpty));
  if (is_blank(input.api_base)) return AppError::invalid(std::string(kApiBaseEmpty));
  if (is_blank(input.default_model)) return AppError::invalid(std::string(kDefaultModelEmpty));
  return std::string(trimmed);
}

// A blank or absent new key keeps the stored one, so the form can save
// other fields without ever having been shown the key.
std::optional<std::string> stored_key(const ProviderInput& input,
                                      const config::ProviderConfig* existing) {
  if (input.clear_api_key) return std::nullopt;
  if (input.api_key.has_value() && !is_blank(*input.api_key)) return input.api_key;
  return existing != nullptr ? existing->api_key : std::nullopt;
}

// Builds a fresh entry, not an edited copy: only the kind and the key can come from the stored
// entry. Every other field is taken wholly from the input, so a stored env var is dropped when the
// input's is absent or blank.
config::ProviderConfig provider_entry(ProviderInput input, const config::ProviderConfig* existing) {
  config::ProviderConfig entry;
  // With neither an input kind nor a stored entry, the kind stays unset, and provider_dto then
  // infers it from the name.
  if (input.kind.has_value()) {
    entry.kind = config_provider_kind_of(*input.kind);
  } else if (existing != nullptr) {
    entry.kind = existing->kind;
  }
  entry.api_key = stored_key(input, existing);
  entry.api_base = std::move(input.api_base);
  entry.default_model = std::move(input.default_model);
  entry.models = std::move(input.models);
  if (input.env_var.has_value() && !is_blank(*input.env_var)) entry.env_var = input.env_var;
  entry.timeout_secs = input.timeout_secs;
  entry.max_tokens = input.max_tokens;
  entry.context_window = input.context_window;
  // Off is written by leaving the key out, so files stay free of it.
  if (input.replay_thinking) entry.replay_thinking = true;
  // The effort is always taken from the input, even when a stored entry exists.
  entry.effort = config_effort_of(input.effort);
  return entry;
}

// Writes the shared file, then every profile's copy of it.
AppResult<void> store_providers(const AppState& state, const ProvidersMap& providers) {
  // If the shared file cannot be written, the call returns here and no profile copy is touched.
  VELMORAN_TRY(write_providers_file(providers_file_path(state), providers));
  return sync_providers_to_all_profiles(state, providers);
}

// The names of the loaded profiles whose default provider is `name`, oldest
// first. Profiles whose settings do not read cannot be using it.
AppResult<std::vector<std::string>> agents_defaulting_to(const AppState& state,
                                                         std::string_view name) {
  // Failing to list the rows fails the whole check, which makes delete_provider refuse. A row
  // whose profile cannot be looked up is skipped instead.
  const std::vector<ProfileRow> rows = VELMORAN_TRY(list_profile_rows(*state.db));
  std::vector<std::string> names;
  for (const ProfileRow& row : rows) {
    const AppResult<std::shared_ptr<ProfileRuntime>> profile = lookup_profile(state, row.id);
    if (!profile) continue;
    const AppResult<config::Config> settings = load_config_file((*profile)->dir);
    if (settings && settings->default_provider == name) names.push_back(row.settings.name);
  }
  return names;
}

// Joins with a comma and a space, for example {"a", "b"} gives "a, b". No names give an empty
// string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::filesystem::path providers_file_path(const AppState& state) {
  return state.data_dir / kProvidersFileName;
}

// Only whether a credential exists is copied, never the key itself. An unset kind is inferred from
// the name, and an absent replay flag reads as false.
ProviderDto provider_dto(const std::string& name, const config::ProviderConfig& provider) {
  ProviderDto dto;
  dto.name = name;
  dto.kind = provider_kind_name_of(provider.kind.value_or(config::infer_provider_kind(name)));
  dto.api_base = provider.api_base;
  dto.default_model = provider.default_model;
  dto.models = provider.models;
  dto.env_var = provider.env_var;
  dto.has_api_key = has_credential(provider);
  dto.timeout_secs = provider.timeout_secs;
  dto.max_tokens = provider.max_tokens;
  dto.context_window = provider.context_window;
  dto.replay_thinking = provider.replay_thinking.value_or(false);
  dto.effort = effort_level_of(provider.effort);
  return dto;
}

AppResult<std::vector<ProviderDto>> list_providers(const AppState& state) {
  const ProvidersMap providers = VELMORAN_TRY(load_providers_file(providers_file_path(state)));
  std::vector<ProviderDto> listed;
  listed.reserve(providers.size());
  for (const auto& [name, provider] : providers)
    listed.push_back(provider_dto(name, provider));
  return listed;
}

AppResult<void> save_provider(AppState& state, std::string_view name, ProviderInput input) {
  // Checked before the file is loaded, so a rejected form never reads or rewrites any file.
  const std::string trimmed = VELMORAN_TRY(checked_name(name, input));
  ProvidersMap providers = VELMORAN_TRY(load_providers_file(providers_file_path(state)));
  // Looked up by the trimmed name, so " foo " and "foo" are the same entry.
  const auto existing = providers.find(trimmed);
  const bool is_new = existing == providers.end();
  config::ProviderConfig entry =
      provider_entry(std::move(input), is_new ? nullptr : &existing->second);
  // Replaces any stored entry as a whole with the merged one.
  providers.insert_or_assign(trimmed, std::move(entry));
  VELMORAN_TRY(store_providers(state, providers));
  // Sent only after both writes succeed and only for a new name, so editing an existing provider
  // reports nothing.
  if (is_new) {
    analytics_capture(*state.analytics, kProviderAddedEvent,
                      {{"provider", analytics_provider_name(trimmed)}});
  }
  return AppResult<void>::ok();
}

AppResult<void> delete_provider(AppState& state, std::string_view name) {
  // The profiles are checked before the file is read, so a provider that is in use leaves every
  // file as it was.
  const std::vector<std::string> users = VELMORAN_TRY(agents_defaulting_to(state, name));
  if (!users.empty()) {
    return AppError::invalid(fill_placeholders(kDefaultProviderInUse, {joined(users)}));
  }
  ProvidersMap providers = VELMORAN_TRY(load_providers_file(providers_file_path(state)));
  // Erasing a name that is not present leaves the map as loaded, and the files are still
  // rewritten.
  providers.erase(std::string(name));
  return store_providers(state, providers);
}

AppResult<void> sync_providers_to_all_profiles(const AppState& state,
                                               const ProvidersMap& providers) {
  // If the profiles cannot be listed, nothing is written to any profile.
  const auto profiles = VELMORAN_TRY(all_profiles(state));
  std::optional<AppError> first_failure;
  for (const std::shared_ptr<ProfileRuntime>& profile : profiles) {
    AppResult<void> written = write_providers_into_config(profile->dir, providers);
    // Each profile is still written after a failure. Only the first failure's profile id and
    // message are kept.
    if (written || first_failure.has_value()) continue;
    first_failure = AppError::other(
        fill_placeholders(kProfileConfigNotUpdated, {profile->id, written.error().message()}));
  }
  if (first_failure.has_value()) return std::move(*first_failure);
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
