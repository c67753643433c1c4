// Connection resolution and the connection commands on a real app database,
// with real embedded agents (the engine in this process) whose provider is a
// loopback server.
#include "velmoran/app/commands/connections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/embedded_test_support.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::ProfileFixture;

// A distinct exception type, so the catch in poison swallows only the throw it makes itself; any
// other exception from write() still propagates.
struct Failure : std::runtime_error {
  Failure() : std::runtime_error("failed while holding the lock") {}
};

// Marks `lock` broken the way a failing holder does.
template <class Lock>
void poison(Lock& lock) {
  try {
    // The write guard is still alive when Failure is thrown, so it is destroyed during unwinding
    // with an exception in flight; the assertion below expects that to leave the lock poisoned. If
    // the guard cannot be taken, ASSERT_TRUE returns from poison before anything is thrown.
    auto guard = lock.write();
    ASSERT_TRUE(guard.has_value());
    throw Failure();
  } catch (const Failure&) {
  }
  ASSERT_TRUE(lock.is_poisoned());
}

// The expected errors, built from the same fixed texts the commands use: starting() has the
// Starting kind, and the other two fill the id into their not-found text.
AppError starting() {
  return AppError::starting(std::string(kAgentStillStarting));
}
AppError offline(std::string_view id) {
  return AppError::not_found(fill_placeholders(kConnectionNotFoundOrOffline, {id}));
}
AppError no_project(std::string_view id) {
  return AppError::not_found(fill_placeholders(kConnectionNotFound, {id}));
}

// The fixture's profile "p1" (a settings file whose provider is the loopback
// server) and "p2" (no settings file at all), loaded into a real state.
class ConnectionsTest : public ::testing::Test {
 protected:
  // Builds a fresh state on each call and replaces state_ and p2_, so a test can call it again
  // with another active profile or server. The fixture's profile and p2 are always both loaded,
  // and `active` and `server` are passed through unchanged.
  void start(std::optional<std::string> active, std::optional<std::string> server = std::nullopt) {
    const std::filesystem::path root = fixture_.root_.path();
    auto db = std::make_unique<AppDb>(open_app_db(root).value());
    auto analytics = init_analytics(*db, AnalyticsSettings{}).value();
    p2_ = new_profile_runtime(root, "p2", nullptr, false);
    state_ = build_app_state(root, std::move(db), nullptr, std::move(analytics),
                             {fixture_.profile_, p2_}, std::move(active), std::move(server),
                             fixture_.sink_);
  }

  // A project row of `profile_id`; `folder` is stored as given.
  void add_project(const std::string& id, const std::string& profile_id, const std::string& name,
                   const std::string& folder, std::optional<bool> allow_shell = std::nullopt) {
    // Writes the row straight through the database lock rather than through any command, so the
    // tests can store rows the commands would not create (a foreign profile, a missing or file
    // folder).
    auto db = lock_app_db(*state_->db).value();
    auto insert = db->prepare(
                        "INSERT INTO projects (id, profile_id, name, path, allow_shell) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)")
                      .value();
    ASSERT_TRUE(insert.bind_text(1, id).has_value());
    ASSERT_TRUE(insert.bind_text(2, profile_id).has_value());
    ASSERT_TRUE(insert.bind_text(3, name).has_value());
    ASSERT_TRUE(insert.bind_text(4, folder).has_value());
    // allow_shell is stored as 1 or 0 when given, and as SQL NULL when it is nullopt.
    ASSERT_TRUE((allow_shell ? insert.bind_int64(5, *allow_shell ? 1 : 0) : insert.bind_null(5))
                    .has_value());
    ASSERT_TRUE(insert.run().has_value());
  }

  // A folder for a project, made on disk.
  std::filesystem::path project_folder(const std::string& name) {
    // create_directories does not fail when the folder already exists, so asking for the same name
    // twice returns the same folder.
    const auto folder = fixture_.root_.path() / "folders" / name;
    std::filesystem::create_directories(folder);
    return folder;
  }

  // The ids of the registered connections, in the order list_connections returns them; an empty
  // result means no agent was started.
  std::vector<std::string> live_ids() {
    std::vector<std::string> ids;
    for (const auto& descriptor : list_connections(state_->connections))
      ids.push_back(descriptor.id);
    return ids;
  }

  ProfileFixture fixture_;
  std::shared_ptr<ProfileRuntime> p2_;
  std::shared_ptr<AppState> state_;
};

// Only an exact lower-case "local:" at the very start counts. After it, any '/' makes a Project
// id, even with empty parts as in "local:/"; otherwise it is a Profile id, even with nothing after
// the prefix. "remote:local:p1/x" is Other because the prefix is not at the start.
TEST(ConnectionIdFormTest, LocalNeedsTheExactPrefixAndAProjectASlashAfterIt) {
  struct Case {
    const char* id;
    ConnectionIdForm form;
  };
  const Case cases[] = {
      {"local:p1", ConnectionIdForm::Profile},
      {"local:", ConnectionIdForm::Profile},
      {"local:p1/proj", ConnectionIdForm::Project},
      {"local:p1/", ConnectionIdForm::Project},
      {"local:/", ConnectionIdForm::Project},
      {"local:a/b/c", ConnectionIdForm::Project},
      {"LOCAL:p1", ConnectionIdForm::Other},
      {"local", ConnectionIdForm::Other},
      {"loca", ConnectionIdForm::Other},
      {" local:p1", ConnectionIdForm::Other},
      {"remote:s1", ConnectionIdForm::Other},
      {"remote:local:p1/x", ConnectionIdForm::Other},
      {"", ConnectionIdForm::Other},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(classify_connection_id(row.id), row.form);
  }
}

TEST_F(ConnectionsTest, EveryIdThatIsNotLiveAnswersItsErrorAndNothingStarts) {
  start("p1");
  // proj-b belongs to p2, orphan to the unloaded profile "gone", moved to a folder never created,
  // and filed to a regular file; each row reaches a different failure branch.
  add_project("proj-b", "p2", "B's project", project_folder("b").string());
  add_project("orphan", "gone", "Orphan", project_folder("orphan").string());
  add_project("moved", "p1", "Moved", (fixture_.root_.path() / "nowhere").string());
  const std::filesystem::path plain_file = fixture_.root_.path() / "plain.txt";
  testing::write_file(plain_file, "not a folder");
  add_project("filed", "p1", "Filed", plain_file.string());

  struct Case {
    const char* name;
    bool starts_on_demand;  // resolve_connection, else live_connection_or_default
    std::string id;
    AppError expected;
  };
  // A Profile-form id answers "still starting" even for an unknown profile. A Project-form id
  // answers not-found when the project is missing, empty or another profile's. It answers "profile
  // not found" when its profile is not loaded, and "folder missing" with the project's name and
  // stored path. Other forms answer "offline". A lookup-only call never starts anything, so even
  // loaded p1 and p2 answer "still starting".
  const Case cases[] = {
      {"the prefix alone", true, "local:", starting()},
      {"a profile nobody has", true, "local:ghost", starting()},
      {"an empty project id", true, "local:p1/", no_project("local:p1/")},
      {"another profile's project", true, "local:p1/proj-b", no_project("local:p1/proj-b")},
      {"a project id nobody has", true, "local:p1/none", no_project("local:p1/none")},
      {"a project of a profile that is not loaded", true, "local:gone/orphan",
       AppError::not_found("agent profile 'gone' not found")},
      {"a project whose folder is gone", true, "local:p1/moved",
       AppError::not_found(fill_placeholders(
           kProjectFolderMissing, {"Moved", (fixture_.root_.path() / "nowhere").string()}))},
      {"a project whose folder is a file", true, "local:p1/filed",
       AppError::not_found(
           fill_placeholders(kProjectFolderMissing, {"Filed", plain_file.string()}))},
      {"a capital prefix", true, "LOCAL:p1", offline("LOCAL:p1")},
      {"an unconnected server", true, "remote:s1", offline("remote:s1")},
      {"the empty id", true, "", offline("")},
      {"a profile's agent, looked up only", false, "local:p1", starting()},
      {"a project's agent, looked up only", false, "local:p2/proj-b", starting()},
      {"a server, looked up only", false, "remote:s1", offline("remote:s1")},
      {"the empty id, looked up only", false, "", offline("")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto found = row.starts_on_demand ? resolve_connection(*state_, row.id)
                                            : live_connection_or_default(*state_, row.id);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), row.expected) << found.error().debug_string();
  }
  // After every case: nothing is registered, no event was sent, and the loopback provider got no
  // request, so no failing case began starting an agent.
  EXPECT_TRUE(live_ids().empty());
  EXPECT_TRUE(fixture_.sink_->events().empty());
  EXPECT_EQ(fixture_.server_.requests().size(), 0U);
}

TEST_F(ConnectionsTest, AnAbsentIdIsTheSelectedServerElseTheActiveProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> active_profile;
    std::optional<std::string> active_server;
    AppError expected;
  };
  // A selected server wins over an active profile. An active profile that is not loaded is
  // reported by name. With nothing selected the answer is kNoAgentYet.
  const Case cases[] = {
      {"nothing selected", std::nullopt, std::nullopt,
       AppError::not_found(std::string(kNoAgentYet))},
      {"a server, even with an active agent", "p1", "s1", offline("remote:s1")},
      {"an active profile that is not loaded", "zz", std::nullopt,
       AppError::not_found("agent profile 'zz' not found")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    start(row.active_profile, row.active_server);
    // With no id, both calls give the same answer for each selection.
    for (const bool starts_on_demand : {true, false}) {
      const auto found = starts_on_demand ? resolve_connection(*state_, std::nullopt)
                                          : live_connection_or_default(*state_, std::nullopt);
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), row.expected) << found.error().debug_string();
    }
  }
  // With no id the resolver only looks up: the active profile's agent that is
  // not running is not started.
  start("p1");
  const auto found = resolve_connection(*state_, std::nullopt);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), starting());
  EXPECT_TRUE(live_ids().empty());
}

TEST_F(ConnectionsTest, BrokenLocksAnswerPoisonedOrReadAsAnEmptyRegistry) {
  const AppError poisoned = AppError::other(std::string(kPoisonedLock));
  start("p1", "s1");
  // Poisoning the active-server lock makes every id-less lookup fail with kPoisonedLock, because
  // each one reads that lock first.
  poison(state_->active_server_id);
  EXPECT_EQ(get_active_server_id(*state_).error(), poisoned);
  EXPECT_EQ(resolve_connection(*state_, std::nullopt).error(), poisoned);
  EXPECT_EQ(live_connection_or_default(*state_, std::nullopt).error(), poisoned);

  start("p1");
  // With the profiles lock poisoned, both starting a profile's agent and the id-less lookup (which
  // goes through the active profile) fail.
  poison(state_->profiles);
  EXPECT_EQ(resolve_connection(*state_, "local:p1").error(), poisoned);
  EXPECT_EQ(live_connection_or_default(*state_, std::nullopt).error(), poisoned);

  start("p1");
  // A poisoned connections registry is not reported on reads: listing gives nothing and a lookup
  // answers "offline". Disconnecting, which must change the registry, does answer kPoisonedLock.
  poison(state_->connections);
  EXPECT_TRUE(list_connections(state_->connections).empty());
  EXPECT_EQ(live_connection_or_default(*state_, "remote:s1").error(), offline("remote:s1"));
  EXPECT_EQ(disconnect_connection(state_->connections, "remote:s1").error(), poisoned);
  EXPECT_TRUE(fixture_.sink_->events().empty());
}

TEST(SortConnectionDescriptorsTest, EmbeddedFirstThenByNameBytes) {
  // Only id, name and kind vary; the other fields are the same for every descriptor, so they
  // cannot affect the order.
  auto descriptor = [](std::string id, std::string name, ConnectionKind kind) {
    return ConnectionDescriptor{
        std::move(id), std::move(name), kind, false, false, std::string(kConnectionStatusConnected),
        std::nullopt};
  };
  std::vector<ConnectionDescriptor> descriptors = {
      descriptor("remote:b", "beta", ConnectionKind::RemoteWs),
      descriptor("local:p1", "Local", ConnectionKind::Embedded),
      descriptor("remote:a", "Alpha", ConnectionKind::RemoteWs),
      descriptor("sub:x", "Alph", ConnectionKind::Subprocess),
      descriptor("remote:u",
                 "\xc3\x89"
                 "cole",
                 ConnectionKind::RemoteWs),
      descriptor("local:p1/x", "Local", ConnectionKind::Embedded),
      descriptor("remote:z", "Zed", ConnectionKind::RemoteWs),
      descriptor("local:p2", "Local", ConnectionKind::Embedded),
  };
  // Non-embedded kinds are not grouped: the Subprocess "Alph" sorts among the RemoteWs names by
  // name alone, before "Alpha". The three embedded entries all share the name "Local", so their
  // expected order is their input order.
  sort_connection_descriptors(descriptors);
  std::vector<std::string> ids;
  for (const auto& d : descriptors)
    ids.push_back(d.id);
  // Upper case before lower case, a prefix first, bytes above 0x7f last; the
  // embedded ones keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"local:p1", "local:p1/x", "local:p2", "sub:x",
                                           "remote:a", "remote:z", "remote:b", "remote:u"}));
}

TEST_F(ConnectionsTest, AProfileIdStartsItsAgentOnceAndLaterFindsIt) {
  start("p1");
  // The first resolve starts p1's agent, whose work dir is the fixture's workspace.
  const auto first = resolve_connection(*state_, "local:p1");
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_EQ((*first)->id(), "local:p1");
  EXPECT_EQ((*first)->work_dir().value(), fixture_.workspace().string());

  // The second resolve finds the running agent instead of starting another, as the single ready
  // event below confirms.
  const auto again = resolve_connection(*state_, "local:p1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(live_connection_or_default(*state_, std::nullopt).value(), *first);
  // With no id the work dir comes through the active profile, p1.
  EXPECT_EQ(get_connection_work_dir(*state_, std::nullopt).value(), fixture_.workspace().string());

  const auto ready = fixture_.sink_->named("embedded:ready");
  ASSERT_EQ(ready.size(), 1U);
  EXPECT_EQ(
      ready[0].payload,
      (json::Json{{"profileId", "p1"}, {"projectId", nullptr}, {"connectionId", "local:p1"}}));

  // An agent's connection is not disconnected, and stays listed.
  EXPECT_EQ(disconnect_connection(state_->connections, "local:p1").error(),
            AppError::invalid(std::string(kLocalConnectionNotDisconnectable)));
  // Disconnecting an id that is not registered succeeds and changes nothing.
  EXPECT_TRUE(disconnect_connection(state_->connections, "remote:s1").has_value());
  EXPECT_EQ(live_ids(), (std::vector<std::string>{"local:p1"}));

  // Selecting a server moves every id-less lookup there, running agent or not.
  *state_->active_server_id.write().value() = "s1";
  EXPECT_EQ(resolve_connection(*state_, std::nullopt).error(), offline("remote:s1"));
}

TEST_F(ConnectionsTest, TheWorkDirOfAProjectThatIsNotOpenStartsItsAgent) {
  start("p1");
  const std::filesystem::path folder = project_folder("site");
  // The project has a real folder and allow_shell stored as 0.
  add_project("proj", "p1", "Site", folder.string(), false);
  // Asking for the work dir of a project id starts that project's agent; its work dir is the
  // project's folder, not the workspace.
  const auto work_dir = get_connection_work_dir(*state_, "local:p1/proj");
  ASSERT_TRUE(work_dir.has_value()) << work_dir.error().debug_string();
  EXPECT_EQ(*work_dir, folder.string());
  const auto ready = fixture_.sink_->named("embedded:ready");
  ASSERT_EQ(ready.size(), 1U);
  EXPECT_EQ(
      ready[0].payload,
      (json::Json{{"profileId", "p1"}, {"projectId", "proj"}, {"connectionId", "local:p1/proj"}}));
  // Only the project's connection is live; the profile's own agent was not started along the way.
  EXPECT_EQ(live_ids(), (std::vector<std::string>{"local:p1/proj"}));

  // Once live, the project's agent is found even after its row is gone.
  ASSERT_TRUE(lock_app_db(*state_->db).value()->execute_script("DELETE FROM projects").has_value());
  EXPECT_EQ(live_connection_or_default(*state_, "local:p1/proj").value()->work_dir().value(),
            folder.string());

  // Starting p1's profile agent as well gives two embedded connections. Both have the same name,
  // kind, status, supports_delete and url.
  ASSERT_TRUE(resolve_connection(*state_, "local:p1").has_value());
  const auto listed = list_connections(state_->connections);
  ASSERT_EQ(listed.size(), 2U);
  for (const auto& descriptor : listed) {
    EXPECT_EQ(descriptor.name, "Local");
    EXPECT_EQ(descriptor.kind, ConnectionKind::Embedded);
    EXPECT_EQ(descriptor.status, kConnectionStatusConnected);
    EXPECT_TRUE(descriptor.supports_delete);
    EXPECT_EQ(descriptor.url, std::nullopt);
  }
}

TEST_F(ConnectionsTest, AFailedStartIsAnsweredAsTheStartReportsItAndRegistersNothing) {
  // p2 has no settings file, so starting its agent fails.
  start("p2");
  // The failure of a direct start is the reference error for the resolve below.
  const auto direct = start_default_connection(p2_, state_->events, state_->connections);
  ASSERT_FALSE(direct.has_value());
  const auto resolved = resolve_connection(*state_, "local:p2");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), direct.error()) << resolved.error().debug_string();
  // A failed start is reported as its own error, not as "still starting".
  EXPECT_NE(resolved.error().kind(), AppError::Kind::Starting);
  EXPECT_TRUE(live_ids().empty());
  // No embedded:ready event is sent for the failed start.
  EXPECT_TRUE(fixture_.sink_->events().empty());
}

}  // namespace
}  // namespace velmoran::app
