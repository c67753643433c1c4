// The remote-server commands over a real app database: the stored list, the
// token rules, the selection, and a server's URL turned into its endpoints.
// Dialing a live server is covered end to end against `velmoran serve`.
#include "velmoran/app/commands/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commands/profile_state_fixture.h"
#include "commands/statements.h"
#include "support/serve_process.h"
#include "velmoran/app/commands/connections.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::ProfileStateFixture;

// One URL and its expected endpoints, or, when websocket_url is null, the prefix of the error
// message.
struct EndpointCase {
  const char* url;
  const char* websocket_url;  // null: an error is expected
  const char* rest_base_url;
  const char* error;
};

TEST(RemoteEndpointsTest, SchemesPairUpAndOnlyHostPortAndQueryAreKept) {
  const EndpointCase cases[] = {
      {"HTTPS://Example.COM/", "wss://example.com/ws", "https://example.com/", nullptr},
      {"http://host:8080/agent/x//", "ws://host:8080/ws", "http://host:8080/", nullptr},
      {"  ws://127.0.0.1:7878  ", "ws://127.0.0.1:7878/ws", "http://127.0.0.1:7878/", nullptr},
      {"wss://h:8443/a/b", "wss://h:8443/ws", "https://h:8443/", nullptr},
      {"http://h:80/", "ws://h/ws", "http://h/", nullptr},
      {"https://h:443", "wss://h/ws", "https://h/", nullptr},
      {"http://[::1]:9/x?k=v", "ws://[::1]:9/ws?k=v", "http://[::1]:9/?k=v", nullptr},
      {"http://user:pw@h:81", "ws://user:pw@h:81/ws", "http://user:pw@h:81/", nullptr},
      {"example.com", nullptr, nullptr, "invalid URL 'example.com': "},
      {"localhost:8080", nullptr, nullptr,
       "unsupported URL scheme 'localhost' — use http(s):// or ws(s)://"},
      {"FTP://h", nullptr, nullptr, "unsupported URL scheme 'ftp' — use http(s):// or ws(s)://"},
      {"http://", nullptr, nullptr, "invalid URL 'http://': "},
      {"http://h:99999", nullptr, nullptr, "invalid URL 'http://h:99999': "},
  };
  for (const EndpointCase& row : cases) {
    // Tags every failure in this iteration with the URL under test.
    SCOPED_TRACE(row.url);
    const auto endpoints = remote_endpoints(row.url);
    if (row.websocket_url != nullptr) {
      ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message();
      EXPECT_EQ(endpoints.value(), (RemoteEndpoints{row.websocket_url, row.rest_base_url}));
    } else {
      ASSERT_FALSE(endpoints.has_value());
      EXPECT_EQ(endpoints.error().kind(), AppError::Kind::Other);
      // Only the prefix is checked; the parser's reason after the colon is not pinned.
      EXPECT_TRUE(endpoints.error().message().starts_with(row.error))
          << endpoints.error().message();
    }
  }
}

class ServersTest : public ProfileStateFixture, public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A stored server, as a row only: these tests never dial.
  void store(const std::string& id, const std::string& name,
             const std::optional<std::string>& token) {
    // An absent token becomes SQL NULL through std::monostate; the stored URL points at port 9 and
    // is never dialed here.
    const SqlParam token_param =
        token ? SqlParam(std::string_view(*token)) : SqlParam(std::monostate{});
    auto stored = execute_statement(
        *state_->db, "INSERT INTO servers (id, name, url, auth_token) VALUES (?1, ?2, ?3, ?4)",
        {id, name, "http://127.0.0.1:9", token_param});
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }

  // Reads the token from the raw row, since the commands report only whether one is set; a missing
  // row fails the test.
  std::optional<std::string> stored_token(const std::string& id) {
    for (const ServerRow& row : list_server_rows(*state_->db).value())
      if (row.id == id) return row.auth_token;
    ADD_FAILURE() << "no row " << id;
    return std::nullopt;
  }
};

TEST_F(ServersTest, BlankNameOrUrlIsRefusedNameFirstAndNothingIsStored) {
  struct Case {
    const char* name;
    const char* url;
    std::string_view message;
  };
  // When both fields are blank, the name message wins, so the name is checked first.
  const Case cases[] = {{"  ", "", kServerNeedsName},
                        {"Home", " \t", kServerNeedsUrl},
                        {"", "http://h", kServerNeedsName}};
  for (const Case& row : cases) {
    const auto added = add_server(*state_, row.name, row.url, std::nullopt);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(added.error().message(), row.message);
    // s1 is stored again each round so that the update meets an existing row instead of a
    // not-found error, then removed so the list ends empty.
    store("s1", "Home", std::nullopt);
    const auto updated = update_server(*state_, "s1", row.name, row.url, std::nullopt);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message(), row.message);
    ASSERT_TRUE(remove_server(*state_, "s1").has_value());
  }
  EXPECT_TRUE(list_servers(*state_).value().empty());
}

TEST_F(ServersTest, AnUnreachableServerIsReportedAndNeitherStoredNorConnected) {
  // Port 1 on loopback: nothing listens there.
  const auto added = add_server(*state_, " Home ", " http://127.0.0.1:1 ", "token");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), AppError::Kind::Other);
  // The error names the websocket URL made from the trimmed input.
  EXPECT_TRUE(added.error().message().starts_with("failed to connect to ws://127.0.0.1:1/ws: "))
      << added.error().message();
  // The token's text never appears in the error message.
  EXPECT_EQ(added.error().message().find("token"), std::string::npos);
  EXPECT_TRUE(list_servers(*state_).value().empty());
  // The failed dial leaves no remote connection registered.
  for (const auto& descriptor : list_connections(state_->connections))
    EXPECT_NE(descriptor.kind, ConnectionKind::RemoteWs);
}

TEST_F(ServersTest, TheTokenIsKeptClearedOrReplacedAndNeverShown) {
  store("s1", "Home", "old token");
  struct Step {
    std::optional<std::string> token;
    std::optional<std::string> stored;
  };
  // The steps run in order on the same row, each checked against the token stored after it.
  const Step steps[] = {
      {std::nullopt, "old token"},     // absent keeps the stored token
      {" new token ", " new token "},  // kept exactly, not trimmed
      {"   ", std::nullopt},           // blank clears it
      {std::nullopt, std::nullopt},    // and absent keeps "none"
  };
  for (const Step& step : steps) {
    // Name and URL are trimmed on every update, whatever happens to the token.
    const auto updated = update_server(*state_, "s1", " Renamed ", " http://h:1/ ", step.token);
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    EXPECT_EQ(updated.value().name, "Renamed");
    EXPECT_EQ(updated.value().url, "http://h:1/");
    EXPECT_EQ(updated.value().has_auth_token, step.stored.has_value());
    EXPECT_EQ(stored_token("s1"), step.stored);
  }
}

TEST_F(ServersTest, UnknownIdsAreNotFoundWhereTheyMatterAndHarmlessElsewhere) {
  const std::string not_found = fill_placeholders(kServerNotFound, {"nope"});
  // An unknown id is not found whether or not a token is given.
  for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{"t"}}) {
    const auto updated = update_server(*state_, "nope", "n", "http://h", token);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(updated.error().message(), not_found);
  }
  EXPECT_EQ(connect_server(*state_, "nope").error().message(), not_found);
  EXPECT_EQ(set_active_server(*state_, "nope").error().message(), not_found);
  // Removing or disconnecting an unknown id succeeds and changes nothing.
  EXPECT_TRUE(remove_server(*state_, "nope").has_value());
  EXPECT_TRUE(disconnect_server(*state_, "nope").has_value());
}

TEST_F(ServersTest, SelectingAnOfflineServerMarksItAndRemovingItClearsTheSelection) {
  store("s1", "One", std::nullopt);
  store("s2", "Two", "t");
  const auto selected = set_active_server(*state_, "s2");
  ASSERT_TRUE(selected.has_value()) << selected.error().message();
  // Selecting works without dialing; both flags are true, since s2 has a token and is now active;
  // created_at is copied because its value isn't predictable.
  EXPECT_EQ(selected.value(), (ServerDto{"s2", "Two", "http://127.0.0.1:9", true,
                                         selected.value().created_at, true, "remote:s2"}));
  EXPECT_EQ(get_app_state_value(*state_->db, kActiveServerKey).value(), "s2");

  const auto listed = list_servers(*state_).value();
  ASSERT_EQ(listed.size(), 2u);
  // Servers are listed oldest first.
  EXPECT_EQ(listed[0].id, "s1");  // oldest first
  EXPECT_FALSE(listed[0].is_active);
  EXPECT_TRUE(listed[1].is_active);

  // Removing the selected server clears the selection both in memory and in the app state.
  ASSERT_TRUE(remove_server(*state_, "s2").has_value());
  EXPECT_EQ(get_active_server_id(*state_).value(), std::nullopt);
  EXPECT_EQ(get_app_state_value(*state_->db, kActiveServerKey).value(), std::nullopt);
  const auto left = list_servers(*state_).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].is_active);
}

// The commands against a real `velmoran serve` on loopback that wants a token.
class ServersServeTest : public ServersTest {
 protected:
  // The token the server is started with; requests without it are refused.
  static constexpr std::string_view kToken = "s3cret";

  // Stops any earlier server first, so a restart can bind the same port; port 0 leaves the choice
  // to start_serve, and the config points the local provider at the fake LLM, llm_.
  void start_serve(std::uint16_t port = 0) {
    serve_.reset();
    auto started = velmoran::testing::start_serve(
        VELMORAN_EXECUTABLE, serve_root_,
        "default_provider = \"local\"\n\n[providers.local]\napi_base = \"" + llm_.url("/v1") +
            "\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n",
        {"--token", std::string(kToken)}, {}, port);
    ASSERT_TRUE(started.has_value()) << started.error();
    serve_ = std::move(started).value();
  }

  // The /app/ path is dropped when the endpoints are derived from the URL.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(serve_->port) + "/app/"; }

  // A connection is live while its id is in the registry.
  bool is_live(const std::string& connection_id) {
    for (const auto& descriptor : list_connections(state_->connections))
      if (descriptor.id == connection_id) return true;
    return false;
  }

  velmoran::testing::TempDir serve_root_;
  std::optional<velmoran::testing::ServeProcess> serve_;
};

TEST_F(ServersServeTest, AServerIsDialedStoredListedAndRedialedAfterAnEdit) {
  ASSERT_NO_FATAL_FAILURE(start_serve());
  // A wrong token is refused without echoing it, and nothing is stored.
  const auto refused = add_server(*state_, "Lab", url(), "wrong token");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().find("wrong token"), std::string::npos);
  EXPECT_TRUE(list_servers(*state_).value().empty());

  const auto added = add_server(*state_, " Lab ", url(), std::string(kToken));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  const ServerDto& server = added.value();
  EXPECT_EQ(server.name, "Lab");
  EXPECT_TRUE(server.has_auth_token);
  EXPECT_FALSE(server.is_active);
  // Adding dials at once and registers a live connection under the server's connection id.
  ASSERT_TRUE(is_live(server.connection_id));
  const auto descriptors = list_connections(state_->connections);
  const auto remote = std::find_if(descriptors.begin(), descriptors.end(),
                                   [&](const auto& d) { return d.id == server.connection_id; });
  EXPECT_EQ(remote->kind, ConnectionKind::RemoteWs);
  // The connection's URL is the REST base, with the /app/ path dropped.
  EXPECT_EQ(remote->url, "http://127.0.0.1:" + std::to_string(serve_->port) + "/");
  // The catalogues come over REST from the server, with the token.
  const auto work_dir = get_connection_work_dir(*state_, server.connection_id);
  ASSERT_TRUE(work_dir.has_value()) << work_dir.error().message();
  EXPECT_EQ(work_dir.value(), serve_root_.path().string());

  // An edit leaves it offline until it is dialed again.
  ASSERT_TRUE(update_server(*state_, server.id, "Lab 2", url(), std::nullopt).has_value());
  EXPECT_FALSE(is_live(server.connection_id));
  const auto redialed = connect_server(*state_, server.id);
  ASSERT_TRUE(redialed.has_value()) << redialed.error().message();
  EXPECT_EQ(redialed.value().name, "Lab 2");
  EXPECT_TRUE(is_live(server.connection_id));
}

TEST_F(ServersServeTest, AFailedRedialOfAStoppedServerLeavesItOffline) {
  ASSERT_NO_FATAL_FAILURE(start_serve());
  const auto added = add_server(*state_, "Lab", url(), std::string(kToken));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  // The port is kept so the server can be restarted on it after the kill.
  const std::uint16_t port = serve_->port;
  // Resetting the process handle stops the server.
  serve_.reset();  // killed

  // The redial fails with the websocket URL in its message, leaving the server stored but offline.
  const auto redial = connect_server(*state_, added.value().id);
  ASSERT_FALSE(redial.has_value());
  EXPECT_TRUE(redial.error().message().starts_with(
      "failed to connect to ws://127.0.0.1:" + std::to_string(port) + "/ws: "))
      << redial.error().message();
  EXPECT_FALSE(is_live(added.value().connection_id));
  ASSERT_EQ(list_servers(*state_).value().size(), 1u);  // still stored

  // The restarted server on the same port accepts the redial of the stored server.
  ASSERT_NO_FATAL_FAILURE(start_serve(port));
  ASSERT_TRUE(connect_server(*state_, added.value().id).has_value());
  EXPECT_TRUE(is_live(added.value().connection_id));
}

}  // namespace
}  // namespace velmoran::app
