// Watching a profile's "history" folder so that the page's session lists
// follow what is on disk, whoever wrote it: one notice after a burst of
// changes has been quiet for kHistoryQuietPeriod.
//
// The folder's own entries are watched (inotify, not recursive): entries
// created, deleted, moved in or out, modified or with changed attributes, and
// the folder itself deleted or moved. Opening and closing files (listing or
// loading sessions) and anything inside subfolders are no change.
//
//   auto watcher = VELMORAN_TRY(HistoryWatcher::start(folder, [=] {
//     events->emit_event(SessionsChangedPayload{profile_id});
//   }));
//
// Threading: each watcher runs one thread of its own, which calls
// `on_changed`; the callback must not own the watcher. Destroying the watcher
// stops that thread without a last notice and waits for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "velmoran/app/error/app_error.h"
#include "velmoran/base/unique_fd.h"

namespace velmoran::app {

inline constexpr std::chrono::milliseconds kHistoryQuietPeriod{400};

class HistoryWatcher {
 public:
  // Creates `folder` (and its parents) when missing, then watches it.
  // Errors: `app_error_from_io` of the folder's creation, of the inotify
  // instance or of the watch. Blocks briefly.
  static AppResult<std::unique_ptr<HistoryWatcher>> start(
      const std::filesystem::path& folder, std::function<void()> on_changed,
      std::chrono::milliseconds quiet_period = kHistoryQuietPeriod);

  HistoryWatcher(const HistoryWatcher&) = delete;
  HistoryWatcher& operator=(const HistoryWatcher&) = delete;
  ~HistoryWatcher();

 private:
  HistoryWatcher(UniqueFd inotify, UniqueFd stop, std::function<void()> on_changed,
                 std::chrono::milliseconds quiet_period);
  void run();
  // Reads what inotify has ready; whether any of it is a change.
  bool drain_changes();

  UniqueFd inotify_;
  UniqueFd stop_;  // an eventfd written once by the destructor
  std::function<void()> on_changed_;
  std::chrono::milliseconds quiet_period_;
  std::thread thread_;
};

}  // namespace velmoran::app
