// The once-per-start usage report: "app_opened" with the kinds of providers
// the install is set up with, then "app_installed" or "app_updated" the first
// time a version runs. The version last reported is kept in the app database
// under kReportedVersionKey and only moves forward after a delivered report,
// so an install or update whose report failed is reported at the next start.
//
// Nothing happens while usage collection is switched off (not even the
// version is stored, so the first start with the switch on reports it).
//
// Threading: `report_lifecycle` blocks (files, database, one network send);
// `spawn_lifecycle_report` runs it on the blocking pool and returns at once.
#pragma once

#include <memory>
#include <string_view>

#include "velmoran/app/state/app_state.h"
#include "velmoran/base/blocking_pool.h"

namespace velmoran::app {

// One standard-error line per failed report; the error's message fills "{}".
inline constexpr std::string_view kLifecycleReportFailed = "analytics lifecycle report failed: {}";

// The properties of "app_opened": {"providers", "default_providers", "$set"}
// where each list holds distinct usage labels in byte order. "providers" are
// the usable entries of the shared providers file (an unreadable file counts
// as none); "default_providers" the provider each loaded profile's agent
// effectively uses (a profile whose settings do not read adds none). Blocks
// on the files; never fails.
json::Json app_opened_properties(AppState& state);

// Runs the report. Failures are one kLifecycleReportFailed line on standard
// error; none reaches the caller.
void report_lifecycle(AppState& state);

BlockingTask<void> spawn_lifecycle_report(std::shared_ptr<AppState> state);

}  // namespace velmoran::app
