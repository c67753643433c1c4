/*
 * Tests parse_manifest on manifest JSON assembled from small helpers. manifest_with places one
 * entry under "linux-x86_64", good_entry builds a url-and-signature entry, and invalid builds the
 * expected error by filling kInvalidManifest with a reason. The first test covers the accepted
 * forms: a signature given as minisign text or as its base64, "body" in place of "notes", and a
 * missing date. The second walks a table of malformed manifests. It compares each error exactly,
 * or only by the kInvalidManifest prefix when the row leaves its error empty.
 */
#include "velmoran/app/updater/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"

namespace velmoran::app::updater {
namespace {

// Only needs to look like a signature file, with four lines and the two comment prefixes; no
// verification happens in these tests.
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\nRUQ=\ntrusted comment: x\nAA==\n";

std::string base64(std::string_view text) {
  // sodium_base64_ENCODED_LEN counts the NUL that sodium_bin2base64 writes. For 3 input bytes that
  // is 4 characters plus the NUL, 5 in all, trimmed to 4 below.
  std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return encoded;
}

// Everything except the linux-x86_64 entry is fixed: version 0.9.0, notes and pub_date.
std::string manifest_with(std::string_view platform_entry) {
  return R"({"version": "0.9.0", "notes": "Faster.", "pub_date": "2026-12-01T10:00:00Z",
             "platforms": {"linux-x86_64": )" +
         std::string(platform_entry) + "}}";
}

// dump() escapes the signature's newlines, so the multi-line text fits into one JSON string.
std::string good_entry(std::string_view signature) {
  json::Json entry{{"url", "https://updates.example/velmoran-studio"}, {"signature", signature}};
  return entry.dump();
}

// With an empty reason this gives just the prefix of every refusal, which the starts_with checks
// use.
std::string invalid(std::string_view reason) {
  return fill_placeholders(kInvalidManifest, {reason});
}

TEST(ManifestTest, ReadsTheReleaseOfThisPlatformWithThePlainOrBase64Signature) {
  // Both forms must come back as the plain text, so parse_manifest has to decode the base64 one.
  for (const std::string& given : {std::string(kSignature), base64(kSignature)}) {
    auto manifest = parse_manifest(manifest_with(good_entry(given)));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    EXPECT_EQ(manifest->version_text, "0.9.0");
    EXPECT_EQ(manifest->notes, "Faster.");
    EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(manifest->release.url, "https://updates.example/velmoran-studio");
    EXPECT_EQ(manifest->release.signature, kSignature);
  }
  // "body" stands in for "notes"; the date may be left out.
  auto with_body = parse_manifest(R"({"version": "1.0.0", "body": "Notes", "platforms":
      {"windows-x86_64": {}, "linux-x86_64": )" +
                                  good_entry(kSignature) + "}}");
  ASSERT_TRUE(with_body.has_value()) << with_body.error().message;
  EXPECT_EQ(with_body->notes, "Notes");
  // The empty windows-x86_64 object causes no error, because only the linux-x86_64 entry is read.
  EXPECT_EQ(with_body->pub_date, std::nullopt);
}

TEST(ManifestTest, RefusesEveryManifestThatIsNotStrictlyValid) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string entry = good_entry(kSignature);
  // Rows with an empty error (not JSON, empty, an array, bad date) are checked only for the
  // kInvalidManifest prefix, since their detail comes from the JSON or date reader.
  const Case cases[] = {
      {"not JSON", "<html>502 Bad Gateway</html>", ""},
      {"empty", "", ""},
      {"an array", "[1, 2]", ""},
      {"no version", R"({"platforms": {"linux-x86_64": )" + entry + "}}",
       invalid(json::missing_field("version").message)},
      {"version not text", R"({"version": 9, "platforms": {"linux-x86_64": )" + entry + "}}",
       invalid(json::invalid_type(json::Json(9), "a string").message)},
      {"version not semantic",
       R"({"version": "v0.9", "platforms": {"linux-x86_64": )" + entry + "}}",
       invalid(fill_placeholders(kInvalidVersion, {"v0.9"}))},
      {"repeated version",
       R"({"version": "0.9.0", "version": "0.1.0", "platforms": {"linux-x86_64": )" + entry + "}}",
       invalid(json::duplicate_field("version").message)},
      {"bad date",
       R"({"version": "0.9.0", "pub_date": "yesterday", "platforms": {"linux-x86_64": )" + entry +
           "}}",
       ""},
      {"no platforms", R"({"version": "0.9.0"})",
       invalid(json::missing_field("platforms").message)},
      {"platforms not an object", R"({"version": "0.9.0", "platforms": []})",
       invalid(json::invalid_type(json::Json::array(), "a map").message)},
      {"this platform missing",
       R"({"version": "0.9.0", "platforms": {"darwin-aarch64": )" + entry + "}}",
       invalid(fill_placeholders(kNoPlatformEntry, {"linux-x86_64"}))},
      {"this platform twice",
       R"({"version": "0.9.0", "platforms": {"linux-x86_64": )" + entry + R"(, "linux-x86_64": )" +
           entry + "}}",
       invalid(json::duplicate_field("linux-x86_64").message)},
      {"no url", manifest_with(R"({"signature": "x"})"),
       invalid(json::missing_field("url").message)},
      {"no signature", manifest_with(R"({"url": "https://u.example/a"})"),
       invalid(json::missing_field("signature").message)},
      {"url of another scheme",
       manifest_with(json::Json{{"url", "file:///tmp/evil"}, {"signature", kSignature}}.dump()),
       invalid(fill_placeholders(kInvalidDownloadUrl, {"file:///tmp/evil"}))},
      {"signature that is not one",
       manifest_with(json::Json{{"url", "https://u.example/a"}, {"signature", "bm9wZQ=="}}.dump()),
       invalid("`signature` is not a minisign signature")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto manifest = parse_manifest(row.text);
    ASSERT_FALSE(manifest.has_value());
    // An empty expected error selects the prefix check; any other value must match exactly.
    if (row.error.empty()) {
      EXPECT_TRUE(manifest.error().message.starts_with(invalid(""))) << manifest.error().message;
    } else {
      EXPECT_EQ(manifest.error().message, row.error);
    }
  }
}

}  // namespace
}  // namespace velmoran::app::updater
