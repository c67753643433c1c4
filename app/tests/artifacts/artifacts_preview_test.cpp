/*
 * Tests read_artifact and preview_mime_type. A file over kMaxPreviewBytes answers TooLarge on its
 * size alone, without being opened. Otherwise the kind comes first from an image extension and
 * then from whether the bytes are UTF-8 text. An image comes back encoded in the third field with
 * its mime type, text comes back in the second field, and size is always given. Links are followed
 * to their target, whose name decides the type, and a file that is not a regular file is refused
 * with kNotRegularFileText.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "artifacts/artifacts_test_support.h"
#include "velmoran/base/regular_file.h"

namespace velmoran::app {
namespace {

using testing::ArtifactTree;

void make_sized_file(const ArtifactTree& tree, const std::string& name, std::uint64_t size,
                     char fill) {
  // The size is cast because std::string takes a size_t count, not a uint64_t.
  tree.write(name, std::string(static_cast<std::size_t>(size), fill));
}

TEST(ArtifactsPreviewTest, PreviewBoundaryIsExactlyTheLimit) {
  ArtifactTree tree;
  // Exactly kMaxPreviewBytes is still previewed in full; one byte more is not.
  make_sized_file(tree, "at-limit.txt", kMaxPreviewBytes, 'a');
  make_sized_file(tree, "over-limit.txt", kMaxPreviewBytes + 1, 'a');
  make_sized_file(tree, "over-limit.png", kMaxPreviewBytes + 1, 'a');

  auto at_limit = read_artifact(tree.base(), "at-limit.txt");
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->kind, PreviewKind::Text);
  EXPECT_EQ(at_limit->size, kMaxPreviewBytes);
  ASSERT_TRUE(at_limit->text.has_value());
  EXPECT_EQ(at_limit->text->size(), kMaxPreviewBytes);

  EXPECT_EQ(read_artifact(tree.base(), "over-limit.txt").value(),
            (ArtifactContentDto{PreviewKind::TooLarge, std::nullopt, std::nullopt, std::nullopt,
                                kMaxPreviewBytes + 1}));
  EXPECT_EQ(read_artifact(tree.base(), "over-limit.png").value(),
            (ArtifactContentDto{PreviewKind::TooLarge, std::nullopt, std::nullopt,
                                std::string("image/png"), kMaxPreviewBytes + 1}));
}

// Over the limit the file is judged by its size alone: one that can't even
// be opened still answers too_large.
TEST(ArtifactsPreviewTest, FileOverTheLimitIsNotOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  ArtifactTree tree;
  tree.write("big.bin", "");
  const std::string path = tree.tree.path("base/big.bin");
  // truncate gives the file its length without writing any bytes.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxPreviewBytes + 1)), 0);
  // With mode 0 any open by a non-root user fails, so success here shows the size was checked
  // before any open.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto read = read_artifact(tree.base(), "big.bin");
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  EXPECT_EQ(read->kind, PreviewKind::TooLarge);
  EXPECT_EQ(read->size, kMaxPreviewBytes + 1);
}

struct PreviewCase {
  const char* name;
  std::string content;
  ArtifactContentDto expected;
};

TEST(ArtifactsPreviewTest, KindFollowsExtensionThenContent) {
  // The length is given explicitly because the bytes contain a NUL, which would end a plain C
  // string early.
  const std::string binary = std::string("\x89PNG\r\n\x1a\n\x00\xFF", 10);
  // An image extension wins regardless of content and case, as in "photo.PNG", "text-named.jpeg"
  // and the binary "b.Gif". A .pdf has a mime type but takes its kind from its content: invalid
  // UTF-8 gives Binary, valid gives Text. A name whose only dot comes first, like ".bashrc" or
  // ".png", has no extension, so it is judged as text.
  const std::vector<PreviewCase> cases = {
      {"photo.PNG", "abc", {PreviewKind::Image, std::nullopt, "YWJj", "image/png", 3}},
      {"notes.txt",
       "h\xC3\xA9llo\n",
       {PreviewKind::Text, "h\xC3\xA9llo\n", std::nullopt, std::nullopt, 7}},
      {"empty.txt", "", {PreviewKind::Text, "", std::nullopt, std::nullopt, 0}},
      {"doc.pdf",
       "%PDF-1.4\n\xE2\xE3\xCF\xD3",
       {PreviewKind::Binary, std::nullopt, std::nullopt, "application/pdf", 13}},
      {"utf8.pdf",
       "%PDF-1.4\n",
       {PreviewKind::Text, "%PDF-1.4\n", std::nullopt, "application/pdf", 9}},
      {"blob", binary, {PreviewKind::Binary, std::nullopt, std::nullopt, std::nullopt, 10}},
      {"icon.svg", "<svg/>", {PreviewKind::Image, std::nullopt, "PHN2Zy8+", "image/svg+xml", 6}},
      {"text-named.jpeg", "ab", {PreviewKind::Image, std::nullopt, "YWI=", "image/jpeg", 2}},
      {"b.Gif", binary, {PreviewKind::Image, std::nullopt, "iVBORw0KGgoA/w==", "image/gif", 10}},
      {".bashrc", "x", {PreviewKind::Text, "x", std::nullopt, std::nullopt, 1}},
      {".png", "x", {PreviewKind::Text, "x", std::nullopt, std::nullopt, 1}},
  };
  // One tree serves all rows, since every row uses a different name.
  ArtifactTree tree;
  for (const PreviewCase& row : cases) {
    SCOPED_TRACE(row.name);
    tree.write(row.name, row.content);
    auto read = read_artifact(tree.base(), row.name);
    ASSERT_TRUE(read.has_value()) << read.error().debug_string();
    EXPECT_EQ(*read, row.expected);
  }
}

TEST(ArtifactsPreviewTest, MimeTypeTable) {
  // Only the last extension counts ("a.tar.png" versus "a.png.txt"), and matching ignores case.
  // There is no type for a name without a dot, a name with only a leading dot, an empty extension,
  // or an extension that is not UTF-8. "..png" still has "." before its last dot, so it is a png.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> rows = {
      {"a.png", "image/png"},     {"a.jpg", "image/jpeg"},     {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},     {"a.webp", "image/webp"},    {"a.svg", "image/svg+xml"},
      {"a.bmp", "image/bmp"},     {"a.ico", "image/x-icon"},   {"a.Pdf", "application/pdf"},
      {"a.tar.png", "image/png"}, {"a.png.txt", std::nullopt}, {"png", std::nullopt},
      {".bashrc", std::nullopt},  {"a.", std::nullopt},        {"a.p\xFFg", std::nullopt},
      {"..png", "image/png"},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(preview_mime_type(name), expected);
  }
}

TEST(ArtifactsPreviewTest, LinkInsideIsPreviewedAsItsTargetWithTheTargetsType) {
  ArtifactTree tree;
  tree.write("real/pic.png", "ab");
  // The link's name has no extension, so the image/png type comes from the target's name.
  tree.symlink("real/pic.png", "shown");
  EXPECT_EQ(read_artifact(tree.base(), "shown").value(),
            (ArtifactContentDto{PreviewKind::Image, std::nullopt, "YWI=", "image/png", 2}));
}

TEST(ArtifactsPreviewTest, FifoIsRefusedNotWaitedOn) {
  ArtifactTree tree;
  ASSERT_EQ(::mkfifo(tree.tree.path("base/pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading would block until a writer came. This call must return the error
  // instead, so the test finishing at all shows there was no wait.
  auto read = read_artifact(tree.base(), "pipe");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), AppError::other(std::string(kNotRegularFileText)));
}

}  // namespace
}  // namespace velmoran::app
