// The session and settings commands, checked against the command table row by
// row: position, name, where the body runs, whether it can fail, and the
// argument keys in order.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmoran/app/dto/command_table.h"
#include "velmoran/app/dto/session_commands.h"
#include "velmoran/app/dto/settings_commands.h"

namespace velmoran::app {
namespace {

// None marks a command whose Result is neither Fallible nor Infallible.
enum class Outcome { CanFail, CannotFail, None };

// Row is the hand-written constexpr form, with string_views. Declared is built at runtime from a
// command type and owns its strings.
struct Row {
  std::string_view name;
  Runs runs;
  Outcome outcome;
  std::string_view keys;  // the argument keys, comma-separated, in order
};

struct Declared {
  std::string name;
  Runs runs;
  Outcome outcome;
  std::string keys;
};

// The primary template gives false, and the partial specialization turns it true only for
// Fallible<T>. The same pattern is used for Infallible<T>.
template <class T>
inline constexpr bool kIsFallible = false;
template <class T>
inline constexpr bool kIsFallible<Fallible<T>> = true;
template <class T>
inline constexpr bool kIsInfallible = false;
template <class T>
inline constexpr bool kIsInfallible<Infallible<T>> = true;

// outcome stays None unless the Result matches one of the two wrappers. The keys are joined in
// kArgs order with a comma between them, so a command with args id and connectionId gives
// "id,connectionId".
template <class Command>
Declared declared() {
  Declared out{std::string(Command::kInfo.name), Command::kInfo.runs, Outcome::None, {}};
  using Result = typename Command::Result;
  if constexpr (kIsFallible<Result>) {
    out.outcome = Outcome::CanFail;
  } else if constexpr (kIsInfallible<Result>) {
    out.outcome = Outcome::CannotFail;
  }
  // The comma-operator fold runs left to right, so each key is appended in declaration order. A
  // comma is added only before the second and later keys.
  std::apply(
      [&](const auto&... args) {
        ((out.keys += (out.keys.empty() ? "" : ","), out.keys += args.key), ...);
      },
      Command::kArgs);
  return out;
}

// Expands to one declared() call for each command type in the tuple; the pointer argument only
// carries the types.
template <class... Commands>
std::vector<Declared> declared_all(std::tuple<Commands...>*) {
  return {declared<Commands>()...};
}

// The value types of results and the argument types the table names.
static_assert(std::is_same_v<ActivateSession::Result::Value, std::optional<SessionSettingsDto>>);
static_assert(std::is_same_v<SetSessionEffort::Result::Value, EffortLevel>);
static_assert(std::is_same_v<CreateSession::Result::Value, NewSessionDto>);
static_assert(std::is_same_v<ListConnections::Result::Value, std::vector<ConnectionDescriptor>>);
static_assert(std::is_same_v<ListKnownProviders::Result::Value, std::vector<KnownProviderDto>>);
static_assert(std::is_same_v<ListAvailableSkills::Result::Value, std::vector<std::string>>);
static_assert(std::is_same_v<GetMcpServer::Result::Value, McpServerDto>);
static_assert(std::is_same_v<SaveConfig::Result::Value, Nothing>);
static_assert(std::is_same_v<decltype(CreateSession::Args::skills), std::vector<std::string>>);
static_assert(std::is_same_v<decltype(SendPrompt::Args::images), std::vector<ImagePayload>>);
static_assert(std::is_same_v<decltype(SetSessionEffort::Args::effort), std::optional<EffortLevel>>);
static_assert(std::is_same_v<decltype(StartAgent::Args::profile_id), std::string>);
static_assert(std::is_same_v<decltype(SaveMcpServer::Args::input), McpServerInput>);

constexpr Runs kMain = Runs::MainThread;
constexpr Runs kAsync = Runs::Async;
constexpr Outcome kFails = Outcome::CanFail;

// 46 rows: the 11 session commands followed by the 35 settings commands. The row's position is
// part of what is checked.
constexpr std::array<Row, 46> kTable = {{
    {"list_all_sessions", kAsync, kFails, "connectionId"},
    {"get_session_messages", kAsync, kFails, "id,connectionId"},
    {"create_session", kAsync, kFails, "model,skills,mode,effort,connectionId"},
    {"activate_session", kAsync, kFails, "id,connectionId"},
    {"switch_session_model", kAsync, kFails, "sessionId,provider,model,connectionId"},
    {"set_session_mode", kAsync, kFails, "sessionId,mode,connectionId"},
    {"set_session_effort", kAsync, kFails, "sessionId,effort,provider,connectionId"},
    {"send_prompt", kAsync, kFails, "sessionId,content,images,connectionId"},
    {"cancel_prompt", kAsync, kFails, "sessionId,connectionId"},
    {"respond_permission", kAsync, kFails, "toolCallId,decision,connectionId"},
    {"delete_session", kAsync, kFails, "id,connectionId"},
    {"list_connections", kMain, Outcome::CannotFail, ""},
    {"get_connection_work_dir", kAsync, kFails, "connectionId"},
    {"list_servers", kMain, kFails, ""},
    {"add_server", kAsync, kFails, "name,url,authToken"},
    {"update_server", kMain, kFails, "id,name,url,authToken"},
    {"remove_server", kMain, kFails, "id"},
    {"connect_server", kAsync, kFails, "id"},
    {"disconnect_server", kMain, kFails, "id"},
    {"set_active_server", kMain, kFails, "id"},
    {"list_models", kAsync, kFails, "connectionId"},
    {"list_available_skills", kAsync, kFails, "connectionId"},
    {"list_available_tools", kAsync, kFails, "connectionId"},
    {"list_mcp_server_statuses", kAsync, kFails, "connectionId"},
    {"list_subagents", kMain, kFails, "profileId"},
    {"get_subagent_content", kMain, kFails, "profileId,name"},
    {"save_subagent_content", kMain, kFails, "profileId,name,content"},
    {"delete_subagent", kMain, kFails, "profileId,name"},
    {"get_skill_content", kMain, kFails, "profileId,name"},
    {"save_skill_content", kMain, kFails, "profileId,name,content"},
    {"delete_skill", kAsync, kFails, "profileId,name"},
    {"get_config_path", kMain, kFails, "profileId"},
    {"read_config", kMain, kFails, "profileId"},
    {"save_config", kMain, kFails, "profileId,content"},
    {"read_config_structured", kMain, kFails, "profileId"},
    {"list_providers", kMain, kFails, ""},
    {"save_general_settings", kMain, kFails, "profileId,settings"},
    {"save_provider", kMain, kFails, "name,input"},
    {"delete_provider", kMain, kFails, "name"},
    {"list_known_providers", kMain, Outcome::CannotFail, ""},
    {"restart_agent", kAsync, kFails, "profileId"},
    {"start_agent", kAsync, kFails, "profileId"},
    {"restart_all_agents", kAsync, kFails, ""},
    {"get_mcp_server", kMain, kFails, "profileId,name"},
    {"save_mcp_server", kMain, kFails, "profileId,name,originalName,input"},
    {"delete_mcp_server", kMain, kFails, "profileId,name"},
}};

TEST(CommandsA, SessionAndSettingsCommandsFollowTheTableInOrder) {
  static_assert(std::tuple_size_v<SessionCommands> == 11);
  static_assert(std::tuple_size_v<SettingsCommands> == 35);
  // Session commands come first and settings commands after, matching the order of kTable.
  std::vector<Declared> commands = declared_all(static_cast<SessionCommands*>(nullptr));
  const std::vector<Declared> settings = declared_all(static_cast<SettingsCommands*>(nullptr));
  commands.insert(commands.end(), settings.begin(), settings.end());
  ASSERT_EQ(commands.size(), kTable.size());
  for (std::size_t index = 0; index < kTable.size(); ++index) {
    const Row& row = kTable[index];
    // The trace shows both the index and the expected name, so a shifted row is easy to spot.
    SCOPED_TRACE(std::to_string(index) + " " + std::string(row.name));
    EXPECT_EQ(commands[index].name, row.name);
    EXPECT_EQ(commands[index].runs, row.runs);
    EXPECT_EQ(commands[index].outcome, row.outcome);
    EXPECT_EQ(commands[index].keys, row.keys);
  }
}

// CommandTable starts with the first session command, and index 45 holds the last of these 46
// rows.
TEST(CommandsA, OpenTheJoinedCommandTable) {
  using First = std::tuple_element_t<0, CommandTable>;
  using Last = std::tuple_element_t<45, CommandTable>;
  EXPECT_EQ(First::kInfo.name, "list_all_sessions");
  EXPECT_EQ(Last::kInfo.name, "delete_mcp_server");
}

}  // namespace
}  // namespace velmoran::app
