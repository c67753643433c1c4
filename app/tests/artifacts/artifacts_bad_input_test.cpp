// Every refusal of the Files view operations, from one table: the operation,
// the path it is given, and the exact error it answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "artifacts/artifacts_test_support.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::ArtifactTree;

// Runs the three Files view operations on paths they must refuse and compares each answer with an
// exact expected error, kind and message alike. run() reduces list, read and delete to one
// AppResult<void>, so a single table of BadInput rows can drive all three. invalid_path, escapes
// and missing build the expected errors from the shared text constants and IoError. The later
// tests cover paths that look odd but are accepted, and a base folder that is gone.
enum class Operation { List, Read, Delete };

// Gives SCOPED_TRACE a readable name, so a failing row reports which call it was; "?" only comes
// back for a value outside the enum.
const char* operation_name(Operation operation) {
  switch (operation) {
    case Operation::List:
      return "list";
    case Operation::Read:
      return "read";
    case Operation::Delete:
      return "delete";
  }
  return "?";
}

// The listing or preview is dropped, since only success or the error matters here. Each error is
// moved out into an AppResult<void>, and delete already answers that type.
AppResult<void> run(Operation operation, const std::string& base, std::string_view path) {
  switch (operation) {
    case Operation::List: {
      auto listed = list_artifacts(base, path);
      if (!listed) return std::move(listed).error();
      return AppResult<void>::ok();
    }
    case Operation::Read: {
      auto read = read_artifact(base, path);
      if (!read) return std::move(read).error();
      return AppResult<void>::ok();
    }
    case Operation::Delete:
      return delete_artifact(base, path);
  }
  return AppResult<void>::ok();
}

AppError invalid_path(std::string_view path) {
  return AppError::invalid(fill_placeholders(kInvalidPathText, {path}));
}

AppError escapes(std::string_view path) {
  return AppError::invalid(fill_placeholders(kPathEscapesText, {path}));
}

// The expected not-found text is the system's own ENOENT message as IoError renders it, so the
// rows don't spell out a platform's wording.
AppError missing() {
  return AppError::not_found(IoError::from_errno(ENOENT).to_string());
}

// One table row: the call, the path given relative to the base folder, and the error it must
// answer.
struct BadInput {
  Operation operation;
  std::string path;
  AppError expected;
};

TEST(ArtifactsBadInputTest, EveryRefusalAnswersItsKindAndText) {
  ArtifactTree tree;
  tree.write("notes.txt", "x");
  tree.write("sub/inner.txt", "x");
  // tree.tree.write puts secret.txt beside the base folder, not in it. "out" and "secret-link" are
  // links inside the base that lead there, so paths through them must be refused as escaping.
  tree.tree.write("outside/secret.txt", "secret");
  tree.symlink("../outside", "out");
  tree.symlink("../outside/secret.txt", "secret-link");

  // Paths that are empty, absolute, "." alone, or hold a leading "./" or any ".." piece are
  // invalid. Paths resolving outside through a link escape, and missing entries are not found.
  // Listing a file or reading a folder is invalid, and "sub/" keeps its slash in the message
  // because the text names the path as given.
  const std::vector<BadInput> rows = {
      {Operation::Read, "", AppError::invalid(std::string(kPathMustNotBeEmpty))},
      {Operation::Delete, "", AppError::invalid(std::string(kPathMustNotBeEmpty))},
      {Operation::Read, "/etc/passwd", invalid_path("/etc/passwd")},
      {Operation::List, "/etc", invalid_path("/etc")},
      {Operation::Delete, "/etc/passwd", invalid_path("/etc/passwd")},
      {Operation::Read, "../x", invalid_path("../x")},
      {Operation::Read, "a/../b", invalid_path("a/../b")},
      {Operation::List, "sub/..", invalid_path("sub/..")},
      {Operation::Read, ".", invalid_path(".")},
      {Operation::List, ".", invalid_path(".")},
      {Operation::Delete, ".", invalid_path(".")},
      {Operation::Read, "./notes.txt", invalid_path("./notes.txt")},
      {Operation::Delete, "./notes.txt", invalid_path("./notes.txt")},
      {Operation::Delete, "sub/../notes.txt", invalid_path("sub/../notes.txt")},
      {Operation::Read, "secret-link", escapes("secret-link")},
      {Operation::List, "out", escapes("out")},
      {Operation::Read, "out/secret.txt", escapes("out/secret.txt")},
      {Operation::Delete, "out/secret.txt", escapes("out/secret.txt")},
      {Operation::Read, "missing.txt", missing()},
      {Operation::List, "missing", missing()},
      {Operation::Delete, "missing.txt", missing()},
      {Operation::Delete, "missing/x", missing()},
      {Operation::List, "notes.txt", AppError::invalid(std::string(kNotAFolder))},
      {Operation::Read, "sub", AppError::invalid(fill_placeholders(kIsADirectoryText, {"sub"}))},
      {Operation::Read, "sub/", AppError::invalid(fill_placeholders(kIsADirectoryText, {"sub/"}))},
  };
  for (const BadInput& row : rows) {
    SCOPED_TRACE(std::string(operation_name(row.operation)) + " '" + row.path + "'");
    AppResult<void> result = run(row.operation, tree.base(), row.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.expected) << result.error().debug_string();
  }
  // Nothing was deleted by a refused call.
  EXPECT_TRUE(std::filesystem::exists(tree.tree.path("outside/secret.txt")));
  // notes.txt survives although "./notes.txt" and "sub/../notes.txt" name it: those forms are
  // refused, not normalized.
  EXPECT_TRUE(std::filesystem::exists(tree.tree.path("base/notes.txt")));
}

// Doubled slashes, an inner "./" and a trailing slash are tolerated, unlike a leading "./".
// Listing "a/" answers "a/b" as the entry path, not "a//b".
TEST(ArtifactsBadInputTest, ExtraSeparatorsAndInnerDotsAreAccepted) {
  ArtifactTree tree;
  tree.write("a/b", "inner");
  for (const char* path : {"a/./b", "a//b", "a/b/"}) {
    SCOPED_TRACE(path);
    auto read = read_artifact(tree.base(), path);
    ASSERT_TRUE(read.has_value()) << read.error().debug_string();
    EXPECT_EQ(read->text, "inner");
  }
  auto listed = list_artifacts(tree.base(), "a/");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().path, "a/b");
}

// A project folder moved away after it was added: every operation names the
// folder as given and the system's error.
TEST(ArtifactsBadInputTest, MovedBaseFolderAnswersCantOpenForEveryOperation) {
  ArtifactTree tree;
  const std::string moved = tree.tree.path("moved-away");
  const AppError expected = AppError::not_found(
      fill_placeholders(kCantOpenBaseText, {moved, IoError::from_errno(ENOENT).to_string()}));
  // Checks the expected text itself: it names the folder as given, quoted, before the system's
  // error.
  ASSERT_TRUE(expected.message().starts_with("can't open '" + moved + "': "));
  for (Operation operation : {Operation::List, Operation::Read, Operation::Delete}) {
    SCOPED_TRACE(operation_name(operation));
    // Read and delete need a non-empty name, because an empty path is refused on its own; list
    // takes "" for the base folder itself. So every operation reaches the missing base and fails
    // there.
    AppResult<void> result = run(operation, moved, operation == Operation::List ? "" : "notes.txt");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected);
  }
}

// A base folder whose path is not UTF-8 is named with U+FFFD in the message.
TEST(ArtifactsBadInputTest, CantOpenNamesAFolderThatIsNotUtf8Lossily) {
  ArtifactTree tree;
  const std::string moved = tree.tree.path("gone-\xFF");
  // std::nullopt lists the base folder itself; the 0xFF byte is not valid UTF-8, and only it is
  // replaced in the message.
  auto result = list_artifacts(moved, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::NotFound);
  EXPECT_EQ(result.error().message(),
            fill_placeholders(kCantOpenBaseText, {tree.tree.path("gone-\xEF\xBF\xBD"),
                                                  IoError::from_errno(ENOENT).to_string()}));
}

}  // namespace
}  // namespace velmoran::app
