/*
 * The tests cover session leases, which are lock files named after the session UUID inside the
 * history folder. Each file holds JSON with the holder's pid, host name, acquisition time and
 * process start. Acquiring writes or renews that file unless a live holder on this host, or a
 * recently written lease of another host or of unreadable text, still owns it. In that case it
 * fails with a SessionLeased error carrying the holder's pid and host. Releasing removes the file
 * only while it still names this process. Parsing, the staleness test by modification age, and
 * atomic file replacement are checked on their own.
 */
#include "velmoran/store/lease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/store_test_support.h"
#include "velmoran/store/host_identity.h"

namespace velmoran::store {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::ChildProcess;
using testing::Pipe;
using testing::read_file;
using testing::set_modified_ago;
using testing::TempDir;
using testing::write_file;

// The same session as a Uuid and as text; the text is what file names and error messages are
// compared against, so the two must stay in step.
const Uuid kSession = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
constexpr std::string_view kSessionText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// Both timestamps are now, so only the pid and host decide how acquire treats such a lease.
LeaseInfo lease_of(std::uint32_t pid, std::string host) {
  return LeaseInfo{pid, std::move(host), now_utc(), now_utc()};
}

// A parse failure is reported as a test failure but still yields a default LeaseInfo, so the
// caller's comparisons can go on and fail on their own.
LeaseInfo read_lease(const std::filesystem::path& path) {
  Result<LeaseInfo> info = parse_lease_info(read_file(path));
  EXPECT_TRUE(info.has_value()) << read_file(path);
  return info ? *info : LeaseInfo{};
}

// Checks the structured SessionLeased details and the exact message; an ASSERT here returns only
// from this helper, not from the calling test.
void expect_leased(const Result<SessionLease>& result, std::uint32_t pid, std::string_view host) {
  ASSERT_FALSE(result.has_value()) << result->path;
  const EngineError& error = result.error();
  ASSERT_EQ(error.kind(), EngineError::Kind::SessionLeased) << error.to_string();
  EXPECT_EQ(error.leased()->session, kSessionText);
  EXPECT_EQ(error.leased()->pid, pid);
  EXPECT_EQ(error.leased()->host, host);
  EXPECT_EQ(error.to_string(), "session " + std::string(kSessionText) +
                                   " is active in another process (pid " + std::to_string(pid) +
                                   " on " + std::string(host) + ")");
}

// Fixed timestamps make the text exact: a nonzero fraction is written as milliseconds (.250Z) and
// a zero one is dropped (09:00:00Z).
TEST(LeaseFileTest, WritesTheIndentedLayout) {
  const LeaseInfo info{4242, "build-host", *parse_rfc3339("2025-03-01T09:15:00.250Z"),
                       *parse_rfc3339("2025-03-01T09:00:00Z")};
  const std::string text = lease_info_to_json(info);
  EXPECT_EQ(text,
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"hostname\": \"build-host\",\n"
            "  \"acquired_at\": \"2025-03-01T09:15:00.250Z\",\n"
            "  \"process_start\": \"2025-03-01T09:00:00Z\"\n"
            "}");
  // Parsing the written text must give back an equal LeaseInfo.
  EXPECT_EQ(*parse_lease_info(text), info);
}

// A keyed object and a positional array in field order are both accepted, and unknown keys are
// skipped. The +01:00 offset names the same instant as midnight UTC, which the shared
// process_start check relies on.
TEST(LeaseFileTest, ReadsTheAcceptedFormsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads as pid 7 on host "h"
  };
  const Case cases[] = {
      {"object",
       R"({"pid":7,"hostname":"h","acquired_at":"2025-01-01T00:00:00Z",)"
       R"("process_start":"2025-01-01T00:00:00Z"})",
       ""},
      {"array", R"([7,"h","2025-01-01T00:00:00Z","2025-01-01T00:00:00Z"])", ""},
      {"other keys skipped",
       R"({"x":[1],"pid":7,"hostname":"h","acquired_at":"2025-01-01T00:00:00Z",)"
       R"("process_start":"2025-01-01T01:00:00+01:00"})",
       ""},
      {"missing key", R"({"pid":7,"hostname":"h","process_start":"2025-01-01T00:00:00Z"})",
       "missing field `acquired_at`"},
      {"key twice",
       R"({"pid":7,"pid":8,"hostname":"h","acquired_at":"2025-01-01T00:00:00Z",)"
       R"("process_start":"2025-01-01T00:00:00Z"})",
       "duplicate field `pid`"},
      {"pid too large",
       R"({"pid":4294967296,"hostname":"h","acquired_at":"2025-01-01T00:00:00Z",)"
       R"("process_start":"2025-01-01T00:00:00Z"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"empty object", "{}", "missing field `pid`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LeaseInfo> info = parse_lease_info(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(info.has_value()) << info.error().to_string();
      EXPECT_EQ(info->pid, 7u);
      EXPECT_EQ(info->hostname, "h");
      EXPECT_EQ(info->process_start, *parse_rfc3339("2025-01-01T00:00:00Z"));
    } else {
      // Each refusal is a Json error whose message is prefixed with "JSON error: ".
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().kind(), EngineError::Kind::Json);
      EXPECT_EQ(info.error().to_string(), "JSON error: " + c.error);
    }
  }
}

TEST(LeaseTest, AcquireCreatesTheFileAndReleaseRemovesIt) {
  TempDir history;
  const Timestamp before = now_utc();
  Result<SessionLease> lease = acquire_session_lease(history.path(), kSession);
  ASSERT_TRUE(lease.has_value()) << lease.error().to_string();
  // The lease file sits directly in the history folder, named as the session text plus ".lock".
  EXPECT_EQ(lease->path, history / (std::string(kSessionText) + ".lock"));

  const LeaseInfo info = read_lease(lease->path);
  EXPECT_EQ(info.pid, own_pid());
  EXPECT_EQ(info.hostname, host_identity().hostname);
  EXPECT_EQ(info.process_start, host_identity().process_start);
  // Bracketing acquired_at between two clock readings shows that it is stamped at the moment of
  // acquisition.
  EXPECT_GE(info.acquired_at, before);
  EXPECT_LE(info.acquired_at, now_utc());

  release_session_lease(*lease);
  EXPECT_FALSE(std::filesystem::exists(lease->path));
  // Releasing again finds nothing and says nothing.
  release_session_lease(*lease);
}

TEST(LeaseTest, AcquiringTwiceRenewsTheOneFile) {
  TempDir history;
  Result<SessionLease> first = acquire_session_lease(history.path(), kSession);
  ASSERT_TRUE(first.has_value());
  const Timestamp first_time = read_lease(first->path).acquired_at;
  Result<SessionLease> second = acquire_session_lease(history.path(), kSession);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->path, first->path);
  // A strictly later time shows that the second acquire rewrote the file; this needs the clock to
  // advance between the two calls.
  EXPECT_GT(read_lease(second->path).acquired_at, first_time);
  // One lease file and no temporary left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(history.path())) {
    names.push_back(entry.path().filename());
  }
  // Exactly one entry, the lock file, shows that renewal left no temporary file beside it.
  EXPECT_EQ(names, std::vector<std::string>{std::string(kSessionText) + ".lock"});
}

// A second real process takes the lease: while it lives the lease is its;
// once it has died and been reaped, the lease is taken over at once.
TEST(LeaseTest, ALiveHolderKeepsItAndADeadOneLosesIt) {
  TempDir history;
  Pipe ready;
  ChildProcess holder([&] {
    // The child acquires in its own process, so the file records the child's pid rather than the
    // test's.
    Result<SessionLease> lease = acquire_session_lease(history.path(), kSession);
    ready.send_line(lease ? "held" : lease.error().to_string());
    ::pause();
  });
  ASSERT_EQ(ready.receive_line(), "held");

  // Same host and a live pid: the holder is running, so the parent's acquire is refused with the
  // child's details.
  const auto holder_pid = static_cast<std::uint32_t>(holder.pid());
  expect_leased(acquire_session_lease(history.path(), kSession), holder_pid,
                host_identity().hostname);
  // A release by a process that does not hold the lease leaves it alone.
  release_session_lease(SessionLease{lease_path(history.path(), kSession)});
  // The file still names the child, so the release by a non-holder removed nothing.
  EXPECT_EQ(read_lease(lease_path(history.path(), kSession)).pid, holder_pid);

  // Reaping matters, because a killed but unreaped child stays in the process table and a signal
  // probe would still find it.
  holder.kill_and_reap();
  Result<SessionLease> taken = acquire_session_lease(history.path(), kSession);
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_EQ(read_lease(taken->path).pid, own_pid());
}

// A holder killed without releasing leaves its pid behind, and the system may
// hand that pid to an unrelated process later. Such a process started after
// the lease was taken, so it cannot be the holder; only a start within the
// margin (the clock may have been stepped) or before the lease still holds.
TEST(LeaseTest, AProcessStartedAfterTheLeaseWasTakenIsNotItsHolder) {
  // These two readings bracket the child's start as seen by the test.
  const Timestamp before_start = now_utc();
  ChildProcess unrelated([] { ::pause(); });
  const auto pid = static_cast<std::uint32_t>(unrelated.pid());
  const Timestamp after_start = now_utc();
  struct Case {
    const char* name;
    Timestamp acquired_at;
    bool taken_over;
  };
  const Case cases[] = {
      {"taken twice the margin before the process started", before_start - 2 * kHolderStartMargin,
       true},
      {"taken an hour before", before_start - std::chrono::hours(1), true},
      {"taken within the margin before", before_start - kHolderStartMargin / 2, false},
      {"taken after the process started", after_start, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    const std::filesystem::path path = lease_path(history.path(), kSession);
    // process_start equals acquired_at here, so only the time of taking the lease, relative to the
    // live process's start, differs between cases.
    const LeaseInfo holder{pid, host_identity().hostname, c.acquired_at, c.acquired_at};
    write_file(path, lease_info_to_json(holder));
    Result<SessionLease> acquired = acquire_session_lease(history.path(), kSession);
    if (c.taken_over) {
      ASSERT_TRUE(acquired.has_value()) << acquired.error().to_string();
      EXPECT_EQ(read_lease(path).pid, own_pid());
    } else {
      expect_leased(acquired, pid, host_identity().hostname);
      // A refused acquire leaves the holder's lease as it was written.
      EXPECT_EQ(read_lease(path), holder);
    }
  }
}

TEST(LeaseTest, ALeaseOfAnotherHostIsRespectedForThirtyMinutes) {
  TempDir history;
  const std::filesystem::path path = lease_path(history.path(), kSession);
  // A pid that is certainly alive here: on another host it must not matter.
  write_file(path, lease_info_to_json(lease_of(own_pid(), "elsewhere.example")));

  // The pid of another host cannot be probed here, so only the file's age counts: 29 minutes is
  // within the thirty-minute lifetime, and the lease is kept.
  set_modified_ago(path, minutes(29));
  expect_leased(acquire_session_lease(history.path(), kSession), own_pid(), "elsewhere.example");
  EXPECT_EQ(read_lease(path).hostname, "elsewhere.example");

  // At 31 minutes the lease is past its lifetime, so it is taken and rewritten with this host's
  // name.
  set_modified_ago(path, minutes(31));
  Result<SessionLease> taken = acquire_session_lease(history.path(), kSession);
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_EQ(read_lease(path).hostname, host_identity().hostname);
}

TEST(LeaseTest, AnUnreadableLeaseFileIsTakenOverAfterTenSeconds) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty object", "{}"},
      {"arbitrary text", "not a lease"},
      {"empty file", ""},
      {"not UTF-8", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    const std::filesystem::path path = lease_path(history.path(), kSession);
    write_file(path, c.text);
    // Five seconds old: an unreadable file is still respected and reported with pid 0 and
    // kUnknownLeaseHost.
    set_modified_ago(path, seconds(5));
    expect_leased(acquire_session_lease(history.path(), kSession), 0, kUnknownLeaseHost);
    // The refused acquire leaves the unreadable content untouched.
    EXPECT_EQ(read_file(path), c.text);

    // Past ten seconds the unreadable file no longer blocks anyone, and it is replaced by this
    // process's lease.
    set_modified_ago(path, seconds(11));
    Result<SessionLease> taken = acquire_session_lease(history.path(), kSession);
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    EXPECT_EQ(read_lease(path).pid, own_pid());
  }
}

// Pid 0 would make the probe signal this process's own group and always
// succeed, so such a lease could never be taken over.
TEST(LeaseTest, APidThatNamesNoProcessCountsAsGone) {
  // The lowest and highest u32 values are both tried, and neither may keep the lease from being
  // taken over.
  for (const std::uint32_t pid : {0u, 4294967295u}) {
    SCOPED_TRACE(pid);
    TempDir history;
    write_file(lease_path(history.path(), kSession),
               lease_info_to_json(lease_of(pid, host_identity().hostname)));
    Result<SessionLease> taken = acquire_session_lease(history.path(), kSession);
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    EXPECT_EQ(read_lease(taken->path).pid, own_pid());
  }
}

TEST(LeaseTest, ReleaseLeavesALeaseThatAnotherHolderTookOver) {
  struct Case {
    const char* name;
    LeaseInfo holder;
  };
  const Case cases[] = {
      {"other pid", lease_of(own_pid() + 1, host_identity().hostname)},
      {"other host", lease_of(own_pid(), "elsewhere.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    Result<SessionLease> lease = acquire_session_lease(history.path(), kSession);
    ASSERT_TRUE(lease.has_value());
    // Overwriting the file in place stands for another holder taking over between acquire and
    // release.
    write_file(lease->path, lease_info_to_json(c.holder));
    release_session_lease(*lease);
    // Release must leave the other holder's lease exactly as written.
    EXPECT_EQ(read_lease(lease->path), c.holder);
  }
}

TEST(LeaseTest, AFolderThatCannotHoldTheFileIsAnIoError) {
  TempDir history;
  // The missing folder makes acquisition fail as an Io error carrying the system's message and
  // error number.
  Result<SessionLease> lease = acquire_session_lease(history / "missing", kSession);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(lease.error().to_string(), "IO error: No such file or directory (os error 2)");
}

TEST(LeaseStalenessTest, ComparesTheAgeWithTheLifetime) {
  struct Case {
    const char* name;
    std::optional<seconds> age;  // none: no file
    bool stale;
  };
  // No file counts as stale; a modification time in the future counts as fresh; 9 and 11 seconds
  // fall on either side of the 10-second lifetime.
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"in the future", seconds(-3600), false},
      {"just written", seconds(0), false},
      {"younger than the lifetime", seconds(9), false},
      {"older than the lifetime", seconds(11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::filesystem::path path = folder / "x.lock";
    if (c.age) {
      write_file(path, "{}");
      set_modified_ago(path, *c.age);
    }
    EXPECT_EQ(lease_file_is_stale(path, seconds(10)), c.stale);
  }
}

TEST(AtomicWriteTest, ReplacesTheContentAndKeepsTheMode) {
  TempDir folder;
  const std::filesystem::path path = folder / "settings.toml";
  // The old text is longer than the new one, so leftover bytes would show if the file were not
  // fully replaced.
  write_file(path, "old text that is longer than the new one");
  // A restrictive mode set first lets the test see that the replacement keeps it instead of
  // applying a default.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  ASSERT_TRUE(write_file_atomically(path, "new").has_value());
  EXPECT_EQ(read_file(path), "new");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Only the target file remains, so no temporary file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);

  // Writing into a missing folder fails with an Io error and does not create the folder.
  Result<void> failed = write_file_atomically(folder / "missing" / "x", "y");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmoran::store
