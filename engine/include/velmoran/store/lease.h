// Session leases: which process may run a turn of a session right now.
//
// Several engine processes, possibly on several machines, may share one
// history folder. Before a prompt turn a process takes the session's lease,
// the file "<id>.lock" beside the conversation files, which names the holder's
// process id and host; at the end of the turn it releases it. The file is
// taken over from a holder that is gone:
// - a holder on this host whose process no longer exists (probed with signal
//   0) is gone at once; so is one whose process id now belongs to a process
//   that started more than kHolderStartMargin after the lease was taken (the
//   holder died and its id was reused); any other live one, or one that
//   cannot be probed, holds;
// - a holder on another host counts as gone once the file is older than 30
//   minutes (1800 seconds);
// - a lease file that exists but cannot be read or parsed counts as gone once
//   it is older than 10 seconds, and until then as held by "unknown", pid 0.
// A lease this process already holds is renewed (rewritten). Creating a lease
// is an exclusive create, the one step that is atomic across processes;
// renewals and take-overs replace the file through a temporary sibling and a
// rename, then read it back so that a process that lost a simultaneous
// take-over learns so.
//
// File layout: indented JSON (two spaces, one member a line, no final line
// break) of {"pid", "hostname", "acquired_at", "process_start"}; timestamps
// are RFC 3339 text in UTC ending in "Z".
//
//   auto lease = VELMORAN_TRY(store::acquire_session_lease(history, session_id));
//   ... run the turn ...
//   store::release_session_lease(lease);
//
// Threading: the functions are synchronous file operations that take no
// in-process lock; any thread. Within one process the session table's turn
// lock keeps two turns of a session apart, the lease only arbitrates between
// processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/base/time.h"
#include "velmoran/base/uuid.h"

namespace velmoran::store {

// The host shown for a lease file that exists but cannot be read.
inline constexpr std::string_view kUnknownLeaseHost = "unknown";
// How long a lease of another host, and an unreadable lease file, are
// respected after their file's last modification.
inline constexpr std::chrono::seconds kForeignLeaseLifetime{1800};
inline constexpr std::chrono::seconds kUnreadableLeaseLifetime{10};
// How much later than a lease's `acquired_at` the process now running under
// its pid may have started and still count as its holder: a process cannot
// take a lease before it starts, but the real-time clock may have been
// stepped between the two readings.
inline constexpr std::chrono::seconds kHolderStartMargin{10};

// The content of a lease file.
struct LeaseInfo {
  std::uint32_t pid = 0;
  std::string hostname;
  Timestamp acquired_at;
  // The holder's HostIdentity::process_start; recorded for people reading the
  // file, no decision reads it.
  Timestamp process_start;

  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

// A lease this process took: the path of its file, kept for the whole turn.
struct SessionLease {
  std::filesystem::path path;
};

// "<history>/<id>.lock".
std::filesystem::path lease_path(const std::filesystem::path& history_dir, const Uuid& id);

// The lease file text of `info` (layout above).
std::string lease_info_to_json(const LeaseInfo& info);

// Reads a lease file's text: an object with the four keys (each required,
// others skipped, none twice) or an array of the four values in order; pid
// 0..4294967295. Fails with Json.
Result<LeaseInfo> parse_lease_info(std::string_view text);

// Takes the session's lease for this process (rules above). Errors:
// SessionLeased (the session id, the holder's pid and host) when another live
// process holds it; Io when the file cannot be created or replaced. A file
// created whose write then failed is left in place. Blocking file I/O.
Result<SessionLease> acquire_session_lease(const std::filesystem::path& history_dir,
                                           const Uuid& id);

// Removes the lease file when it still names this process and host; a
// missing or foreign lease, or a failed removal, is ignored. Never fails.
void release_session_lease(const SessionLease& lease);

// True when the file's last modification lies more than `lifetime` in the
// past (exactly `lifetime` is not stale), or when its status or time cannot
// be read; false for a modification time in the future.
bool lease_file_is_stale(const std::filesystem::path& path, std::chrono::seconds lifetime);

// Replaces `target` with `bytes` so that readers see the old or the new file,
// never a mix: the bytes go to "<target>.<pid>.<uuid>.tmp" beside it, which is
// then renamed over it (keeping the old file's mode; no flush to the device).
// Fails with Io; the temporary file is not removed after a failure.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velmoran::store
