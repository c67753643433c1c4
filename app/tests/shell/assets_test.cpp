/*
 * Tests embedded-asset lookup, the content security policy built from script hashes, and MIME
 * types chosen by extension. It uses a fixed table of three files and two hashes.
 */
#include "velmoran/app/shell/assets.h"

#include <gtest/gtest.h>

#include <array>

namespace velmoran::app::shell {
namespace {

constexpr std::array<EmbeddedAsset, 3> kFiles{{
    {"/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
    {"/assets/style.css", "text/css; charset=utf-8", "body{}"},
    {"/index.html", "text/html; charset=utf-8", "<html></html>"},
}};
// Each hash goes into script-src as 'sha256-<hash>', in this order.
constexpr std::array<std::string_view, 2> kHashes{"AAAA", "BBBB"};
const EmbeddedAssets kAssets{kFiles, kHashes};

TEST(FindAsset, TheRootIsTheEntryAndOtherPathsMatchExactly) {
  // The root "/" is the only path that is mapped: it resolves to the /index.html entry.
  ASSERT_NE(find_asset(kAssets, "/"), nullptr);
  EXPECT_EQ(find_asset(kAssets, "/")->path, "/index.html");
  EXPECT_EQ(find_asset(kAssets, "/assets/app.js")->bytes, "console.log(1)");
  // No path is normalized. Case, a missing leading slash, trailing slashes, ".." segments and the
  // empty path all fail to match.
  for (const char* path : {"", "/index.htm", "/INDEX.html", "/assets/", "/assets/../index.html",
                           "index.html", "/assets/app.js/"}) {
    EXPECT_EQ(find_asset(kAssets, path), nullptr) << path;
  }
}

TEST(ContentSecurityPolicy, ListsEveryScriptHash) {
  // Only script-src varies with the hashes; every other part of the policy is fixed text.
  EXPECT_EQ(content_security_policy(kAssets),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' "
            "'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src ipc: "
            "http://ipc.localhost");
}

TEST(MimeTypes, ByExtension) {
  EXPECT_EQ(mime_type_for_path("/index.html"), "text/html; charset=utf-8");
  // Only the text after the last dot counts, so "a.b.js" is JavaScript.
  EXPECT_EQ(mime_type_for_path("/assets/a.b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for_path("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for_path("/assets/logo.svg"), "image/svg+xml");
  // A name that is only a leading dot, a name without a dot, and a dot in an earlier segment, as
  // in "/assets.js/readme", all get the generic binary type.
  EXPECT_EQ(mime_type_for_path("/assets/.hidden"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("/LICENSE"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("/assets.js/readme"), "application/octet-stream");
}

}  // namespace
}  // namespace velmoran::app::shell
