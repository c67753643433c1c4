#include "velmoran/app/analytics/commands.h"

namespace velmoran::app {

bool get_analytics_enabled(const Analytics& analytics) {
  return analytics.enabled.load(std::memory_order_relaxed);
}

AppResult<void> set_analytics_enabled(Analytics& analytics, AppDb& db, bool enabled) {
  VELMORAN_TRY(set_app_state_value(db, kAnalyticsEnabledKey, enabled ? "1" : "0"));
  analytics.enabled.store(enabled, std::memory_order_relaxed);
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
