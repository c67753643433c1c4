// Checking a downloaded update against the release key with minisign's
// signature format (verified with libsodium's Ed25519 and BLAKE2b).
//
// A public key is the text of minisign's ".pub" file, or that text in base64
// (the form compiled into the application), or just its key line:
//
//   untrusted comment: minisign public key 8F2A85A630B7D1E9
//   RWTp0bcwpoUqjz8BrewHRkTjlXbrwqevXaMNi9VgpWU+Z6lEL03DJdTz
//
// the key line being base64 of "Ed" + an 8-byte key id + the 32-byte key.
// A signature is the text of a ".minisig" file:
//
//   untrusted comment: <anything>
//   base64("Ed" or "ED", key id, 64-byte signature)
//   trusted comment: <text>
//   base64(64-byte global signature)
//
// "Ed" signs the file's bytes; "ED" (minisign's default) signs the file's
// BLAKE2b-512 digest. The global signature covers the 64-byte signature
// followed by the trusted comment's text, so the comment cannot be swapped.
// A file verifies only when the key ids match and both signatures verify.
//
// Threading: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmoran/app/updater/update_error.h"

namespace velmoran::app::updater {

// The key text cannot be read; the reason fills "{}".
inline constexpr std::string_view kInvalidPublicKey =
    "the update key is not a minisign public key: {}";
// The signature text cannot be read; the reason fills "{}".
inline constexpr std::string_view kInvalidSignature = "the update's signature cannot be read: {}";
// The signature names another key (its id, then the trusted key's id).
inline constexpr std::string_view kSignedByAnotherKey =
    "the update was signed with another key ({}) than the trusted one ({})";
// The file's signature does not verify: it was changed or cut short.
inline constexpr std::string_view kSignatureMismatch =
    "the update's signature does not match the downloaded file";
// The trusted comment (or its signature) was changed.
inline constexpr std::string_view kTrustedCommentMismatch =
    "the signature of the update's trusted comment does not verify";

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads a public key in any of the three forms above. Errors: kInvalidPublicKey.
UpdateResult<PublicKey> parse_public_key(std::string_view text);

// The key id as minisign prints it: the little-endian number in upper-case
// hex, without leading zeros (so up to 16 digits).
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// Verifies `data` against the signature file text `signature` with `key`.
// Errors, in the order they are checked: kInvalidSignature, kSignedByAnotherKey,
// kSignatureMismatch, kTrustedCommentMismatch.
UpdateResult<void> verify_signature(const PublicKey& key, std::string_view data,
                                    std::string_view signature);

}  // namespace velmoran::app::updater
