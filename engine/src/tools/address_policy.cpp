/*
 * Parses, prints and classifies IP addresses, deciding whether an address is public. IPv4
 * addresses are held as 32-bit integers in host order and tested against a table of prefixes. IPv6
 * addresses are 16 bytes; forms that carry an IPv4 address are judged by the IPv4 table before the
 * IPv6 table is consulted.
 */
#include "velmoran/tools/address_policy.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace velmoran::tools {

namespace {

struct Ipv4Range {
  std::uint32_t network;
  int prefix;
};

// Packs four octets with the first as most significant; ipv4(10, 0, 0, 0) is 0x0A000000.
constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Each network has zero bits past its prefix, since is_public_ipv4 compares the masked address
// with it exactly. Every prefix lies between 1 and 32, which keeps the mask shift in range.
constexpr Ipv4Range kNonPublicIpv4[] = {
    {ipv4(0, 0, 0, 0), 8},     {ipv4(10, 0, 0, 0), 8},      {ipv4(100, 64, 0, 0), 10},
    {ipv4(127, 0, 0, 0), 8},   {ipv4(169, 254, 0, 0), 16},  {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 0, 0, 0), 24},  {ipv4(192, 0, 2, 0), 24},    {ipv4(192, 168, 0, 0), 16},
    {ipv4(198, 18, 0, 0), 15}, {ipv4(198, 51, 100, 0), 24}, {ipv4(203, 0, 113, 0), 24},
    {ipv4(224, 0, 0, 0), 4},   {ipv4(240, 0, 0, 0), 4},
};

struct Ipv6Range {
  std::array<std::uint8_t, 16> network;
  int prefix;
};

constexpr Ipv6Range kNonPublicIpv6[] = {
    {{0xfc}, 7},                                 // unique local
    {{0xfe, 0x80}, 9},                           // link-local and the old site-local
    {{0xff}, 8},                                 // multicast
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
    {{0x01, 0x00}, 64},                          // discard-only
    {{0x20, 0x01}, 32},                          // Teredo
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
};

// Compares bit by bit from the top, up to the prefix length. With prefix 9 and fe80, all of byte 0
// and the top bit of byte 1 count, so fec0:: matches too.
bool in_ipv6_range(const std::array<std::uint8_t, 16>& bytes, const Ipv6Range& range) {
  for (int bit = 0; bit < range.prefix; ++bit) {
    const auto index = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((bytes[index] & mask) != (range.network[index] & mask)) return false;
  }
  return true;
}

// Compares only the first prefix.size() bytes, so a prefix may be at most 16 long.
bool has_prefix(const std::array<std::uint8_t, 16>& bytes,
                std::initializer_list<std::uint8_t> prefix) {
  std::size_t index = 0;
  for (const std::uint8_t byte : prefix) {
    if (bytes[index++] != byte) return false;
  }
  return true;
}

std::uint32_t ipv4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

std::string dotted(std::uint32_t bits) {
  return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 0xFF) + "." +
         std::to_string((bits >> 8) & 0xFF) + "." + std::to_string(bits & 0xFF);
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t bits) {
  IpAddress address;
  address.is_v4_ = true;
  address.v4_ = bits;
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress address;
  address.is_v4_ = false;
  address.v6_ = bytes;
  return address;
}

// inet_pton needs a NUL-terminated string, hence the copy. IPv4 text is tried first, and ntohl
// puts the address in host order to match the table.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string owned(text);
  in_addr v4_address{};
  if (::inet_pton(AF_INET, owned.c_str(), &v4_address) == 1) {
    return v4(ntohl(v4_address.s_addr));
  }
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, owned.c_str(), bytes.data()) == 1) return v6(bytes);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  if (is_v4_) return dotted(v4_);
  if (has_prefix(v6_, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) {
    return std::string("::ffff:") + dotted(ipv4_at(v6_, 12));
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t group = 0; group < 8; ++group) {
    groups[group] = (unsigned{v6_[2 * group]} << 8) | unsigned{v6_[2 * group + 1]};
  }
  // The first longest run of at least two zero groups becomes "::".
  std::size_t run_start = 8;
  // A run_start of 8 means no run. For groups 2001,db8,0,0,1,0,0,0 the runs have lengths 2 and 3,
  // so the second is compressed to give "2001:db8:0:0:1::". A tie keeps the first run, and a
  // single zero group is printed as 0.
  std::size_t run_length = 0;
  for (std::size_t start = 0; start < 8;) {
    if (groups[start] != 0) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < 8 && groups[end] == 0)
      ++end;
    if (end - start > run_length && end - start >= 2) {
      run_start = start;
      run_length = end - start;
    }
    start = end;
  }
  std::string text;
  char hex[8];
  for (std::size_t group = 0; group < 8; ++group) {
    // Jumping to the run's last group lets the loop step past the run. Because the text then ends
    // with ':', the next group gets no extra separator, as in "::1".
    if (group == run_start) {
      text += "::";
      group += run_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    // Lower-case hex without leading zeros; a group has at most four digits, well within the
    // buffer.
    std::snprintf(hex, sizeof hex, "%x", groups[group]);
    text += hex;
  }
  return text;
}

bool is_public_ipv4(std::uint32_t bits) {
  for (const Ipv4Range& range : kNonPublicIpv4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((bits & mask) == range.network) return false;
  }
  return true;
}

// Some addresses carry an IPv4 address in their last four bytes: those whose first twelve bytes
// are zero, the ::ffff: mapped form and 64:ff9b::/96. These, and those under 2002::/16, which hold
// it in bytes 2 to 5, are judged by the IPv4 rule alone.
bool is_public_ipv6(const std::array<std::uint8_t, 16>& bytes) {
  // The unspecified and loopback addresses are also IPv4-compatible forms of
  // 0.0.0.0 and 0.0.0.1, which the IPv4 rule refuses as well.
  if (has_prefix(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      has_prefix(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      has_prefix(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return is_public_ipv4(ipv4_at(bytes, 12));
  }
  if (has_prefix(bytes, {0x20, 0x02})) return is_public_ipv4(ipv4_at(bytes, 2));
  for (const Ipv6Range& range : kNonPublicIpv6) {
    if (in_ipv6_range(bytes, range)) return false;
  }
  return true;
}

bool is_public_address(const IpAddress& address) {
  return address.is_v4() ? is_public_ipv4(address.v4_bits()) : is_public_ipv6(address.v6_bytes());
}

}  // namespace velmoran::tools
