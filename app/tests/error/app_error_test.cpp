/*
 * Checks AppError's three text forms and its conversions. One table of constructed errors holds
 * each error's compact JSON and debug form, and three tests run over it: JSON keeps kind, message,
 * then the kind's own fields in camel case; the debug form names the kind and its fields; display
 * is the message alone. Further tests check kind names, control-character escaping in the debug
 * form, and the mapping of lock, database, TOML and I/O failures.
 */
#include "velmoran/app/error/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "velmoran/sqlite/database.h"

namespace velmoran::app {
namespace {

struct WireCase {
  const char* name;
  AppError error;
  const char* json;   // compact wire form
  const char* debug;  // debug form
};

// Returns a fresh table on each call, so each test iterates its own copy; rows cover an absent
// retry written as null, an empty provider message, and quotes, line feeds and backslashes.
std::vector<WireCase> wire_cases() {
  return {
      {"starting", AppError::starting("the agent is still starting up"),
       R"j({"kind":"starting","message":"the agent is still starting up"})j",
       R"j(Starting { message: "the agent is still starting up" })j"},
      {"not_found", AppError::not_found("agent profile 'x' not found"),
       R"j({"kind":"not_found","message":"agent profile 'x' not found"})j",
       R"j(NotFound { message: "agent profile 'x' not found" })j"},
      {"invalid", AppError::invalid("the agent needs a name"),
       R"j({"kind":"invalid","message":"the agent needs a name"})j",
       R"j(Invalid { message: "the agent needs a name" })j"},
      {"session_locked",
       AppError::session_locked("session is mid-turn in another process (pid 42 on box)", 42,
                                "box"),
       R"j({"kind":"session_locked","message":"session is mid-turn in another process (pid 42 on box)","pid":42,"host":"box"})j",
       R"j(SessionLocked { message: "session is mid-turn in another process (pid 42 on box)", pid: 42, host: "box" })j"},
      {"http_error with retry", AppError::http_error("HTTP 429: slow down", 429, 90, "slow down"),
       R"j({"kind":"http_error","message":"HTTP 429: slow down","status":429,"retryAfterSecs":90,"providerMessage":"slow down"})j",
       R"j(HttpError { message: "HTTP 429: slow down", status: 429, retry_after_secs: Some(90), provider_message: "slow down" })j"},
      {"http_error without retry", AppError::http_error("HTTP 500: ", 500, std::nullopt, ""),
       R"j({"kind":"http_error","message":"HTTP 500: ","status":500,"retryAfterSecs":null,"providerMessage":""})j",
       R"j(HttpError { message: "HTTP 500: ", status: 500, retry_after_secs: None, provider_message: "" })j"},
      {"other with quotes and a line feed", AppError::other("bad \"x\"\nnext\\"),
       R"j({"kind":"other","message":"bad \"x\"\nnext\\"})j",
       R"j(Other { message: "bad \"x\"\nnext\\" })j"},
  };
}

TEST(AppErrorTest, WireFormKeepsKeyOrderAndEveryField) {
  for (auto& row : wire_cases()) {
    SCOPED_TRACE(row.name);
    // Compared as text, so key order and camel-case spelling are both part of the check.
    EXPECT_EQ(json::to_compact(app_error_to_json(row.error)), row.json);
  }
}

TEST(AppErrorTest, DebugFormNamesKindAndFields) {
  for (auto& row : wire_cases()) {
    SCOPED_TRACE(row.name);
    // The debug form uses snake-case field names and shows the optional retry as Some(90) or None.
    EXPECT_EQ(row.error.debug_string(), row.debug);
  }
}

TEST(AppErrorTest, DisplayIsTheMessageAlone) {
  for (auto& row : wire_cases()) {
    SCOPED_TRACE(row.name);
    // Holds for every kind, so extra fields such as pid, host or status never appear in the
    // display text.
    EXPECT_EQ(row.error.to_string(), row.error.message());
  }
}

TEST(AppErrorTest, KindWireNames) {
  const std::vector<std::pair<AppError::Kind, std::string_view>> rows = {
      {AppError::Kind::Starting, "starting"},    {AppError::Kind::NotFound, "not_found"},
      {AppError::Kind::Invalid, "invalid"},      {AppError::Kind::SessionLocked, "session_locked"},
      {AppError::Kind::HttpError, "http_error"}, {AppError::Kind::Other, "other"},
  };
  for (auto [kind, wire] : rows)
    EXPECT_EQ(kind_wire_name(kind), wire);
}

TEST(AppErrorTest, ControlCharactersAreEscapedInTheDebugForm) {
  EXPECT_EQ(AppError::other(std::string("a\x01") + "\tb").debug_string(),
            R"j(Other { message: "a\u{1}\tb" })j");
}

TEST(AppErrorTest, GeneralConversions) {
  // A poisoned lock becomes an Other error carrying the kPoisonedLock text.
  EXPECT_EQ(poisoned_lock_error(), AppError::other(std::string(kPoisonedLock)));
  // The SQLite message gets the "app database: " prefix; its numeric code does not appear in the
  // text.
  EXPECT_EQ(app_error_from_db(sqlite::SqliteError{5, "database is locked"}),
            AppError::other("app database: database is locked"));
  EXPECT_EQ(app_error_from_toml(TomlError{"expected `=`"}),
            AppError::other("config.toml doesn't parse: expected `=`"));
}

TEST(AppErrorTest, IoErrorsMapNotFoundAndOthers) {
  // ENOENT maps to NotFound while EACCES below falls to Other; both messages end with the errno in
  // "(os error N)" form.
  AppError missing = app_error_from_io(IoError::from_errno(ENOENT));
  EXPECT_EQ(missing.kind(), AppError::Kind::NotFound);
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");

  AppError denied = app_error_from_io(IoError::from_errno(EACCES));
  EXPECT_EQ(denied.kind(), AppError::Kind::Other);
  EXPECT_EQ(denied.message(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace velmoran::app
