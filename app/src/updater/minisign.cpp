/*
 * Reads minisign public keys and signature files and checks signatures with libsodium's Ed25519. A
 * key decodes to a two-byte algorithm, an eight-byte key id and the public key. A signature file
 * has four lines: the second holds algorithm, key id and signature, and the fourth signs the
 * signature plus the trusted comment. verify_signature matches key ids, then checks the data and
 * then the trusted comment.
 */
#include "velmoran/app/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "velmoran/base/fixed_text.h"

namespace velmoran::app::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// 2 + 8 + 32 = 42 bytes, which is 56 characters of base64.
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// 2 + 8 + 64 = 74 bytes, 100 characters of base64; the global signature alone is 64 bytes, 88
// characters.
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;

bool sodium_ready() {
  // A function-local static, so sodium_init runs once even with concurrent callers.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<unsigned char> bytes(text.size());
  std::size_t length = 0;
  // No characters are ignored, so any whitespace inside the text fails the decode.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a text, without their line ends ("\n" or "\r\n"); a final
// line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // For example "a\r\nb\n" gives a and b, while "a\n\nb" keeps the empty middle line.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

UpdateError bad_key(std::string_view reason) {
  return {fill_placeholders(kInvalidPublicKey, {reason})};
}

UpdateError bad_signature(std::string_view reason) {
  return {fill_placeholders(kInvalidSignature, {reason})};
}

UpdateResult<PublicKey> key_from_line(std::string_view line) {
  const auto bytes = from_base64(line);
  if (!bytes || bytes->size() != kKeyBytes)
    return bad_key("the key line is not 56 base64 characters");
  // Keys accept only the legacy algorithm, even though signatures may also use the prehashed one.
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != kLegacyAlgorithm) {
    return bad_key("unknown key algorithm");
  }
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

struct SignatureFile {
  std::string algorithm;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

UpdateResult<SignatureFile> read_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  // A final line end adds no line, so a file ending in a newline still counts four.
  if (lines.size() != 4) return bad_signature("expected four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return bad_signature("no untrusted comment line");
  if (!lines[2].starts_with(kTrustedPrefix)) return bad_signature("no trusted comment line");
  const auto signature = from_base64(lines[1]);
  if (!signature || signature->size() != kSignatureBytes) {
    return bad_signature("the signature line is not 100 base64 characters");
  }
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return bad_signature("the global signature line is not 88 base64 characters");
  }
  SignatureFile file;
  file.algorithm.assign(reinterpret_cast<const char*>(signature->data()), 2);
  if (file.algorithm != kLegacyAlgorithm && file.algorithm != kPrehashedAlgorithm) {
    return bad_signature("unknown signature algorithm");
  }
  std::copy(signature->begin() + 2, signature->begin() + 10, file.key_id.begin());
  std::copy(signature->begin() + 10, signature->end(), file.signature.begin());
  // The trusted comment is kept without its prefix, the form the global signature covers.
  file.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), file.global_signature.begin());
  return file;
}

bool verifies(const unsigned char* signature, const unsigned char* message, std::size_t length,
              const PublicKey& key) {
  return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

}  // namespace

UpdateResult<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return bad_key("libsodium could not be initialised");
  // Trailing newlines, carriage returns and spaces are dropped so a key read from a file keeps its
  // exact length.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::string decoded;
  // A bare 56-character key line or a key file is used as is; anything else is taken as base64 of
  // a whole key file.
  if (!text.starts_with(kUntrustedPrefix) && text.size() != 56) {
    // The compiled-in form: the base64 of the whole ".pub" file.
    const auto bytes = from_base64(text);
    if (!bytes) return bad_key("neither a key file nor its base64");
    decoded.assign(bytes->begin(), bytes->end());
    text = decoded;
  }
  const auto lines = lines_of(text);
  // One line is a bare key; two lines need the comment line first.
  if (lines.size() == 1) return key_from_line(lines[0]);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return bad_key("expected an untrusted comment line and a key line");
  }
  return key_from_line(lines[1]);
}

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Bytes are taken last first, so the id reads as a little-endian number.
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    text += kHex[*byte >> 4];
    text += kHex[*byte & 0x0f];
  }
  // minisign prints the id as a number: without leading zeros.
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  return text.substr(first);
}

UpdateResult<void> verify_signature(const PublicKey& key, std::string_view data,
                                    std::string_view signature) {
  if (!sodium_ready()) return bad_signature("libsodium could not be initialised");
  const SignatureFile file = VELMORAN_TRY(read_signature_file(signature));
  // Key ids are compared first, so a file made with another key is reported as such, with both
  // ids, rather than as a bad signature.
  if (file.key_id != key.key_id) {
    return UpdateError{fill_placeholders(kSignedByAnotherKey,
                                         {key_id_text(file.key_id), key_id_text(key.key_id)})};
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  bool file_verifies = false;
  if (file.algorithm == kPrehashedAlgorithm) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // The prehashed algorithm signs the 64-byte BLAKE2b digest of the data instead of the data
    // itself.
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    file_verifies = verifies(file.signature.data(), digest.data(), digest.size(), key);
  } else {
    file_verifies = verifies(file.signature.data(), bytes, data.size(), key);
  }
  if (!file_verifies) return UpdateError{std::string(kSignatureMismatch)};
  std::string global_message(reinterpret_cast<const char*>(file.signature.data()),
                             file.signature.size());
  // The global signature covers the signature bytes followed by the trusted comment, tying the
  // comment to this signature.
  global_message += file.trusted_comment;
  if (!verifies(file.global_signature.data(),
                reinterpret_cast<const unsigned char*>(global_message.data()),
                global_message.size(), key)) {
    return UpdateError{std::string(kTrustedCommentMismatch)};
  }
  return UpdateResult<void>::ok();
}

}  // namespace velmoran::app::updater
