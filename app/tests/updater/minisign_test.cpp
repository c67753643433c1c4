/*
 * Tests the minisign reader against keys and signatures made by the real minisign program. It
 * covers parse_public_key on three forms of a key, key_id_text, and verify_signature on both
 * signature kinds along with the ways a signature has to fail. The suite creates two key pairs
 * once in SetUpTestSuite and shares them through static pointers. trusted() parses the release key
 * again on each call. Refusals are compared with the fixed texts filled in by fill_placeholders.
 */
#include "velmoran/app/updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "minisign_keys.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app::updater {
namespace {

using testing::MinisignKey;

// Drops the NUL that sodium_bin2base64 writes and ENCODED_LEN counts.
std::string base64(std::string_view text) {
  std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);
  return encoded;
}

// The key line of a ".pub" file.
std::string key_line(const std::string& public_file) {
  // Takes the text after the first newline up to the next one, which is the second line. If there
  // is no second newline, npos minus start makes substr run to the end.
  const std::size_t start = public_file.find('\n') + 1;
  return public_file.substr(start, public_file.find('\n', start) - start);
}

class MinisignTest : public ::testing::Test {
 protected:
  // Created once per suite because each key costs a run of minisign; TearDownTestSuite deletes
  // them.
  static void SetUpTestSuite() {
    release_key_ = new MinisignKey("release");
    other_key_ = new MinisignKey("other");
  }
  static void TearDownTestSuite() {
    delete release_key_;
    delete other_key_;
  }

  static PublicKey trusted() { return parse_public_key(release_key_->public_file()).value(); }

  static inline MinisignKey* release_key_ = nullptr;
  static inline MinisignKey* other_key_ = nullptr;
  // The signed data: a short script followed by 5000 bytes. Later tests flip byte 20 and cut 100
  // bytes from the end, and both land inside it.
  const std::string file_ = "#!/bin/sh\necho 'Velmoran Studio 0.9.0'\n" + std::string(5000, 'x');
};

TEST_F(MinisignTest, ReadsTheKeyFileItsBase64AndItsKeyLineAlike) {
  const std::string file = release_key_->public_file();
  const std::string compiled_in = base64(file);
  EXPECT_EQ(compiled_in.size(), 152u);  // the form compiled into the application
  for (const std::string& text : {file, compiled_in, key_line(file)}) {
    SCOPED_TRACE(text);
    auto key = parse_public_key(text);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->key, trusted().key);
    EXPECT_EQ(key->key_id, trusted().key_id);
  }
  // minisign prints the id in its comment line.
  EXPECT_NE(file.find(key_id_text(trusted().key_id)), std::string::npos);
}

// The eight bytes are read as a little-endian number and printed in uppercase hex, so 64 79 fd ce
// 7e 00 2b 57 reads from the last byte back as 572B007ECEFD7964. A last byte of 0x05 gives a
// leading "5", not "05", and all zeros give "0".
TEST(KeyIdTextTest, IsTheLittleEndianNumberInHexWithoutLeadingZeros) {
  using Id = std::array<unsigned char, 8>;
  struct Row {
    Id id;
    const char* text;
  };
  for (const Row& row :
       {Row{{0x64, 0x79, 0xfd, 0xce, 0x7e, 0x00, 0x2b, 0x57}, "572B007ECEFD7964"},
        Row{{0x64, 0x79, 0xfd, 0xce, 0x7e, 0x00, 0x2b, 0x05}, "52B007ECEFD7964"},
        Row{{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"}, Row{{0, 0, 0, 0, 0, 0, 0, 0}, "0"}}) {
    EXPECT_EQ(key_id_text(row.id), row.text);
  }
}

TEST_F(MinisignTest, RefusesTextsThatAreNoKey) {
  // Covers empty text, a single line, a key line too short to hold a key, and a comment with no
  // key line.
  for (const char* text : {"", "hello", "untrusted comment: x\nRWQ=\n", "untrusted comment: x"}) {
    SCOPED_TRACE(text);
    auto key = parse_public_key(text);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().message.starts_with(fill_placeholders(kInvalidPublicKey, {""})))
        << key.error().message;
  }
}

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignaturesOfTheReleaseKey) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string signature = release_key_->sign(file_, legacy);
    // The first "\nRW" or "\nRU" must be the first newline, so the signature line starts with RW
    // for legacy and RU for prehashed.
    EXPECT_EQ(signature.find(legacy ? "\nRW" : "\nRU"), signature.find('\n'));
    const auto verified = verify_signature(trusted(), file_, signature);
    EXPECT_TRUE(verified.has_value()) << verified.error().message;
  }
}

TEST_F(MinisignTest, RefusesAnotherKeyATamperedOrTruncatedFileAndAForgedComment) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string good = release_key_->sign(file_, legacy);
    std::string tampered = file_;
    // Flips the lowest bit of one byte inside the script header.
    tampered[20] ^= 0x01;
    std::string forged_comment = good;
    const std::size_t comment = forged_comment.find("trusted comment: release");
    // Replaces the 24 characters of "trusted comment: release" with text of the same length that
    // differs only in the last letter. The four-line shape survives, so only the check of the
    // comment can fail.
    forged_comment.replace(comment, 24, "trusted comment: releasf");
    struct Case {
      const char* name;
      std::string data;
      std::string signature;
      std::string error;
    };
    const PublicKey other = parse_public_key(other_key_->public_file()).value();
    const Case cases[] = {
        {"another key", file_, other_key_->sign(file_, legacy),
         fill_placeholders(kSignedByAnotherKey,
                           {key_id_text(other.key_id), key_id_text(trusted().key_id)})},
        {"tampered file", tampered, good, std::string(kSignatureMismatch)},
        {"truncated file", file_.substr(0, file_.size() - 100), good,
         std::string(kSignatureMismatch)},
        {"empty file", "", good, std::string(kSignatureMismatch)},
        {"forged trusted comment", file_, forged_comment, std::string(kTrustedCommentMismatch)},
        {"not a signature", file_, "hello",
         fill_placeholders(kInvalidSignature, {"expected four lines"})},
    };
    for (const Case& row : cases) {
      SCOPED_TRACE(row.name);
      const auto verified = verify_signature(trusted(), row.data, row.signature);
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().message, row.error);
    }
  }
}

}  // namespace
}  // namespace velmoran::app::updater
