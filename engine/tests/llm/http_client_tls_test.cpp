// TLS failures against real TLS peers: the openssl command-line server with a
// certificate made for the test, and a plain-text server where TLS is
// expected. Both must end the call as a connection failure, before a byte of
// the request is sent in the clear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/process_inspection.h"
#include "support/temp_dir.h"
#include "velmoran/base/process.h"
#include "velmoran/llm/http_client.h"

namespace velmoran::llm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kPatience = 30s;

// Runs `args` to its end; true when it exited with 0.
bool run_to_end(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = args.front();
  options.args.assign(args.begin() + 1, args.end());
  options.stdout_mode = StdioMode::Null;
  auto child = spawn_process(std::move(options));
  if (!child) return false;
  auto exited = child->wait(CancellationToken(), deadline_after(kPatience));
  return exited && exited->has_value() && exited->value().success();
}

// `openssl s_server` on 127.0.0.1 with a fresh self-signed certificate, which
// no trust store of this machine vouches for.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() : port_(velmoran::testing::closed_port()) {
    const std::string key = dir_.file("key.pem");
    const std::string cert = dir_.file("cert.pem");
    if (!run_to_end({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                     "-days", "1", "-subj", "/CN=127.0.0.1"})) {
      return;
    }
    SpawnOptions options;
    options.program = "openssl";
    options.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                    "-cert",    cert,      "-key",
                    key,        "-www",    "-quiet"};
    options.stdout_mode = StdioMode::Null;
    auto child = spawn_process(std::move(options));
    if (!child) return;
    child_.emplace(std::move(child).value());
    ready_ = velmoran::testing::eventually(
        [&] { return velmoran::testing::accepts_connections(port_); }, kPatience);
  }
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;
  ~SelfSignedTlsServer() {
    if (child_) static_cast<void>(child_->kill_and_wait(kPatience));
  }

  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  velmoran::testing::TempDir dir_;
  std::uint16_t port_;
  std::optional<ChildProcess> child_;
  bool ready_ = false;
};

// Answers every connection with a plain-text HTTP error and closes it, as a
// server that does not speak TLS on the port would.
class PlainTextServer {
 public:
  PlainTextServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        constexpr std::string_view kAnswer =
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] const ssize_t written =
            ::write(connection, kAnswer.data(), kAnswer.size());
        ::close(connection);
      }
    });
  }
  PlainTextServer(const PlainTextServer&) = delete;
  PlainTextServer& operator=(const PlainTextServer&) = delete;
  ~PlainTextServer() {
    // Wakes the blocked accept with an error.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

const json::Json kBody = json::Json{{"model", "m"}, {"stream", true}};

std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create({5s, 5s});
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

TEST(HttpClientTlsTest, AnUntrustedCertificateIsAConnectError) {
  SelfSignedTlsServer server;
  ASSERT_TRUE(server.ready()) << "openssl could not start a TLS server";
  auto response = post_json_stream(*make_client(), server.url(), {}, kBody, CancellationToken());
  ASSERT_FALSE(response.has_value());
  const EngineError& error = response.error();
  ASSERT_EQ(error.kind(), EngineError::Kind::Request) << error.to_string();
  EXPECT_EQ(error.request()->kind, RequestError::Kind::Connect) << error.to_string();
  EXPECT_THAT(error.request()->message, HasSubstr("certificate"));
}

TEST(HttpClientTlsTest, APeerThatDoesNotSpeakTlsIsAConnectError) {
  PlainTextServer server;
  auto response = post_json_stream(*make_client(), server.url(), {}, kBody, CancellationToken());
  ASSERT_FALSE(response.has_value());
  const EngineError& error = response.error();
  ASSERT_EQ(error.kind(), EngineError::Kind::Request) << error.to_string();
  EXPECT_EQ(error.request()->kind, RequestError::Kind::Connect) << error.to_string();
}

}  // namespace
}  // namespace velmoran::llm
