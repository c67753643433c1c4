#include "velmoran/store/lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <ctime>
#include <optional>
#include <string_view>

#include "store/file_io.h"
#include "store/json_fields.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/regular_file.h"
#include "velmoran/store/host_identity.h"

namespace velmoran::store {

namespace {

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<LeaseInfo> read_lease_file(const std::filesystem::path& path) {
  Result<std::string> text = read_utf8_file(path);
  if (!text) return std::nullopt;
  Result<LeaseInfo> info = parse_lease_info(*text);
  if (!info) return std::nullopt;
  return std::move(info).value();
}

bool is_own(const LeaseInfo& lease, const HostIdentity& me) {
  return lease.pid == own_pid() && lease.hostname == me.hostname;
}

EngineError held_by(const Uuid& id, const LeaseInfo& holder) {
  return EngineError::session_leased(id.to_string(), holder.pid, holder.hostname);
}

// True when no process has this id. Pid 0 and ids above the largest pid_t
// name no process, yet kill() would read them as "my process group" or "all
// processes" and always succeed, so a lease naming them could never be taken
// over.
bool process_is_gone(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The field "starttime" of /proc/<pid>/stat: clock ticks from boot to the
// process's start, counting time spent suspended.
std::optional<std::uint64_t> start_ticks_since_boot(pid_t pid) {
  const Result<std::string> stat = read_regular_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name before the fields is in parentheses and may itself hold
  // spaces and ')'; the fields after the last ')' begin with the third.
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  constexpr int kFirstField = 3;
  constexpr int kStartTimeField = 22;
  std::string_view rest = std::string_view(*stat).substr(name_end + 1);
  for (int field = kFirstField; field <= kStartTimeField; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == kStartTimeField) {
      std::uint64_t ticks = 0;
      const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, ticks);
      if (error != std::errc() || stop != rest.data() + end) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::chrono::nanoseconds clock_reading(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// When the process `pid` started, on the real-time clock, or nothing when
// that cannot be read. Boot lies as far before now on the real-time clock as
// the boot-time clock (which, like the start field, counts suspended time)
// has counted since.
std::optional<Timestamp> process_start_time(pid_t pid) {
  const std::optional<std::uint64_t> ticks = start_ticks_since_boot(pid);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || ticks_per_second <= 0) return std::nullopt;
  const auto hertz = static_cast<std::uint64_t>(ticks_per_second);
  const std::chrono::nanoseconds since_boot =
      std::chrono::seconds(*ticks / hertz) +
      std::chrono::nanoseconds((*ticks % hertz) * 1'000'000'000 / hertz);
  const std::chrono::nanoseconds boot =
      clock_reading(CLOCK_REALTIME) - clock_reading(CLOCK_BOOTTIME);
  return Timestamp(boot + since_boot);
}

// True when the lease's holder, a process of this host, no longer runs. A
// live pid alone does not prove it: the holder may have been killed and its
// id given to an unrelated process, which would keep the session locked for
// as long as that process runs. A process that started clearly after the
// lease was taken cannot be the one that took it.
bool holder_is_gone(const LeaseInfo& lease) {
  if (process_is_gone(lease.pid)) return true;
  const std::optional<Timestamp> started = process_start_time(static_cast<pid_t>(lease.pid));
  return started && *started > lease.acquired_at + kHolderStartMargin;
}

// Renews or takes over the lease file, then reads it back: when another
// process replaced it at the same moment the later rename won, and the loser
// learns it here instead of running a turn beside the winner.
Result<SessionLease> replace_lease(const std::filesystem::path& path, const Uuid& id,
                                   std::string_view bytes) {
  VELMORAN_TRY(write_file_atomically(path, bytes));
  if (auto now_there = read_lease_file(path); now_there && !is_own(*now_there, host_identity())) {
    return held_by(id, *now_there);
  }
  return SessionLease{path};
}

}  // namespace

std::filesystem::path lease_path(const std::filesystem::path& history_dir, const Uuid& id) {
  return history_dir / (id.to_string() + ".lock");
}

std::string lease_info_to_json(const LeaseInfo& info) {
  json::Json object = json::Json::object();
  object["pid"] = info.pid;
  object["hostname"] = info.hostname;
  object["acquired_at"] = write_timestamp(info.acquired_at);
  object["process_start"] = write_timestamp(info.process_start);
  return json::to_pretty(object);
}

Result<LeaseInfo> parse_lease_info(std::string_view text) {
  const json::Json value = VELMORAN_TRY(json::parse_keeping_duplicates(text));
  const auto record = VELMORAN_TRY(json::RecordReader::open(
      value, "LeaseInfo", {"pid", "hostname", "acquired_at", "process_start"}));
  LeaseInfo info;
  info.pid = VELMORAN_TRY(record.required<std::uint32_t>("pid"));
  info.hostname = VELMORAN_TRY(record.required<std::string>("hostname"));
  info.acquired_at = VELMORAN_TRY(record.required("acquired_at", &read_timestamp));
  info.process_start = VELMORAN_TRY(record.required("process_start", &read_timestamp));
  return info;
}

Result<SessionLease> acquire_session_lease(const std::filesystem::path& history_dir,
                                           const Uuid& id) {
  const std::filesystem::path path = lease_path(history_dir, id);
  const HostIdentity& me = host_identity();
  const LeaseInfo mine{own_pid(), me.hostname, now_utc(), me.process_start};
  const std::string bytes = lease_info_to_json(mine);

  if (const std::optional<LeaseInfo> existing = read_lease_file(path)) {
    if (is_own(*existing, me)) return replace_lease(path, id, bytes);
    if (existing->hostname != me.hostname) {
      // Another machine's process cannot be probed from here; only the age of
      // its file tells that it is gone.
      if (lease_file_is_stale(path, kForeignLeaseLifetime)) return replace_lease(path, id, bytes);
      return held_by(id, *existing);
    }
    if (holder_is_gone(*existing)) return replace_lease(path, id, bytes);
    return held_by(id, *existing);
  }

  UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (created.get() >= 0) {
    VELMORAN_TRY(write_all(created.get(), bytes));
    VELMORAN_TRY(created.close());
    return SessionLease{path};
  }
  if (errno != EEXIST) return IoError::from_errno(errno);

  // Another process created the file between our read and our create.
  if (const std::optional<LeaseInfo> winner = read_lease_file(path)) return held_by(id, *winner);
  // A file nobody can read is most likely a lease whose writer is still
  // writing it, or one that was torn by a crash: give its writer a moment.
  if (lease_file_is_stale(path, kUnreadableLeaseLifetime)) return replace_lease(path, id, bytes);
  return EngineError::session_leased(id.to_string(), 0, std::string(kUnknownLeaseHost));
}

void release_session_lease(const SessionLease& lease) {
  const std::optional<LeaseInfo> holder = read_lease_file(lease.path);
  if (!holder || !is_own(*holder, host_identity())) return;
  // A failed removal leaves a lease of a process that is about to be gone;
  // the next acquirer takes it over.
  ::unlink(lease.path.c_str());
}

bool lease_file_is_stale(const std::filesystem::path& path, std::chrono::seconds lifetime) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return true;
  const Timestamp modified{std::chrono::seconds(status.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(status.st_mtim.tv_nsec)};
  const Timestamp now = now_utc();
  if (modified > now) return false;
  return now - modified > lifetime;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return replace_through(target, unique_temporary_sibling(target), bytes);
}

}  // namespace velmoran::store
