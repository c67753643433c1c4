// Which network addresses web_fetch may connect to: only publicly routable
// ones, so that a model cannot reach the user's machine, local network or a
// cloud metadata service through it.
//
// An IPv4 address is non-public in 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10,
// 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, 192.0.2.0/24,
// 192.168.0.0/16, 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/4
// and 240.0.0.0/4. An IPv6 address is non-public when it is :: or ::1; when it
// embeds an IPv4 address that is non-public (IPv4-compatible ::/96,
// IPv4-mapped ::ffff:0:0/96, NAT64 64:ff9b::/96: the last 32 bits; 6to4
// 2002::/16: bits 16 to 47); or when it lies in fc00::/7, fe80::/9, ff00::/8,
// 64:ff9b:1::/48, 100::/64, 2001::/32 or 2001:db8::/32. Everything else is
// public. The embedded forms are judged by the address they carry, so an
// IPv4-mapped public address is public.
//
// Threading: pure functions and plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::tools {

// One IPv4 or IPv6 address (no port, no scope).
class IpAddress {
 public:
  // `bits` in host order: 127.0.0.1 is 0x7F000001.
  static IpAddress v4(std::uint32_t bits);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // The address written in the usual text forms (dotted IPv4, any IPv6 form
  // inet_pton takes, without brackets); nothing for other text.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return is_v4_; }
  // Meaningful only for the family the address has.
  std::uint32_t v4_bits() const { return v4_; }
  const std::array<std::uint8_t, 16>& v6_bytes() const { return v6_; }

  // Dotted decimal for IPv4; for IPv6 the RFC 5952 form (lower-case hex, the
  // first longest run of two or more zero groups as "::", an IPv4-mapped
  // address as ::ffff:a.b.c.d), never with brackets.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;
  bool is_v4_ = true;
  std::uint32_t v4_ = 0;
  std::array<std::uint8_t, 16> v6_{};
};

// The rules at the top of this file.
bool is_public_ipv4(std::uint32_t bits);
bool is_public_ipv6(const std::array<std::uint8_t, 16>& bytes);
bool is_public_address(const IpAddress& address);

}  // namespace velmoran::tools
