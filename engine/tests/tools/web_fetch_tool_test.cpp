/*
 * Tests for the web_fetch tool, run against a local scripted HTTP server and against stub
 * resolvers passed in through WebFetchSettings. Each test builds a tool from settings, passes JSON
 * arguments and a ToolContext to execute, and checks either the returned text or the exact error
 * kind and message. The helpers above the tests widen the address filter to admit the loopback
 * server and give each call a fresh context with its own cancel token. Together the cases cover
 * the order of checks a call goes through: argument parsing, URL and scheme checks, address
 * filtering before and after lookup, the request itself, status handling, content-type choice, the
 * size cap, cancellation and the time limit.
 */
#include "velmoran/tools/web_fetch_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"
#include "velmoran/base/json.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::tools {
namespace {

using velmoran::testing::BodyFraming;
using velmoran::testing::BodyPiece;
using velmoran::testing::HeaderPairs;
using velmoran::testing::LoopbackServer;
using velmoran::testing::ScriptedResponse;

// UTF-8 bytes of the replacement character U+FFFD; the expected outputs below hold one copy for
// each byte sequence the tool could not decode.
const std::string kFffd = "\xEF\xBF\xBD";
// Bounds each wait for the server to see a request, so a broken fetch fails the test instead of
// hanging it.
constexpr auto kServerWait = std::chrono::seconds(10);

// The test seam: the loopback address joins the public ones, nothing else.
bool public_or_test_server(const IpAddress& address) {
  return is_public_address(address) || address == IpAddress::v4(0x7F000001);
}

WebFetchSettings loopback_settings() {
  WebFetchSettings settings;
  settings.may_connect = public_or_test_server;
  return settings;
}

// A new context per call gives each call its own cancel token, so cancelling in one case cannot
// leak into the next.
ToolContext context() {
  ToolContext ctx;
  ctx.client_fs = std::make_shared<NoClientFs>();
  return ctx;
}

// Builds the arguments through the JSON writer so that URLs with quotes, spaces or non-ASCII bytes
// are escaped correctly.
std::string url_arguments(std::string_view url) {
  json::Json arguments = json::Json::object();
  arguments["url"] = url;
  return json::to_compact(arguments);
}

std::string truncation_note() {
  // The expected suffix for a cut body: the note's placeholder is filled with the 262144-byte cap,
  // which matches the 256 KiB in the tool's description.
  return fill_placeholders(kContentTruncatedNote, {"262144"});
}

void expect_failure(const Result<std::string>& result, const std::string& text) {
  // The streamed *result is evaluated only when the assertion fails, that is when a value is
  // present, so the dereference cannot touch an error-holding result.
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(result.error().message(), text);
}

// A failure whose text starts with `prefix` and goes on with the HTTP
// library's own explanation.
void expect_failure_starting(const Result<std::string>& result, const std::string& prefix) {
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
  const std::string& text = result.error().message();
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  // Requires text beyond the prefix, so an empty library explanation also fails the check.
  EXPECT_GT(text.size(), prefix.size());
}

TEST(WebFetchToolTest, DefinitionAndTraitsAreFixed) {
  const WebFetchTool tool;
  const ToolDefinition definition = tool.definition();
  EXPECT_EQ(definition.name, "web_fetch");
  EXPECT_EQ(definition.description,
            "Fetch a web page or other text-like resource (HTML, plain text, JSON, XML) from a "
            "public http(s) URL and return its content as plain text. HTML is stripped of markup. "
            "Requests time out after 20 seconds, redirects are not followed automatically (the "
            "redirect target is reported instead), and content is truncated at 256 KiB. Only "
            "publicly-routable addresses can be fetched.");
  EXPECT_EQ(json::to_compact(definition.parameters),
            R"({"type":"object","properties":{"url":{"type":"string",)"
            R"("description":"The http:// or https:// URL to fetch"}},"required":["url"]})");
  // The tool is declared read-only and needs no approval per call.
  const ToolTraits expected{.read_only = true, .per_call_approval = false, .kind = ToolKind::Fetch};
  EXPECT_EQ(tool.traits(), expected);
}

TEST(WebFetchToolTest, UnreadableArgumentsFailWithTheReadersMessage) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string text;
  };
  const Case cases[] = {
      {"missing url", "{}", "failed to parse arguments: missing field `url`"},
      {"number", R"({"url": 42})",
       "failed to parse arguments: invalid type: integer `42`, expected a string"},
      {"given twice", R"({"url": "http://a.example/", "url": "http://b.example/"})",
       "failed to parse arguments: duplicate field `url`"},
      {"trailing characters", R"({"url": "x"} x)",
       "failed to parse arguments: trailing characters at line 1 column 14"},
  };
  const WebFetchTool tool;
  ToolContext cancelled_ctx = context();
  cancelled_ctx.cancel_token.cancel();  // not consulted before the arguments are read
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = tool.execute(row.arguments, cancelled_ctx);
    ASSERT_FALSE(result.has_value());
    // Unreadable arguments are reported as Parse errors; every failure after parsing in the tests
    // below is ToolExecution instead.
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Parse);
    EXPECT_EQ(result.error().message(), row.text);
  }
}

TEST(WebFetchToolTest, UnparsableUrlsAndOtherSchemesAreRefused) {
  struct Case {
    std::string url;
    std::string text;
  };
  // The scheme in the message is lowercased ("FTP" becomes 'ftp'), and the URL parser's own reason
  // follows the quoted input for unparsable URLs.
  const Case cases[] = {
      {"example.com/page", "Invalid URL 'example.com/page': relative URL without a base"},
      {"http://", "Invalid URL 'http://': empty host"},
      {"http://example.com:70000/", "Invalid URL 'http://example.com:70000/': invalid port number"},
      {"http://999.1.1.1/", "Invalid URL 'http://999.1.1.1/': invalid IPv4 address"},
      {"http://[::1/", "Invalid URL 'http://[::1/': invalid IPv6 address"},
      {"http://%ff/", "Invalid URL 'http://%ff/': invalid international domain name"},
      {"http://bad host/", "Invalid URL 'http://bad host/': invalid domain character"},
      {"file:///etc/passwd", "Unsupported URL scheme 'file': only http and https are allowed"},
      {"FTP://example.com/x", "Unsupported URL scheme 'ftp': only http and https are allowed"},
      {"data:text/plain,hi", "Unsupported URL scheme 'data': only http and https are allowed"},
      {"javascript:alert(1)",
       "Unsupported URL scheme 'javascript': only http and https are allowed"},
  };
  const WebFetchTool tool;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.url);
    expect_failure(tool.execute(url_arguments(row.url), context()), row.text);
  }
}

TEST(WebFetchToolTest, NonPublicAddressLiteralsAreRefusedWithoutALookup) {
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", "127.0.0.1"},
      {"http://10.1.2.3:8080/admin", "10.1.2.3"},
      {"https://[::1]/", "[::1]"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "127.0.0.1"},
      {"http://0/", "0.0.0.0"},
      {"https://[fe80::1]:8443/", "[fe80::1]"},
      {"http://[2002:c0a8:1::1]/", "[2002:c0a8:1::1]"},
  };
  std::atomic<int> lookups{0};
  WebFetchSettings settings;
  // A resolver that counts its calls and always fails; if it were ever reached, the message would
  // differ and the count would be nonzero.
  settings.resolve = [&](const std::string&,
                         std::uint16_t) -> Result<std::vector<IpAddress>, std::string> {
    lookups.fetch_add(1);
    return std::string("no lookup expected");
  };
  const WebFetchTool tool(settings);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.url);
    expect_failure(tool.execute(url_arguments(row.url), context()),
                   "Refusing to fetch " + row.host + ": address is not publicly routable");
  }
  // Zero lookups shows that literal addresses are judged straight from the URL, before any
  // resolver call.
  EXPECT_EQ(lookups.load(), 0);
}

TEST(WebFetchToolTest, EveryLookedUpAddressIsCheckedInTheResolversOrder) {
  struct Case {
    const char* name;
    std::string url;
    Result<std::vector<IpAddress>, std::string> answer;
    std::string text;
    std::uint16_t port;
  };
  const auto ip = [](const char* text) { return *IpAddress::parse(text); };
  std::vector<Case> cases;
  cases.push_back({"private after public", "https://example.test/",
                   std::vector<IpAddress>{ip("93.184.216.34"), ip("10.0.0.1"), ip("127.0.0.1")},
                   "Refusing to fetch example.test: resolves to non-public address 10.0.0.1", 443});
  cases.push_back({"IPv6 unique local", "http://example.test:8080/",
                   std::vector<IpAddress>{ip("fd00::1")},
                   "Refusing to fetch example.test: resolves to non-public address fd00::1", 8080});
  cases.push_back({"mapped private", "http://example.test/",
                   std::vector<IpAddress>{ip("::ffff:192.168.1.1")},
                   "Refusing to fetch example.test: resolves to non-public address "
                   "::ffff:192.168.1.1",
                   80});
  // An empty answer and a resolver error get different messages; the error text from the resolver
  // is appended unchanged.
  cases.push_back({"nothing found", "http://example.test/", std::vector<IpAddress>{},
                   "Host 'example.test' did not resolve to any address", 80});
  // The uppercase host shows that the resolver, and the message, receive the lowercased name.
  cases.push_back({"lookup failed", "http://EXAMPLE.test/",
                   std::string("Name or service not known"),
                   "Failed to resolve host 'example.test': Name or service not known", 80});

  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    WebFetchSettings settings;
    // Captures row and asked by reference; the lambda is used only inside this iteration, while
    // both are alive.
    settings.resolve = [&](const std::string& host, std::uint16_t port) {
      asked.emplace_back(host, port);
      return row.answer;
    };
    expect_failure(WebFetchTool(settings).execute(url_arguments(row.url), context()), row.text);
    // Exactly one lookup happens per call, with the default port for the scheme (443 for https, 80
    // for http) or the explicit one.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "example.test");
    EXPECT_EQ(asked[0].second, row.port);
  }
}

TEST(WebFetchToolTest, LocalhostResolvesToALoopbackAddressAndIsRefused) {
  // Default settings use the real resolver and the default filter; port 1 is never contacted
  // because the refusal comes first.
  auto result = WebFetchTool().execute(url_arguments("http://localhost:1/"), context());
  ASSERT_FALSE(result.has_value());
  const std::string prefix = "Refusing to fetch localhost: resolves to non-public address ";
  const std::string& text = result.error().message();
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  const std::string address = text.substr(prefix.size());
  // Which loopback address the system returns first depends on the host, so either form is
  // accepted.
  EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

TEST(WebFetchToolTest, TheConnectionIsPinnedToTheCheckedAddress) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, "pinned", {{"Content-Type", "text/plain"}}));
  WebFetchSettings settings = loopback_settings();
  // A name no resolver knows: the request can only reach the server through
  // the pin.
  settings.resolve = [](const std::string& host,
                        std::uint16_t) -> Result<std::vector<IpAddress>, std::string> {
    if (host == "pinned.invalid") return std::vector<IpAddress>{IpAddress::v4(0x7F000001)};
    return std::string("unexpected host");
  };
  const std::string url =
      "http://Pinned.invalid:" + std::to_string(server.port()) + "/a/../page?x=1#fragment";
  auto result = WebFetchTool(settings).execute(url_arguments(url), context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "pinned");
  ASSERT_TRUE(server.wait_for_requests(1, kServerWait));
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/page?x=1");
  // The Host header keeps the non-default port and uses the lowercased name, not the pinned
  // address.
  EXPECT_EQ(request.header("Host"), "pinned.invalid:" + std::to_string(server.port()));
  // No headers of the tool's own.
  EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
}

TEST(WebFetchToolTest, ProxiesFromTheEnvironmentAreIgnored) {
  LoopbackServer server;
  server.push(ScriptedResponse::text(200, "direct", {{"Content-Type", "text/plain"}}));
  // Every proxy variable points at a closed port, so a request routed through any of them would
  // fail to connect.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"}) {
    ASSERT_EQ(::setenv(name, nowhere.c_str(), 1), 0);
  }
  ASSERT_EQ(::unsetenv("no_proxy"), 0);
  ASSERT_EQ(::unsetenv("NO_PROXY"), 0);
  auto result =
      WebFetchTool(loopback_settings()).execute(url_arguments(server.url("/")), context());
  // The variables are cleared before any assertion can return early, so a failure here does not
  // leave proxies set for later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "direct");
}

TEST(WebFetchToolTest, RedirectsAndErrorStatusesAreReportedNotFollowed) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string text;  // "{}" stands for the URL as given
  };
  const std::string suffix = "; fetch that URL directly if you want to follow it";
  // A 304 counts as a redirect here, a Location header with a non-ASCII byte is reported as
  // missing, and a status with no reason phrase is shown as "<unknown status code>".
  const Case cases[] = {
      {"301 relative", ScriptedResponse::text(301, "moved", {{"Location", "/new"}}),
       "{} redirected (301 Moved Permanently) to /new" + suffix},
      {"302 without Location", ScriptedResponse::text(302, ""),
       "{} redirected (302 Found) to (missing Location header)" + suffix},
      {"304", ScriptedResponse::text(304, "", {{"Location", "https://example.com/x"}}),
       "{} redirected (304 Not Modified) to https://example.com/x" + suffix},
      {"307 with a non-ASCII Location",
       ScriptedResponse::text(307, "", {{"Location", "/caf\xC3\xA9"}}),
       "{} redirected (307 Temporary Redirect) to (missing Location header)" + suffix},
      {"404", ScriptedResponse::text(404, "<p>not here</p>", {{"Content-Type", "text/html"}}),
       "{} returned HTTP 404 Not Found"},
      {"500", ScriptedResponse::text(500, "oops"), "{} returned HTTP 500 Internal Server Error"},
      {"599", ScriptedResponse::text(599, ""), "{} returned HTTP 599 <unknown status code>"},
  };
  const WebFetchTool tool(loopback_settings());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new server for each case, so every request list starts empty and the one-request check
    // stays exact.
    LoopbackServer server;
    server.push(row.response);
    // The URL is quoted as given, not in its parsed form.
    const std::string url = server.url("/old/./path");
    expect_failure(tool.execute(url_arguments(url), context()), fill_placeholders(row.text, {url}));
    ASSERT_TRUE(server.wait_for_requests(1, kServerWait));
    // The server sees the dot segment resolved, while the error message quotes the unresolved URL.
    EXPECT_EQ(server.requests()[0].target, "/old/path");
    EXPECT_EQ(server.requests().size(), 1u);  // nothing followed
  }
}

TEST(WebFetchToolTest, ContentTypesDecideBetweenHtmlTextAndRefusal) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> text;  // else the unsupported-type failure
    std::string lowered;
  };
  // The Latin-1 charset is not honoured: byte 0xE9 is not valid UTF-8 and becomes one replacement
  // character. Media-type matching ignores case, and "+json" or SVG bodies come back verbatim,
  // markup included.
  const Case cases[] = {
      {"HTML with a Latin-1 charset", "Text/HTML; charset=ISO-8859-1", "<p>caf\xE9</p>",
       "caf" + kFffd, ""},
      {"XHTML", "application/xhtml+xml", "<html><body><p>x</p><p>y</p></body></html>", "x\n\ny",
       ""},
      {"JSON-LD as it is", "application/ld+json", R"({"a": "<p>&amp;"})", R"({"a": "<p>&amp;"})",
       ""},
      {"SVG as text", "image/svg+xml", "<svg><p>x</p></svg>", "<svg><p>x</p></svg>", ""},
      {"CSV", "text/csv", "a,b\n1,2\n", "a,b\n1,2\n", ""},
      {"no Content-Type", std::nullopt, "<p>raw</p>", "<p>raw</p>", ""},
      {"Content-Type not printable counts as none", "text/html\xC3\xA9", "<p>raw</p>", "<p>raw</p>",
       ""},
      {"empty body", "text/plain", "", "", ""},
      {"invalid UTF-8", "text/plain", "a\xFF\xC3", "a" + kFffd + kFffd, ""},
      {"PDF", "application/pdf", "%PDF-1.7", std::nullopt, "application/pdf"},
      {"PNG in capitals", "IMAGE/PNG", "\x89PNG", std::nullopt, "image/png"},
  };
  // One tool serves all cases, since the settings carry no state from one call to the next.
  const WebFetchTool tool(loopback_settings());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    HeaderPairs headers;
    if (row.content_type) headers.emplace_back("Content-Type", *row.content_type);
    server.push(ScriptedResponse::text(200, row.body, headers));
    const std::string url = server.url("/doc");
    auto result = tool.execute(url_arguments(url), context());
    if (row.text) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, *row.text);
    } else {
      // The unsupported type is quoted in lowercase, as shown by "IMAGE/PNG".
      expect_failure(result, url + " has unsupported content type '" + row.lowered +
                                 "'; web_fetch only supports text-like content");
    }
  }
}

TEST(WebFetchToolTest, ContentTypeClassesFollowTheirMarkers) {
  // The text form lowercases the whole header, parameters and tabs included, and yields "" both
  // for a missing header and for one with a DEL byte.
  EXPECT_EQ(content_type_text(std::nullopt), "");
  EXPECT_EQ(content_type_text("Text/HTML;\tcharset=UTF-8"), "text/html;\tcharset=utf-8");
  EXPECT_EQ(content_type_text("text/plain\x7F"), "");
  EXPECT_EQ(classify_content_type(""), ContentClass::Text);
  EXPECT_EQ(classify_content_type("application/vnd.api+json"), ContentClass::Text);
  EXPECT_EQ(classify_content_type("application/atom+xml"), ContentClass::Text);
  // The HTML marker is matched anywhere in the type, not only at its start, so this type counts as
  // HTML.
  EXPECT_EQ(classify_content_type("multipart/x-text/html"), ContentClass::Html);
  EXPECT_EQ(classify_content_type("application/octet-stream"), ContentClass::Unsupported);
  // Leading whitespace is not trimmed, and the space makes an otherwise plain text type
  // unsupported.
  EXPECT_EQ(classify_content_type(" text/plain"), ContentClass::Unsupported);
}

TEST(WebFetchToolTest, BodiesAreCutAtTheCapAndNoted) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string text;
  };
  // 300000 bytes of "<p>line</p>" pieces, 11 bytes each, well over the 262144-byte cap.
  const std::string over(300000, 'a');
  std::string html_over;
  while (html_over.size() < 300000)
    html_over += "<p>line</p>";
  // 262144 bytes hold 23831 whole "<p>line</p>" and one more "<p>", which
  // only adds a break.
  std::string html_text;
  // 262144 / 11 is 23831 whole paragraphs, joined by blank lines just as in the XHTML case.
  for (std::size_t index = 0; index < 262144 / 11; ++index) {
    html_text += index == 0 ? "line" : "\n\nline";
  }
  // 262143 bytes plus the two-byte é is 262145 bytes, so the cap keeps only the first byte of é,
  // which decodes to one replacement character.
  const std::string cut_character = std::string(262143, 'b') + "\xC3\xA9";
  const Case cases[] = {
      {"300000 bytes", "text/plain", over, std::string(262144, 'a') + truncation_note()},
      {"exactly the cap", "text/plain", std::string(262144, 'c'),
       std::string(262144, 'c') + truncation_note()},
      {"one byte under", "text/plain", std::string(262143, 'd'), std::string(262143, 'd')},
      {"HTML converted after the cut", "text/html", html_over, html_text + truncation_note()},
      {"character cut by the cap", "text/plain", cut_character,
       std::string(262143, 'b') + kFffd + truncation_note()},
  };
  const WebFetchTool tool(loopback_settings());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    std::vector<BodyPiece> pieces;
    // The body is sent in 50000-byte chunks with chunked framing and no length header, so the cap
    // must be applied while reading, six pieces for the 300000-byte case.
    for (std::size_t offset = 0; offset < row.body.size(); offset += 50000) {
      pieces.push_back({row.body.substr(offset, 50000), {}});
    }
    server.push(ScriptedResponse::with_pieces(200, {{"Content-Type", row.content_type}},
                                              std::move(pieces), BodyFraming::Chunked));
    auto result = tool.execute(url_arguments(server.url("/big")), context());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, row.text);
  }
}

TEST(WebFetchToolTest, CancellationEndsTheCallWhereverItStands) {
  struct Case {
    const char* name;
    ScriptedResponse response;
  };
  ScriptedResponse silent;
  // A silent response never sends a head; a stalled one sends its head and part of the body, then
  // stops.
  silent.silent = true;
  ScriptedResponse stalled =
      ScriptedResponse::text(200, "partial", {{"Content-Type", "text/plain"}});
  stalled.stall = true;
  const Case cases[] = {{"waiting for the head", silent}, {"reading the body", stalled}};
  const WebFetchTool tool(loopback_settings());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    server.push(row.response);
    ToolContext ctx = context();
    // Cancels only after the server has seen the request, so the call is already waiting on the
    // network; the jthread joins at the end of the iteration.
    std::jthread canceller([&] {
      if (server.wait_for_requests(1, kServerWait)) ctx.cancel_token.cancel();
    });
    expect_failure(tool.execute(url_arguments(server.url("/slow")), ctx), "web_fetch cancelled");
  }

  // Cancelled before the call: nothing is sent.
  LoopbackServer server;
  ToolContext ctx = context();
  // With the token already cancelled, the call ends before connecting, which is why the request
  // list can be checked at once without waiting.
  ctx.cancel_token.cancel();
  expect_failure(tool.execute(url_arguments(server.url("/")), ctx), "web_fetch cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebFetchToolTest, CancellationDuringTheLookupStopsWaitingForIt) {
  // Shared with the lookup, which outlives the call (and this test) on the
  // blocking pool until it is released.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The resolver spins until released, so without cancellation the call would never return.
  WebFetchSettings settings = loopback_settings();
  settings.resolve = [release](const std::string&,
                               std::uint16_t) -> Result<std::vector<IpAddress>, std::string> {
    while (!release->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<IpAddress>{IpAddress::v4(0x7F000001)};
  };
  ToolContext ctx = context();
  // Cancels after 50 ms while the lookup is still blocked; the call has to return without waiting
  // for the lookup to finish.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel_token.cancel();
  });
  expect_failure(WebFetchTool(settings).execute(url_arguments("http://slow.invalid/"), ctx),
                 "web_fetch cancelled");
  // Releases the lookup still running on the pool so it can end; the shared pointer keeps the flag
  // alive after this test returns.
  release->store(true);
}

TEST(WebFetchToolTest, TheTimeLimitCoversTheHeadAndTheBody) {
  WebFetchSettings settings = loopback_settings();
  // A one-second limit keeps both cases short; the same limit covers waiting for the head and
  // reading the body.
  settings.time_limit = std::chrono::seconds(1);
  const WebFetchTool tool(settings);
  {
    LoopbackServer server;
    ScriptedResponse silent;
    silent.silent = true;
    server.push(silent);
    const std::string url = server.url("/silent");
    // No head ever arrives, so the limit hits during the request and the message names the URL.
    expect_failure_starting(tool.execute(url_arguments(url), context()),
                            "Request to " + url + " failed: ");
  }
  {
    LoopbackServer server;
    ScriptedResponse stalled =
        ScriptedResponse::text(200, "part", {{"Content-Type", "text/plain"}});
    stalled.stall = true;
    server.push(stalled);
    // The head arrives and the body stalls, so the limit hits while reading and the message uses
    // the body prefix instead.
    expect_failure_starting(tool.execute(url_arguments(server.url("/stalled")), context()),
                            "Failed reading response body: ");
  }
}

TEST(WebFetchToolTest, BrokenConnectionsAreRequestOrBodyFailures) {
  const WebFetchTool tool(loopback_settings());
  // Nothing listens on this port, so the connection fails during the request stage.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  expect_failure_starting(tool.execute(url_arguments(refused), context()),
                          "Request to " + refused + " failed: ");

  LoopbackServer server;
  ScriptedResponse cut = ScriptedResponse::text(200, "half", {{"Content-Type", "text/plain"}});
  // The server closes the connection partway through the body, which is reported as a body
  // failure, not a request failure.
  cut.cut = true;
  server.push(cut);
  expect_failure_starting(tool.execute(url_arguments(server.url("/cut")), context()),
                          "Failed reading response body: ");
}

}  // namespace
}  // namespace velmoran::tools
