#include "velmoran/tools/web_url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmoran::tools {
namespace {

struct ParseCase {
  const char* name;
  std::string input;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string serialized;
};

TEST(WebUrlTest, UrlsAreNormalisedTheWhatwgWay) {
  const ParseCase cases[] = {
      {"dot segments and case", "HTTP://Example.COM/a/../b/./c?q=1#f", "http", "example.com", 80,
       "http://example.com/b/c?q=1#f"},
      {"default port dropped", "https://example.com:443/", "https", "example.com", 443,
       "https://example.com/"},
      {"other port kept, empty path", "http://example.com:08080", "http", "example.com", 8080,
       "http://example.com:8080/"},
      {"one decimal number", "http://2130706433/", "http", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"hexadecimal parts", "http://0x7f.1/", "http", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"octal part", "http://0177.0.0.1/", "http", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"short form", "http://127.1/", "http", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"trailing dot of an address", "http://10.0.0.1./", "http", "10.0.0.1", 80,
       "http://10.0.0.1/"},
      {"IPv6 loopback", "http://[::1]:8080/x", "http", "[::1]", 8080, "http://[::1]:8080/x"},
      {"IPv4-mapped, dotted", "http://[::ffff:192.168.0.1]/", "http", "[::ffff:c0a8:1]", 80,
       "http://[::ffff:c0a8:1]/"},
      {"IPv6 shortest form", "http://[2001:DB8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", 80,
       "http://[2001:db8::1:0:0:1]/"},
      {"international name",
       "http://b\xC3\xBC"
       "cher.example/",
       "http", "xn--bcher-kva.example", 80, "http://xn--bcher-kva.example/"},
      {"percent-encoded host", "http://ex%41mple.com/", "http", "example.com", 80,
       "http://example.com/"},
      {"trailing dot of a name", "http://EXAMPLE.com./", "http", "example.com.", 80,
       "http://example.com./"},
      {"no slashes", "http:example.com/x", "http", "example.com", 80, "http://example.com/x"},
      {"backslashes", "http:\\\\example.com\\a\\b", "http", "example.com", 80,
       "http://example.com/a/b"},
      {"blanks, tabs and line breaks", "  http://exa\tmple.com/ a\n b  ", "http", "example.com", 80,
       "http://example.com/%20a%20b"},
      {"credentials", "http://us er:pa:ss@example.com/", "http", "example.com", 80,
       "http://us%20er:pa%3Ass@example.com/"},
      {"query and fragment encoding", "http://example.com/%7e\"?x y'#a b", "http", "example.com",
       80, "http://example.com/%7e%22?x%20y%27#a%20b"},
      {"encoded dot segments", "http://example.com/a/%2E%2e/b/%2e", "http", "example.com", 80,
       "http://example.com/b/"},
      {"above the root", "http://example.com/../../x", "http", "example.com", 80,
       "http://example.com/x"},
      {"non-ASCII path", "https://example.com/caf\xC3\xA9", "https", "example.com", 443,
       "https://example.com/caf%C3%A9"},
      {"file", "file:///etc/passwd", "file", "", std::nullopt, "file:///etc/passwd"},
      {"file on localhost", "file://localhost/etc/hosts", "file", "", std::nullopt,
       "file:///etc/hosts"},
      {"ftp", "FTP://files.example/x", "ftp", "files.example", 21, "ftp://files.example/x"},
      {"data", "data:text/plain,hi there", "data", "", std::nullopt, "data:text/plain,hi there"},
      {"non-special authority", "foo://Host/a/../b", "foo", "Host", std::nullopt, "foo://Host/b"},
  };
  for (const ParseCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto url = parse_web_url(row.input);
    ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->host_text(), row.host);
    EXPECT_EQ(url->port_or_default(), row.port);
    EXPECT_EQ(url->serialize(), row.serialized);
  }
}

TEST(WebUrlTest, RequestsLeaveTheFragmentOut) {
  auto url = parse_web_url("https://example.com/a?b#c");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->serialize(false), "https://example.com/a?b");
  EXPECT_EQ(url->host->kind, UrlHost::Kind::Domain);
}

TEST(WebUrlTest, MalformedUrlsNameWhatIsWrong) {
  struct Case {
    std::string input;
    UrlError error;
    const char* text;
  };
  const Case cases[] = {
      {"example.com", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"/path/only", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"1http://example.com/", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"http://", UrlError::EmptyHost, "empty host"},
      {"http://user@/x", UrlError::EmptyHost, "empty host"},
      {"http://:80/", UrlError::EmptyHost, "empty host"},
      {"http://example.com:65536/", UrlError::InvalidPort, "invalid port number"},
      {"http://example.com:8a/", UrlError::InvalidPort, "invalid port number"},
      {"http://1.2.3.256/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://09/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://0x100000000/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://example.1/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://[::1/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://[::1::]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://[::1.2.3]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://%ff/", UrlError::InvalidInternationalDomainName,
       "invalid international domain name"},
      {"http://xn--a.example/", UrlError::InvalidInternationalDomainName,
       "invalid international domain name"},
      {"http://a b/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a<b/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://exa%20mple/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a%/", UrlError::InvalidDomainCharacter, "invalid domain character"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.input);
    auto url = parse_web_url(row.input);
    ASSERT_FALSE(url.has_value()) << url->serialize();
    EXPECT_EQ(url.error(), row.error);
    EXPECT_EQ(url_error_text(url.error()), row.text);
  }
}

}  // namespace
}  // namespace velmoran::tools
