/*
 * Parses absolute URL text into a WebUrl of scheme, credentials, host, port, path, query and
 * fragment, without resolving against any base. parse_web_url trims the input, reads the scheme
 * and then takes one of three branches, for file, special and other schemes. All three share the
 * authority, path and query helpers. Hosts are percent-decoded and mapped through ICU's UTS #46
 * conversion. They are then classified as an IPv6 literal, an IPv4 address in any of several
 * number forms, a domain, an opaque host or an empty one. UrlHost::to_string and WebUrl::serialize
 * write the parsed form back as text.
 */
#include "velmoran/tools/web_url.h"

#include <unicode/uidna.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/base/utf8.h"

namespace velmoran::tools {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must pass a hex digit; any other character gives a meaningless value.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Used to drop an explicit port equal to the default, and to supply the port when none is written.
// file and non-special schemes have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes treat backslash as a path separator, require a non-empty host (except file) and
// use the SpecialQuery set.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// --- Percent-encoding ---------------------------------------------------------

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest: bytes outside 0x20–0x7E are in every set, including DEL and all non-ASCII bytes.
// Fragment and Query each add a few characters, SpecialQuery adds the apostrophe to Query, Path
// adds ? ^ ` { } to Query, and Userinfo adds the delimiters to Path.
bool in_encode_set(unsigned char byte, EncodeSet set) {
  if (byte < 0x20 || byte > 0x7E) return true;
  const char c = static_cast<char>(byte);
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(byte, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(byte, EncodeSet::Query) || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(byte, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
  }
  // Reached only for a value outside the enum, which is then encoded.
  return true;
}

// Works byte by byte with upper-case hex, so "é" (C3 A9 in UTF-8) becomes "%C3%A9". '%' is in no
// set, so existing escapes pass through unchanged.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_encode_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

// Only '%' followed by two hex digits is decoded; "100%" and "%zz" stay as they are. The result
// may hold any byte, including NUL or bytes that are not valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '%' && index + 2 < text.size() && is_ascii_hex_digit(text[index + 1]) &&
        is_ascii_hex_digit(text[index + 2])) {
      out += static_cast<char>(hex_value(text[index + 1]) * 16 + hex_value(text[index + 2]));
      index += 2;
    } else {
      out += text[index];
    }
  }
  return out;
}

// --- Hosts --------------------------------------------------------------------

bool is_forbidden_host_code_point(char c) {
  // These characters end or delimit a host, so they are refused in every host, opaque ones
  // included.
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse controls, DEL and '%'. The check runs on the ASCII form after decoding and
// IDNA mapping.
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// Reads up to eight groups of up to four hex digits, at most one "::" and an optional dotted IPv4
// tail. A leading "::" is handled before the loop, which sets compress to group 1.
Result<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t index) -> char {
    return index < input.size() ? input[index] : '\0';
  };
  const auto at_end = [&] { return pointer >= input.size(); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return UrlError::InvalidIpv6Address;
    pointer += 2;
    ++group;
    compress = group;
  }
  while (!at_end()) {
    if (group == 8) return UrlError::InvalidIpv6Address;
    // A ':' at the start of a piece is the second colon of "::", since a piece's own trailing
    // colon is consumed after its value below.
    if (at(pointer) == ':') {
      if (compress) return UrlError::InvalidIpv6Address;
      ++pointer;
      ++group;
      compress = group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    // The digits just read were the first IPv4 number, so the pointer backs up to read them again
    // as decimal.
    if (at(pointer) == '.' && !at_end()) {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return UrlError::InvalidIpv6Address;
      pointer -= length;
      // The IPv4 tail fills two groups, so at most six may come before it.
      if (group > 6) return UrlError::InvalidIpv6Address;
      int numbers_seen = 0;
      while (!at_end()) {
        std::optional<unsigned> ipv4_part;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return UrlError::InvalidIpv6Address;
          }
        }
        if (at_end() || !is_ascii_digit(at(pointer))) return UrlError::InvalidIpv6Address;
        while (!at_end() && is_ascii_digit(at(pointer))) {
          const auto number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_part) {
            ipv4_part = number;
          } else if (*ipv4_part == 0) {
            return UrlError::InvalidIpv6Address;
          } else {
            ipv4_part = *ipv4_part * 10 + number;
          }
          if (*ipv4_part > 255) return UrlError::InvalidIpv6Address;
          ++pointer;
        }
        address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *ipv4_part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return UrlError::InvalidIpv6Address;
      break;
    }
    // A trailing single ':' is refused, and so is any other character after a piece.
    if (!at_end() && at(pointer) == ':') {
      ++pointer;
      if (at_end()) return UrlError::InvalidIpv6Address;
    } else if (!at_end()) {
      return UrlError::InvalidIpv6Address;
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  // The groups written after "::" move to the end. For "::1", compress is 1 and group ends at 2,
  // so one swap moves address[1] into address[7], giving seven zero groups followed by 1.
  if (compress) {
    std::size_t swaps = group - *compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[*compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return UrlError::InvalidIpv6Address;
  }
  return address;
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal. Values
// beyond 32 bits saturate, which the caller refuses as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // "0x7f" gives 127, "017" gives 15 and "0" stays decimal 0; "09" fails, and "0x" alone gives 0.
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Capping at 2^33 keeps the multiply from overflowing while the value is still clearly beyond
    // 32 bits.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Always yields at least one part: "a..b" gives "a", "", "b" and "a." gives "a", "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// All parts but the last must be at most 255, and the last fills the remaining bytes, so it must
// be below 2^(8·(5−n)) for n parts. "127.1" gives 127<<24 plus 1, which is 0x7F000001.
Result<std::uint32_t, UrlError> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return UrlError::InvalidIpv4Address;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return UrlError::InvalidIpv4Address;
    numbers.push_back(*number);
  }
  for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
    if (numbers[index] > 255) return UrlError::InvalidIpv4Address;
  }
  // Saturated values of 2^33 always fail here, because even one part allows only values below
  // 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return UrlError::InvalidIpv4Address;
  }
  std::uint64_t address = numbers.back();
  for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
    address += numbers[index] << (8 * (3 - index));
  }
  return static_cast<std::uint32_t>(address);
}

// Returns null if ICU cannot open the converter; domain_to_ascii then reports the name as invalid.
const UIDNA* uts46() {
  // UTS #46 as the URL Standard configures it: non-transitional, bidi and
  // joiner checks on, STD3 rules and hyphen checks off. The object is
  // immutable, so every thread may use it.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// The URL Standard's "domain to ASCII" with beStrict false.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  // ASCII input with no "xn--" label (matched case-insensitively) takes the fast path; anything
  // else goes through ICU.
  bool plain = true;
  for (const char c : domain)
    plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    for (const std::string_view label : split_dots(domain)) {
      plain = plain && !(label.size() >= 4 && equals_ignore_ascii_case(label.substr(0, 4), "xn--"));
    }
  }
  // ASCII without punycode labels maps to its lower-case form; that is all
  // UTS #46 would do to it.
  if (plain) return to_lower_ascii(domain);

  const UIDNA* idna = uts46();
  if (idna == nullptr) return UrlError::InvalidInternationalDomainName;
  // decode_lossy gives the UTF-8 that ICU is given; the output buffer starts at four bytes per
  // input byte plus 64.
  const std::string input = decode_lossy(domain);
  std::string output(input.size() * 4 + 64, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()),
                               output.data(), static_cast<int32_t>(output.size()), &info, &status);
    // On overflow ICU returns the length it needs; the buffer grows to that plus one and the
    // conversion runs again.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      output.resize(static_cast<std::size_t>(length) + 1);
      continue;
    }
    // Errors about empty or overlong labels and about hyphen placement are tolerated; any other
    // reported error refuses the name, as does an empty result.
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) {
      return UrlError::InvalidInternationalDomainName;
    }
    output.resize(static_cast<std::size_t>(length));
    return output;
  }
}

// A bracketed host is IPv6. An opaque host (non-special schemes) is only checked and
// percent-encoded. Any other host is percent-decoded, mapped to ASCII and checked. If it ends in a
// number it is IPv4, otherwise it is a domain; for example "%65xample.COM" becomes the domain
// "example.com".
Result<UrlHost, UrlError> parse_host(std::string_view input, bool is_opaque) {
  UrlHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return UrlError::InvalidIpv6Address;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.error();
    host.kind = UrlHost::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) {
    for (const char c : input) {
      if (is_forbidden_host_code_point(c)) return UrlError::InvalidDomainCharacter;
    }
    host.kind = input.empty() ? UrlHost::Kind::Empty : UrlHost::Kind::Opaque;
    // Only controls and non-ASCII bytes are encoded, so the opaque host keeps its case and any
    // existing escapes.
    host.name = encoded(input, EncodeSet::C0Control);
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii.error();
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return UrlError::InvalidDomainCharacter;
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return address.error();
    host.kind = UrlHost::Kind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.kind = UrlHost::Kind::Domain;
  host.name = std::move(ascii).value();
  return host;
}

// --- Paths --------------------------------------------------------------------

bool is_single_dot(std::string_view segment) {
  // Percent-encoded dots count too, in either case, so "%2E" is a single dot and ".%2e" is a
  // double dot.
  return segment == "." || equals_ignore_ascii_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignore_ascii_case(segment, ".%2e") ||
         equals_ignore_ascii_case(segment, "%2e.") || equals_ignore_ascii_case(segment, "%2e%2e");
}

// The path of a hierarchical URL: `text` is everything up to "?" or "#",
// starting after the authority.
std::string parse_path(std::string_view text, bool special) {
  // The separator test depends on the scheme, because only special schemes split on backslash.
  const auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
  // One leading separator is dropped because it is written back before each segment.
  if (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t index = 0; index <= text.size(); ++index) {
    const bool at_end = index == text.size();
    if (at_end || is_separator(text[index])) {
      // ".." removes the previous segment, and at the root removes nothing. A dot segment at the
      // end leaves an empty segment, so "/a/b/.." becomes "/a/" and "/a/./b" becomes "/a/b".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
    } else {
      // Characters are encoded as they are gathered; dots and '%' are left as they are, so the dot
      // tests above still see them.
      append_encoded(buffer, text.substr(index, 1), EncodeSet::Path);
    }
  }
  // An empty path still yields one empty segment, so it becomes "/".
  std::string path;
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

// The query and fragment after the path.
void parse_query_and_fragment(WebUrl& url, std::string_view rest) {
  const std::size_t hash = rest.find('#');
  std::string_view before_hash = rest.substr(0, hash);
  // A lone "?" sets an empty query, which serializes back as "?", unlike no query at all.
  if (!before_hash.empty() && before_hash.front() == '?') {
    url.query = encoded(before_hash.substr(1),
                        url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (hash != std::string_view::npos)
    url.fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
}

// Splits `rest` at the first "?" or "#": the path part and the rest.
std::pair<std::string_view, std::string_view> split_path(std::string_view rest) {
  // Returns the whole text as path, and an empty rest, when neither character appears.
  const std::size_t end = rest.find_first_of("?#");
  if (end == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, end), rest.substr(end)};
}

// The last '@' separates the credentials, so in "a@b@host" the username is "a%40b". The password
// is whatever follows the first colon of the credentials.
Result<void, UrlError> parse_authority(WebUrl& url, std::string_view authority) {
  const bool special = url.is_special();
  std::string_view host_and_port = authority;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    url.username = encoded(credentials.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = encoded(credentials.substr(colon + 1), EncodeSet::Userinfo);
    }
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty()) return UrlError::EmptyHost;
  }

  bool inside_brackets = false;
  std::size_t port_colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 literal; the first colon outside them starts the
  // port.
  for (std::size_t index = 0; index < host_and_port.size(); ++index) {
    const char c = host_and_port[index];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      port_colon = index;
      break;
    }
  }
  const std::string_view host_text = host_and_port.substr(0, port_colon);
  // Only special schemes require a host; other schemes send an empty one to parse_host, which
  // marks it Empty.
  if (special && host_text.empty()) return UrlError::EmptyHost;
  auto host = parse_host(host_text, !special);
  if (!host) return host.error();
  url.host = std::move(host).value();

  if (port_colon != std::string_view::npos) {
    const std::string_view digits = host_and_port.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (const char c : digits) {
      if (!is_ascii_digit(c)) return UrlError::InvalidPort;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return UrlError::InvalidPort;
    }
    if (!digits.empty() && default_port(url.scheme) != port) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  return Result<void, UrlError>::ok();
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

Result<WebUrl, UrlError> parse_file_url(WebUrl url, std::string_view rest) {
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  UrlHost empty_host;
  url.host = empty_host;
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/\\?#");
    const std::string_view host_text = rest.substr(0, end);
    if (!host_text.empty() && !is_windows_drive_letter(host_text)) {
      auto host = parse_host(host_text, false);
      if (!host) return host.error();
      if (!(host->kind == UrlHost::Kind::Domain && host->name == "localhost")) {
        url.host = std::move(host).value();
      }
      rest.remove_prefix(host_text.size());
    }
  }
  const auto [path, after] = split_path(rest);
  url.path = parse_path(path, true);
  parse_query_and_fragment(url, after);
  return url;
}

}  // namespace

// The fallback text covers values outside the enum.
std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidInternationalDomainName:
      return "invalid international domain name";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
  }
  return "invalid URL";
}

// Domains and opaque hosts are returned as stored, and IPv4 as dotted decimal from the high byte
// down. IPv6 is returned in brackets, ready for use in a URL.
std::string UrlHost::to_string() const {
  switch (kind) {
    case Kind::Domain:
    case Kind::Opaque:
      return name;
    case Kind::Empty:
      return {};
    case Kind::Ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
    case Kind::Ipv6:
      break;
  }
  // The first longest run of two or more zero groups is written as "::".
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t start = 0; start < 8;) {
    std::size_t end = start;
    while (end < 8 && ipv6[end] == 0)
      ++end;
    // Only a run longer than the previous best replaces it, so ties keep the first run, and a
    // single zero group is never compressed.
    if (end - start > longest) {
      longest = end - start;
      compress = start;
    }
    start = end == start ? start + 1 : end;
  }
  std::string text = "[";
  char hex[8];
  for (std::size_t group = 0; group < 8; ++group) {
    // Groups 1,0,0,2,0,0,0,3 compress the run of three at group 4 to "[1:0:0:2::3]"; all zeros
    // give "[::]".
    if (compress && group == *compress) {
      text += group == 0 ? "::" : ":";
      group += longest - 1;
      continue;
    }
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(ipv6[group]));
    text += hex;
    if (group != 7) text += ':';
  }
  return text + "]";
}

bool WebUrl::is_special() const {
  return is_special_scheme(scheme);
}

std::optional<std::uint16_t> WebUrl::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string WebUrl::host_text() const {
  return host ? host->to_string() : std::string();
}

// Credentials are written only when one of them is non-empty. The port appears only when it
// differs from the default, since parse_authority drops default ports.
std::string WebUrl::serialize(bool with_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += "@";
    }
    out += host->to_string();
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (with_fragment && fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

Result<WebUrl, UrlError> parse_web_url(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
    raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
    raw.remove_suffix(1);
  std::string input;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  // Without a base there is nothing to resolve against, so any input with no scheme is reported as
  // relative.
  if (input.empty() || !is_ascii_alpha(input.front())) return UrlError::RelativeUrlWithoutBase;
  std::size_t scheme_end = 1;
  while (scheme_end < input.size() &&
         (is_ascii_alpha(input[scheme_end]) || is_ascii_digit(input[scheme_end]) ||
          input[scheme_end] == '+' || input[scheme_end] == '-' || input[scheme_end] == '.')) {
    ++scheme_end;
  }
  if (scheme_end == input.size() || input[scheme_end] != ':') {
    return UrlError::RelativeUrlWithoutBase;
  }
  WebUrl url;
  url.scheme = to_lower_ascii(std::string_view(input).substr(0, scheme_end));
  std::string_view rest = std::string_view(input).substr(scheme_end + 1);

  // file URLs use their own host rules.
  if (url.scheme == "file") return parse_file_url(std::move(url), rest);

  if (url.is_special()) {
    // Any run of slashes and backslashes introduces the authority, even none.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
      rest.remove_prefix(1);
    // For special schemes the authority ends at the first '/', '\\', '?' or '#', so
    // "http:example.com" and "http:\\\\example.com" both have host example.com.
    const std::size_t end = rest.find_first_of("/\\?#");
    auto authority = parse_authority(url, rest.substr(0, end));
    if (!authority) return authority.error();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const auto [path, after] = split_path(rest);
    url.path = parse_path(path, true);
    parse_query_and_fragment(url, after);
    return url;
  }

  // Non-special schemes need "//" for an authority and do not treat backslash as a separator; an
  // empty path stays empty here instead of becoming "/".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    auto authority = parse_authority(url, rest.substr(0, end));
    if (!authority) return authority.error();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const auto [path, after] = split_path(rest);
    url.path = path.empty() ? std::string() : parse_path(path, false);
    parse_query_and_fragment(url, after);
    return url;
  }
  const auto [path, after] = split_path(rest);
  // Without an authority, only a path starting with '/' is split into segments; any other, such as
  // "a@b" in "mailto:a@b", is kept whole with only controls and non-ASCII encoded.
  url.path = path.starts_with("/") ? parse_path(path, false) : encoded(path, EncodeSet::C0Control);
  parse_query_and_fragment(url, after);
  return url;
}

}  // namespace velmoran::tools
