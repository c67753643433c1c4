/*
 * Tests MCP server startup. mcp_tool_name builds the name offered to the model from a server name
 * and a tool name, cleaning each part and shortening anything over 64 characters with a hash
 * suffix from mcp_tool_name_hash. start_mcp_servers takes a map of server configs and a
 * cancellation token. It returns one status per server in map order and a flat list of tool
 * handlers. The tests cover config errors, spawn failures, start timeouts and concurrent starts,
 * and they use mcp_process_groups to check that servers which end up unused leave no child
 * running.
 */
#include "velmoran/mcp/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/mcp_test_support.h"
#include "velmoran/tools/registry.h"

namespace velmoran::mcp {
namespace {

using namespace testing;

TEST(McpToolName, CleansAndBoundsTheOfferedName) {
  const std::string seventy(70, 'a');
  struct Case {
    const char* name;
    std::string server;
    std::string tool;
    std::string offered;
  };
  // The two parts are cleaned differently: a hyphen becomes an underscore in the server but stays
  // in the tool, a point becomes an underscore, and a server that starts with a digit gets a
  // leading underscore. Each non-ASCII code point, including a four-byte emoji, becomes a single
  // underscore.
  const Case cases[] = {
      {"hyphen and point", "my-server", "get.data", "my_server__get_data"},
      {"hyphen kept in the tool", "fs", "read-file", "fs__read-file"},
      {"leading digit", "9box", "x", "_9box__x"},
      {"non-ASCII letters", "s\u00e9rver", "t\u00f8\u00f8l", "s_rver__t__l"},
      {"emoji counts once", "a\U0001F600b", "c d", "a_b__c_d"},
      {"underscore in the server", "my_srv", "x", "my_srv__x"},
      {"exactly 64 kept", "s", std::string(61, 'b'), "s__" + std::string(61, 'b')},
      {"73 shortened", "s", seventy,
       "s__" + std::string(52, 'a') + "_" +
           [&] {
             // Nine bytes hold the eight lowercase hex digits plus snprintf's terminating NUL; the
             // hash is taken over the uncleaned full name, s__ plus 70 a's.
             char hex[9];
             std::snprintf(hex, sizeof(hex), "%08x", mcp_tool_name_hash("s__" + seventy));
             return std::string(hex);
           }()},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mcp_tool_name(row.server, row.tool), row.offered);
  }
  // The 73 characters exceed the limit, so the name becomes 3 + 52 kept + 1 underscore + 8 hex
  // digits = 64.
  EXPECT_EQ(mcp_tool_name("s", seventy).size(), 64u);
}

TEST(McpToolName, HashesLikeTheLow32BitsOfFnv1a) {
  EXPECT_EQ(mcp_tool_name_hash("abc"), 0x0541574Bu);
  EXPECT_EQ(mcp_tool_name_hash(""), 0x84222325u);
  // The hash is of the raw text, so names that clean alike still differ.
  const std::string long_tool(70, 'x');
  // Both names clean to my_srv__ followed by 70 x's, so only the suffix separates them.
  EXPECT_NE(mcp_tool_name("my-srv", long_tool), mcp_tool_name("my_srv", long_tool));
}

// Keeps the handlers' order exactly as start_mcp_servers returned it, for the order checks below.
std::vector<std::string> offered_names(const McpStartup& startup) {
  std::vector<std::string> names;
  for (const auto& handler : startup.handlers)
    names.push_back(handler->name());
  return names;
}

TEST(StartMcpServers, StartsEveryServerAndReportsHowEachWent) {
  auto everything = everything_http();
  std::map<std::string, config::McpServerConfig> servers;
  // The listing arrives in pages of 2, 1 and 1 tools, and all four are counted, which is why
  // alpha's tool_count is 4.
  servers["alpha"] = tools_stdio({{"MCP_TEST_PAGE_SIZES", "2,1,1"}});
  servers["both"] = http_server(everything.url());
  // With both a command and a url, the expected status reports stdio and the command with no url,
  // yet also a connection with tools.
  servers["both"].command = "velmoran-no-such-program";
  // Neither a command nor a url gives transport unknown and a config error, without any spawn.
  servers["broken"] = config::McpServerConfig{};
  servers["empty"] = tools_stdio({{"MCP_TEST_NO_TOOLS", "1"}});
  servers["gone"] = command_server("velmoran-no-such-program");
  servers["web"] = http_server(everything.url());
  // A tool timeout of 0 is rejected as a config error before the server is used.
  servers["zero"] = with_timeout(tools_stdio(), 0);

  CancellationToken token;
  const McpStartup startup = start_mcp_servers(servers, token);

  // std::map iterates alphabetically, so indexes 0 to 6 are alpha, both, broken, empty, gone, web
  // and zero.
  ASSERT_EQ(startup.statuses.size(), servers.size());
  const auto& s = startup.statuses;
  EXPECT_EQ(s[0], (McpServerStatus{"alpha", "stdio", "node", std::nullopt, true, 4, std::nullopt}));
  EXPECT_EQ(s[1].name, "both");
  EXPECT_EQ(s[1].transport, "stdio");
  EXPECT_EQ(s[1].command, "velmoran-no-such-program");
  EXPECT_EQ(s[1].url, std::nullopt);
  EXPECT_TRUE(s[1].connected) << s[1].error.value_or("");
  EXPECT_GT(s[1].tool_count, 0u);
  EXPECT_EQ(s[2], (McpServerStatus{"broken", "unknown", std::nullopt, std::nullopt, false, 0,
                                   "Config error: MCP server 'broken' must have either 'command' "
                                   "(stdio) or 'url' (HTTP)"}));
  EXPECT_EQ(s[3], (McpServerStatus{"empty", "stdio", "node", std::nullopt, true, 0, std::nullopt}));
  EXPECT_EQ(s[4],
            (McpServerStatus{"gone", "stdio", "velmoran-no-such-program", std::nullopt, false, 0,
                             "MCP spawn 'gone' failed: No such file or directory (os error "
                             "2)"}));
  // The everything server adds some tools of its own accord shortly after the
  // handshake, so two sessions may list different numbers of them.
  EXPECT_EQ(s[5].name, "web");
  EXPECT_EQ(s[5].transport, "http");
  EXPECT_EQ(s[5].command, std::nullopt);
  EXPECT_EQ(s[5].url, everything.url());
  EXPECT_TRUE(s[5].connected) << s[5].error.value_or("");
  EXPECT_GT(s[5].tool_count, 0u);
  EXPECT_EQ(s[6], (McpServerStatus{"zero", "stdio", "node", std::nullopt, false, 0,
                                   "Config error: MCP server 'zero' has tool_timeout_secs = 0; it "
                                   "must be at least 1"}));

  // Handlers come server by server in map order, each server's tools in
  // listing order.
  const auto names = offered_names(startup);
  // alpha contributes 4 handlers and empty contributes none, so the total is 4 plus the counts of
  // both and web.
  ASSERT_EQ(names.size(), 4 + s[1].tool_count + s[5].tool_count);
  // get_data appears twice because the paged listing returned it twice; handlers are not
  // deduplicated here but later in the registry.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"alpha__get_data", "alpha__get_data", "alpha__arguments",
                                      "alpha__mixed"}));
  EXPECT_EQ(names[4].substr(0, 6), "both__");
  EXPECT_EQ(names.back().substr(0, 5), "web__");

  // Only alpha's child still runs: the one without tools was ended as soon as
  // its start was over.
  EXPECT_EQ(mcp_process_groups().groups().size(), 1u);
}

// start_timeout bounds each server's start: broken still reports its config error, while slow is
// cut off after 1s, its child is ended and it adds no handlers.
TEST(StartMcpServers, AServerThatDoesNotStartInTimeIsEndedAndTheOthersAreNot) {
  std::map<std::string, config::McpServerConfig> servers;
  servers["broken"] = config::McpServerConfig{};
  // A 60000 ms start delay is far beyond the 1s start timeout set below.
  servers["slow"] = tools_stdio({{"MCP_TEST_START_DELAY_MS", "60000"}});
  McpStartOptions options;
  options.start_timeout = 1s;
  CancellationToken token;
  const McpStartup startup = start_mcp_servers(servers, token, options);
  ASSERT_EQ(startup.statuses.size(), 2u);
  EXPECT_EQ(startup.statuses[0].name, "broken");
  EXPECT_EQ(startup.statuses[1], (McpServerStatus{"slow", "stdio", "node", std::nullopt, false, 0,
                                                  "MCP server 'slow' did not start within 1s"}));
  EXPECT_TRUE(startup.handlers.empty());
  EXPECT_TRUE(mcp_process_groups().groups().empty());
}

// A page size of 2 makes the listing yield get_data twice, so two handlers share one offered name
// and the registry keeps only one of them.
TEST(StartMcpServers, TheLaterOfTwoEqualNamesWinsInTheRegistry) {
  std::map<std::string, config::McpServerConfig> servers;
  servers["alpha"] = tools_stdio({{"MCP_TEST_PAGE_SIZES", "2"}});
  CancellationToken token;
  const McpStartup startup = start_mcp_servers(servers, token);
  ASSERT_EQ(startup.statuses.at(0).tool_count, 2u);
  tools::ToolRegistry registry;
  for (const auto& handler : startup.handlers)
    registry.register_tool(handler);
  ASSERT_EQ(registry.size(), 1u);
  const auto definitions = registry.definitions();
  EXPECT_EQ(definitions.at(0).name, "alpha__get_data");
  // The empty description belongs to the later duplicate; the single-page listing in the next test
  // shows the first one as Reads data.
  EXPECT_EQ(definitions.at(0).description, "");
  EXPECT_EQ(registry.traits("alpha__get_data"),
            (tools::ToolTraits{false, false, tools::ToolKind::Other}));
  tools::ToolContext ctx;
  ctx.client_fs = std::make_shared<tools::NoClientFs>();
  // Empty argument text reaches the server as a call with no arguments, and the test server
  // answers with the tool it ran.
  auto ran = registry.execute("alpha__get_data", "", ctx);
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_EQ(*ran, "called get_data");
}

TEST(StartMcpServers, DefinesEachToolWithTheServersDescriptionAndSchema) {
  std::map<std::string, config::McpServerConfig> servers;
  servers["my-server"] = tools_stdio({{"MCP_TEST_PAGE_SIZES", "1"}});
  CancellationToken token;
  const McpStartup startup = start_mcp_servers(servers, token);
  ASSERT_EQ(startup.handlers.size(), 1u);
  const auto definition = startup.handlers[0]->definition();
  EXPECT_EQ(definition.type, "function");
  EXPECT_EQ(definition.name, "my_server__get_data");
  EXPECT_EQ(definition.description, "Reads data");
  // parameters carry the server's input schema as given.
  EXPECT_EQ(definition.parameters.dump(),
            R"({"type":"object","properties":{"key":{"type":"string"}}})");
  // tool_name keeps the raw get.data for the request, while the definition carries the cleaned
  // name.
  EXPECT_EQ(startup.handlers[0]->tool_name(), "get.data");
}

TEST(StartMcpServers, StartsServersAtTheSameTime) {
  // Each of the two servers serves only once the other has started, so they
  // can only both start when their starts overlap.
  const auto folder = std::filesystem::temp_directory_path();
  // The process id keeps concurrent test runs from sharing paths, and the removals clear files an
  // earlier run may have left.
  const std::string left = (folder / ("mcp-left-" + std::to_string(::getpid()))).string();
  const std::string right = (folder / ("mcp-right-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(left);
  std::filesystem::remove(right);
  std::map<std::string, config::McpServerConfig> servers;
  // Each server gets its own path first and the other's second, mirrored for the two servers.
  servers["left"] = tools_stdio({{"MCP_TEST_RENDEZVOUS", left + ":" + right}});
  servers["right"] = tools_stdio({{"MCP_TEST_RENDEZVOUS", right + ":" + left}});
  CancellationToken token;
  const McpStartup startup = start_mcp_servers(servers, token);
  std::filesystem::remove(left);
  std::filesystem::remove(right);
  ASSERT_EQ(startup.statuses.size(), 2u);
  EXPECT_TRUE(startup.statuses[0].connected) << startup.statuses[0].error.value_or("");
  EXPECT_TRUE(startup.statuses[1].connected) << startup.statuses[1].error.value_or("");
}

// An empty map gives two empty lists rather than an error.
TEST(StartMcpServers, NoServersGiveTwoEmptyLists) {
  CancellationToken token;
  const McpStartup startup = start_mcp_servers({}, token);
  EXPECT_TRUE(startup.handlers.empty());
  EXPECT_TRUE(startup.statuses.empty());
}

}  // namespace
}  // namespace velmoran::mcp
