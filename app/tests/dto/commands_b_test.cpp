/*
 * Checks the profile and shell command groups against a written list of rows 46 to 76, and checks
 * the value types of their results and record arguments at compile time. row_of reduces a command
 * to a Row from its kInfo, its kArgs keys and the shape of its Result, marking optional members
 * with "?". rows_of does this for every type in a group. The two groups are joined in order and
 * compared row by row, and a second test checks that they close CommandTable.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmoran/app/dto/command_table.h"
#include "velmoran/app/dto/profile_commands.h"
#include "velmoran/app/dto/shell_commands.h"

namespace velmoran::app {
namespace {

// The value types of results and record arguments, which the table test
// cannot see, are checked when this file compiles.
static_assert(
    std::is_same_v<ListProfileTemplates::Result::Return, std::vector<ProfileTemplateDto>>);
// Infallible results expose the plain value as Return. Fallible ones expose both Return and Value,
// and the two differ.
static_assert(std::is_same_v<GetAnalyticsEnabled::Result::Return, bool>);
static_assert(std::is_same_v<OpenProject::Result::Value, std::string>);
static_assert(std::is_same_v<DeleteProfile::Result::Value, Nothing>);
static_assert(std::is_same_v<ListArtifacts::Result::Value, std::vector<ArtifactEntryDto>>);
static_assert(std::is_same_v<ReadArtifact::Result::Value, ArtifactContentDto>);
// A command with no result still has a Result type whose Return is void.
static_assert(std::is_same_v<TrackViewOpened::Result::Return, void>);
static_assert(std::is_same_v<decltype(CreateProfile::Args::settings), ProfileSettings>);
static_assert(std::is_same_v<decltype(SendFeedback::Args::kind), FeedbackKind>);
static_assert(std::is_same_v<decltype(TrackViewOpened::Args::view), View>);

// The three shapes are None for NoResult, Infallible when Return equals Value, and Fallible
// otherwise.
enum class ResultShape { Fallible, Infallible, None };

// NoResult is tested first, so the branch that looks up Return and Value is never instantiated for
// it. For example, GetAnalyticsEnabled has Return bool equal to Value and is classed Infallible.
template <class R>
constexpr ResultShape shape_of() {
  if constexpr (std::is_same_v<R, NoResult>) {
    return ResultShape::None;
  } else if constexpr (std::is_same_v<typename R::Return, typename R::Value>) {
    return ResultShape::Infallible;
  } else {
    return ResultShape::Fallible;
  }
}

// What a transcription of one command could get wrong: its name, where it
// runs, its argument keys in order (an optional one marked with "?") and
// whether it can fail.
struct Row {
  std::string name;
  Runs runs;
  std::string keys;
  ResultShape result;

  friend bool operator==(const Row&, const Row&) = default;
};

// gtest calls this to print a Row when an equality check fails. The enums are shown as integers.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name << " runs=" << static_cast<int>(row.runs) << " keys=[" << row.keys
       << "] result=" << static_cast<int>(row.result);
}

// Keys keep their declaration order, and a "?" follows each one whose member type is optional.
// create_profile, for example, gives "template,settings,sharedMemory,defaultProviderFrom?".
template <class Command>
Row row_of() {
  std::string keys;
  std::apply(
      [&](const auto&... decls) {
        ((keys +=
          (keys.empty() ? "" : ",") + std::string(decls.key) +
          (wire::detail::kIsOptional<typename std::remove_cvref_t<decltype(decls)>::MemberType>
               ? "?"
               : "")),
         ...);
      },
      Command::kArgs);
  return {std::string(Command::kInfo.name), Command::kInfo.runs, keys,
          shape_of<typename Command::Result>()};
}

template <class... Commands>
std::vector<Row> rows_of(std::tuple<Commands...>*) {
  return {row_of<Commands>()...};
}

constexpr Runs kMain = Runs::MainThread;
constexpr Runs kAsync = Runs::Async;
constexpr ResultShape kFallible = ResultShape::Fallible;

TEST(Commands, ProfileAndShellCommandsFollowTheTableFrom46To76) {
  // The trailing comments give each row's position in the whole command table. The list starts at
  // 46, where the rows in commands_a_test end.
  const std::vector<Row> expected = {
      {"list_profiles", kMain, "", kFallible},                         // 46
      {"list_profile_templates", kMain, "", ResultShape::Infallible},  // 47
      {"create_profile", kMain, "template,settings,sharedMemory,defaultProviderFrom?",
       kFallible},                                                            // 48
      {"set_active_profile", kMain, "id", kFallible},                         // 49
      {"update_profile", kMain, "id,settings", kFallible},                    // 50
      {"delete_profile", kMain, "id", kFallible},                             // 51
      {"set_profile_shared_memory", kAsync, "id,enabled", kFallible},         // 52
      {"get_shared_memory_stats", kAsync, "", kFallible},                     // 53
      {"list_projects", kMain, "profileId?", kFallible},                      // 54
      {"add_project", kMain, "profileId,name?,path", kFallible},              // 55
      {"rename_project", kMain, "id,name", kFallible},                        // 56
      {"remove_project", kMain, "id", kFallible},                             // 57
      {"open_project", kAsync, "id", kFallible},                              // 58
      {"set_project_allow_shell", kMain, "id,allowShell?", kFallible},        // 59
      {"relocate_project", kMain, "id,path", kFallible},                      // 60
      {"get_notification_settings", kMain, "", kFallible},                    // 61
      {"save_notification_settings", kMain, "settings", kFallible},           // 62
      {"get_onboarding_state", kMain, "", kFallible},                         // 63
      {"set_onboarding_step", kMain, "step", kFallible},                      // 64
      {"complete_onboarding", kMain, "", kFallible},                          // 65
      {"reset_onboarding", kMain, "", kFallible},                             // 66
      {"get_system_prompt_path", kMain, "profileId?", kFallible},             // 67
      {"read_system_prompt", kMain, "profileId?", kFallible},                 // 68
      {"save_system_prompt", kMain, "profileId?,content", kFallible},         // 69
      {"list_artifacts", Runs::OffMainThread, "projectId?,dir?", kFallible},  // 70
      {"read_artifact", kMain, "projectId?,path", kFallible},                 // 71
      {"delete_artifact", kMain, "projectId?,path", kFallible},               // 72
      {"send_feedback", kAsync, "kind,message,email?", kFallible},            // 73
      {"get_analytics_enabled", kMain, "", ResultShape::Infallible},          // 74
      {"set_analytics_enabled", kMain, "enabled", kFallible},                 // 75
      {"track_view_opened", kMain, "view", ResultShape::None},                // 76
  };
  // Profile commands come first and shell commands after, and each group keeps its tuple order.
  std::vector<Row> actual = rows_of(static_cast<ProfileCommands*>(nullptr));
  const std::vector<Row> shell = rows_of(static_cast<ShellCommands*>(nullptr));
  actual.insert(actual.end(), shell.begin(), shell.end());
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    // The trace prints the table position, 46 plus the index, rather than the index within this
    // list.
    SCOPED_TRACE(46 + index);
    EXPECT_EQ(actual[index], expected[index]);
  }
}

TEST(Commands, ProfileAndShellCommandsCloseTheCommandTable) {
  // Whatever the other groups hold, these two end the table, in this order.
  constexpr std::size_t kTotal = std::tuple_size_v<CommandTable>;
  // The two groups hold 31 commands, so First is the command 31 places before the end of the
  // table.
  constexpr std::size_t kOwn =
      std::tuple_size_v<ProfileCommands> + std::tuple_size_v<ShellCommands>;
  static_assert(kTotal >= kOwn);
  using First = std::tuple_element_t<kTotal - kOwn, CommandTable>;
  using Last = std::tuple_element_t<kTotal - 1, CommandTable>;
  EXPECT_EQ(First::kInfo.name, "list_profiles");
  EXPECT_EQ(Last::kInfo.name, "track_view_opened");
}

}  // namespace
}  // namespace velmoran::app
