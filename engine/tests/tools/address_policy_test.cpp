/*
 * Checks the address policy against tables. The first test parses each literal with
 * IpAddress::parse and compares is_public_address with the expected verdict, so the edges of every
 * refused range and the addresses just outside them are both pinned. A second test calls the IPv4
 * and IPv6 judges directly. A third checks the text a parsed address writes back and the inputs
 * the parser refuses.
 */
#include "velmoran/tools/address_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::tools {
namespace {

// One table row: the literal to parse and whether is_public_address must call it public.
struct AddressCase {
  const char* address;
  bool is_public;
};

TEST(AddressPolicyTest, NonPublicRangesAreRefusedAndTheirNeighboursAllowed) {
  const AddressCase cases[] = {
      // IPv4: each refused range, and the addresses just outside it.
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.1.2.3", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.169.254", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"192.0.3.0", true},
      {"192.167.255.255", true},
      {"192.168.0.1", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"198.51.101.0", true},
      {"203.0.113.9", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      // IPv6.
      {"::", false},
      {"::1", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", true},
      {"::ffff:192.168.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:c0a8:1::1", false},
      {"2002:7f00:1::", false},
      {"2002:808:808::1", true},
      {"fbff::1", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"feff::1", false},
      {"ff02::1", false},
      {"64:ff9b:1::1", false},
      {"64:ff9b:2::1", true},
      {"100::1", false},
      {"100::ffff:ffff:ffff:ffff", false},
      {"100:0:0:1::1", true},
      {"2001::1", false},
      {"2001:0:ffff::1", false},
      {"2001:1::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"2001:4860:4860::8888", true},
      {"2606:4700:4700::1111", true},
  };
  // SCOPED_TRACE puts the literal into any failure message. The ASSERT ends the test at the first
  // literal that fails to parse, before `*address` would be read from an empty result.
  for (const AddressCase& row : cases) {
    SCOPED_TRACE(row.address);
    const auto address = IpAddress::parse(row.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_public_address(*address), row.is_public);
  }
}

TEST(AddressPolicyTest, FamiliesAreJudgedByTheirOwnRule) {
  // The IPv4 judge takes a 32-bit number and needs no parsing. The first value must be refused and
  // the second allowed.
  EXPECT_FALSE(is_public_ipv4(0x7F000001));
  EXPECT_TRUE(is_public_ipv4(0x08080808));
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  mapped[12] = 10;
  EXPECT_FALSE(is_public_ipv6(mapped));
  mapped[12] = 8;
  EXPECT_TRUE(is_public_ipv6(mapped));
}

TEST(AddressPolicyTest, AddressesAreWrittenInTheirShortestForm) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:ffff:c0a8:1", "::ffff:192.168.0.1"},
      {"::127.0.0.1", "::7f00:1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"fe80::", "fe80::"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.input);
    const auto address = IpAddress::parse(row.input);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->to_string(), row.text);
  }
  // Host names, bracketed literals and shorthand IPv4 forms are not addresses: parse gives nothing
  // for them.
  EXPECT_EQ(IpAddress::parse("example.com"), std::nullopt);
  EXPECT_EQ(IpAddress::parse("[::1]"), std::nullopt);
  EXPECT_EQ(IpAddress::parse("0x7f.1"), std::nullopt);
}

}  // namespace
}  // namespace velmoran::tools
