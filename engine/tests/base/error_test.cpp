/*
 * Pins down, for each EngineError variant, the kind it reports and the exact text to_string gives,
 * then checks the typed payload accessors, the conversion of std::error_code into IoError, and how
 * RetryAfter turns into nanoseconds. The table's error slots take IoError, JsonError,
 * RequestError, TomlError and TaskJoinError values directly, so each converts to an EngineError of
 * the matching kind.
 */
#include "velmoran/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace velmoran {
namespace {

struct DisplayCase {
  const char* name;
  EngineError error;
  EngineError::Kind kind;
  std::string text;
};

TEST(EngineErrorTest, DisplayTextsOfEveryVariant) {
  // Most kinds put a fixed prefix before their message, but other and internal print the message
  // alone, surrounding spaces kept. An HTTP error shows status and body but not its retry time; an
  // errno-based IO error shows the system text and the number as (os error N), while a custom one
  // shows only its message.
  const DisplayCase cases[] = {
      {"api", EngineError::api("overloaded"), EngineError::Kind::Api, "API error: overloaded"},
      {"http 429", EngineError::http(429, "slow down", RetryAfter{7, 0}), EngineError::Kind::Http,
       "HTTP 429: slow down"},
      {"http 500 empty body", EngineError::http(500, ""), EngineError::Kind::Http, "HTTP 500: "},
      {"context", EngineError::context_window_exceeded("too long"),
       EngineError::Kind::ContextWindowExceeded, "Context window exceeded: too long"},
      {"incomplete", EngineError::incomplete_response("Gemini stream ended before a finishReason"),
       EngineError::Kind::IncompleteResponse,
       "Incomplete response: Gemini stream ended before a finishReason"},
      {"tool", EngineError::tool_execution("Request to x failed: y"),
       EngineError::Kind::ToolExecution, "Tool execution error: Request to x failed: y"},
      {"parse", EngineError::parse("line too long"), EngineError::Kind::Parse,
       "Parse error: line too long"},
      {"invalid argument", EngineError::invalid_argument("invalid session id format"),
       EngineError::Kind::InvalidArgument, "Invalid argument: invalid session id format"},
      {"config", EngineError::config("Could not determine home directory"),
       EngineError::Kind::Config, "Config error: Could not determine home directory"},
      {"other", EngineError::other("  exactly this  "), EngineError::Kind::Other,
       "  exactly this  "},
      {"leased", EngineError::session_leased("s1", 4242, "box"), EngineError::Kind::SessionLeased,
       "session s1 is active in another process (pid 4242 on box)"},
      {"in flight", EngineError::prompt_in_flight("s1"), EngineError::Kind::PromptInFlight,
       "a prompt is already in flight for session s1; retry once it completes"},
      {"modified", EngineError::conversation_modified("s1"),
       EngineError::Kind::ConversationModified,
       "conversation s1 was modified by another process since it was loaded"},
      {"database", EngineError::database("database is locked"), EngineError::Kind::Database,
       "Database error: database is locked"},
      {"io", IoError::from_errno(ENOENT), EngineError::Kind::Io,
       "IO error: No such file or directory (os error 2)"},
      {"io custom",
       IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"),
       EngineError::Kind::Io, "IO error: stream did not contain valid UTF-8"},
      {"json", JsonError{"missing field `role`"}, EngineError::Kind::Json,
       "JSON error: missing field `role`"},
      {"request", RequestError{RequestError::Kind::Timeout, "operation timed out"},
       EngineError::Kind::Request, "Request error: operation timed out"},
      {"toml multi-line", TomlError{"TOML parse error at line 1, column 5\n  |\n1 | a = \n"},
       EngineError::Kind::Toml,
       "TOML parse error: TOML parse error at line 1, column 5\n  |\n1 | a = \n"},
      {"join cancelled", TaskJoinError{TaskJoinError::Kind::Cancelled}, EngineError::Kind::TaskJoin,
       "Task join error: task was cancelled"},
      {"join panicked", TaskJoinError{TaskJoinError::Kind::Panicked}, EngineError::Kind::TaskJoin,
       "Task join error: task panicked"},
      {"internal", EngineError::internal("failed to build HTTP client: x"),
       EngineError::Kind::Internal, "failed to build HTTP client: x"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // kind_name is printed on failure so a wrong kind reads by name.
    EXPECT_EQ(row.error.kind(), row.kind) << kind_name(row.error.kind());
    EXPECT_EQ(row.error.to_string(), row.text);
  }
}

// Each payload accessor returns a pointer only for its own variant and null for every other one.
TEST(EngineErrorTest, HttpPayloadIsReadableByVariant) {
  EngineError error = EngineError::http(429, "busy", RetryAfter{3, 500});
  ASSERT_NE(error.http_status(), nullptr);
  EXPECT_EQ(error.http_status()->status, 429);
  EXPECT_EQ(error.http_status()->body, "busy");
  // The extra parentheses keep the comma inside the braces from splitting the macro arguments.
  EXPECT_EQ(error.http_status()->retry_after, (RetryAfter{3, 500}));
  EXPECT_EQ(error.leased(), nullptr);
  EXPECT_EQ(error.io(), nullptr);
}

TEST(EngineErrorTest, LeasedPayloadIsReadableByVariant) {
  // A pid at the top of the 32-bit unsigned range must print in full, not wrap to a negative
  // number.
  EngineError error = EngineError::session_leased("abc", 4294967295u, "host-1");
  ASSERT_NE(error.leased(), nullptr);
  EXPECT_EQ(error.leased()->pid, 4294967295u);
  EXPECT_EQ(error.to_string(),
            "session abc is active in another process (pid 4294967295 on host-1)");
}

TEST(EngineErrorTest, FilesystemErrorsBecomeComparableIoErrors) {
  std::error_code code;
  (void)std::filesystem::file_size("/definitely/not/here", code);
  IoError io = IoError::from_error_code(code);
  EXPECT_TRUE(io.is_not_found());
  EXPECT_EQ(EngineError(io).to_string(), "IO error: No such file or directory (os error 2)");
}

// From {2, 5} giving 2,000,000,005, the first field counts seconds and the second nanoseconds;
// UINT64_MAX seconds, far past what nanoseconds can hold, gives nanoseconds::max() instead of
// wrapping.
TEST(RetryAfterTest, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ((RetryAfter{2, 5}).as_nanoseconds(), std::chrono::nanoseconds(2'000'000'005));
  EXPECT_EQ((RetryAfter{UINT64_MAX, 0}).as_nanoseconds(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace velmoran
