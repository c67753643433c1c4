/*
 * Sends app-lifecycle analytics on a blocking worker. First it captures app_opened with the usable
 * providers and each profile's default provider; then, only when the version differs from the one
 * last reported, it sends app_installed or app_updated. The last reported version lives in the
 * app-state table under kReportedVersionKey and is written only after a successful send, so a
 * failed send is tried again on a later run. Failures are printed to standard error and never
 * returned.
 */
#include "velmoran/app/commands/lifecycle_report.h"

#include <iostream>
#include <set>
#include <string>
#include <utility>

#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/providers_file.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

json::Json label_array(const std::set<std::string>& labels) {
  json::Json array = json::Json::array();
  for (const auto& label : labels)
    array.push_back(label);
  return array;
}

std::set<std::string> usable_provider_labels(const ProvidersMap& providers) {
  std::set<std::string> labels;
  for (const auto& [name, provider] : providers) {
    // Labels are gathered in a set, so providers that map to the same analytics name appear once,
    // in sorted order.
    if (is_usable_provider(provider)) labels.insert(analytics_provider_name(name));
  }
  return labels;
}

std::set<std::string> default_provider_labels(const AppState& state,
                                              const ProvidersMap& providers) {
  std::set<std::string> labels;
  auto profiles = all_profiles(state);
  // If the profile list can't be read, the default list is empty and the report still goes out.
  if (!profiles.has_value()) return labels;
  for (const auto& profile : *profiles) {
    if (auto label = default_provider_label(profile->dir, providers)) labels.insert(*label);
  }
  return labels;
}

void print_failure(const AppError& error) {
  std::cerr << fill_placeholders(kLifecycleReportFailed, {error.message()}) << std::endl;
}

}  // namespace

json::Json app_opened_properties(AppState& state) {
  AppResult<ProvidersMap> loaded = load_providers_file(state.data_dir / kProvidersFileName);
  // A providers file that is missing or can't be read counts as no providers, so app_opened is
  // still captured, with empty lists.
  const ProvidersMap providers = loaded.has_value() ? std::move(loaded).value() : ProvidersMap{};
  const json::Json usable = label_array(usable_provider_labels(providers));
  const json::Json defaults = label_array(default_provider_labels(state, providers));
  // The same two arrays are sent as event properties and again nested under "$set".
  return {{"providers", usable},
          {"default_providers", defaults},
          {"$set", {{"providers", usable}, {"default_providers", defaults}}}};
}

void report_lifecycle(AppState& state) {
  Analytics& analytics = *state.analytics;
  // With analytics off, nothing is sent and the stored version stays untouched, so the install or
  // update event can still go out once analytics is enabled.
  if (!analytics.enabled.load()) return;
  analytics_capture(analytics, "app_opened", app_opened_properties(state));

  AppResult<std::optional<std::string>> reported =
      get_app_state_value(*state.db, kReportedVersionKey);
  if (!reported.has_value()) return print_failure(reported.error());
  const std::optional<std::string>& previous = *reported;
  // A stored value equal to the current version means this version was already reported. An older
  // stored version leads to app_updated with that version as previous_version; no stored value
  // leads to app_installed.
  if (previous == kAppVersion) return;
  // Unlike the capture above, this send's result decides whether the version gets recorded.
  AppResult<void> sent =
      previous ? analytics_send(analytics, "app_updated", {{"previous_version", *previous}})
               : analytics_send(analytics, "app_installed", json::Json::object());
  if (!sent.has_value()) return print_failure(sent.error());
  // If storing fails after a successful send, the next run sends the same event again.
  if (auto stored = set_app_state_value(*state.db, kReportedVersionKey, kAppVersion);
      !stored.has_value()) {
    print_failure(stored.error());
  }
}

BlockingTask<void> spawn_lifecycle_report(std::shared_ptr<AppState> state) {
  // The shared state is moved into the task, so it stays alive for as long as the report runs.
  return spawn_blocking([state = std::move(state)] { report_lifecycle(*state); });
}

}  // namespace velmoran::app
