#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace velmoran::testing {
namespace {

// Only A–Z are folded to lower case. std::equal over both ranges is false when the lengths differ,
// so "content-length" matches "Content-Length" but "Content-Length " does not.
bool equals_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Strips only spaces and tabs from both ends; an all-blank value becomes empty.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Unlisted codes get the generic phrase "Status", so any status can still be scripted.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// For these statuses the ContentLength framing writes no Content-Length header.
bool has_no_body(std::uint16_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Reads errno at the throw, so it must run before any other call can overwrite it.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Parses the head of a request (request line and headers, without the blank
// line). False when it is not HTTP/1.x as this server understands it.
bool parse_head(std::string_view head, ReceivedRequest& request, std::size_t& content_length) {
  // Reset first so that a request without Content-Length gets an empty body.
  content_length = 0;
  // When the head has no CRLF it is only a request line: substr(0, npos) takes all of it and the
  // header loop never runs.
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The method runs up to the first blank and the target lies between the first and last blank, so
  // "GET /a b HTTP/1.1" gives target "/a b". A line with a single blank is rejected, and the
  // version text is not checked.
  std::size_t first_blank = request_line.find(' ');
  std::size_t second_blank = request_line.rfind(' ');
  if (first_blank == std::string_view::npos || second_blank == first_blank) return false;
  request.method = std::string(request_line.substr(0, first_blank));
  request.target =
      std::string(request_line.substr(first_blank + 1, second_blank - first_blank - 1));
  while (line_end != std::string_view::npos) {
    // The head stops before the blank line, so its last header line has no CRLF and is taken to
    // the end.
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    // A header line without a colon rejects the whole head.
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    // The value must be all decimal digits that fit size_t. "-1", "12abc", an empty value or an
    // overflow reject the head. A repeated header overwrites the earlier value, so the last one
    // wins.
    if (equals_ascii_case(name, "Content-Length")) {
      auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (error != std::errc() || end != value.data() + value.size()) return false;
    }
    // Every header is kept, Content-Length included.
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

}  // namespace

// Linear scan that returns the first match, or nullopt when no name matches.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (equals_ascii_case(header_name, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> ReceivedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [header_name, value] : headers) {
    if (equals_ascii_case(header_name, name)) values.push_back(value);
  }
  return values;
}

ScriptedResponse ScriptedResponse::text(std::uint16_t status, std::string body,
                                        HeaderPairs headers) {
  ScriptedResponse response;
  response.status = status;
  response.headers = std::move(headers);
  // An empty body adds no piece, so the answer carries Content-Length: 0.
  if (!body.empty()) response.body.push_back({std::move(body), {}});
  return response;
}

ScriptedResponse ScriptedResponse::event_stream(std::string_view stream, std::size_t piece_size) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}};
  response.framing = BodyFraming::Chunked;
  // A piece_size of 0 is raised to 1 so the loop advances. A 10-byte stream with piece_size 4
  // gives pieces of 4, 4 and 2 bytes.
  piece_size = std::max<std::size_t>(piece_size, 1);
  for (std::size_t offset = 0; offset < stream.size(); offset += piece_size) {
    response.body.push_back({std::string(stream.substr(offset, piece_size)), {}});
  }
  return response;
}

ScriptedResponse ScriptedResponse::with_pieces(std::uint16_t status, HeaderPairs headers,
                                               std::vector<BodyPiece> pieces, BodyFraming framing) {
  ScriptedResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(pieces);
  response.framing = framing;
  return response;
}

LoopbackServer::LoopbackServer() {
  // Nothing ever reads this counter, so once written it stays readable and every later poll on it
  // returns at once.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw_errno("eventfd");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the system choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind");
  }
  if (::listen(listen_fd_, 64) != 0) throw_errno("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw_errno("getsockname");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once listen_fd_ and port_ are set, because accept_loop uses them.
  accept_thread_ = std::jthread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The accept thread is joined first so that it cannot add connection threads afterwards.
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined outside the lock, because serving threads take mutex_
    // to record requests and joining under it could deadlock.
    threads.swap(connection_threads_);
  }
  threads.clear();  // joins
  // The descriptors are closed only after every thread that polls them has ended.
  close_quietly(listen_fd_);
  close_quietly(stop_fd_);
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::push(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The predicate is checked before waiting, so this returns true at once when count is already
// reached. changed_ is notified when a request is recorded and when a client closes.
bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t LoopbackServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t LoopbackServer::connections_closed_by_client() const {
  std::lock_guard lock(mutex_);
  return client_closes_;
}

bool LoopbackServer::wait_for_client_closes(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return client_closes_ >= count; });
}

void LoopbackServer::note_client_close() {
  std::lock_guard lock(mutex_);
  ++client_closes_;
  changed_.notify_all();
}

// FIFO: the oldest pushed response answers the current request.
std::optional<ScriptedResponse> LoopbackServer::next_response() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ScriptedResponse response = std::move(queue_.front());
  queue_.pop_front();
  return response;
}

bool LoopbackServer::wait_readable(int fd, int timeout_ms) const {
  // POLLRDHUP also reports a peer's half-close, so the following recv sees 0 and counts the close.
  pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, timeout_ms);
    // EINTR retries with the full timeout again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Stop is checked before readiness, so a stop wins over pending data.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

bool LoopbackServer::pause(std::chrono::milliseconds duration) const {
  // With no time to wait, this only reports whether the server is still running.
  if (duration.count() <= 0) return !stopping_;
  pollfd stop = {stop_fd_, POLLIN, 0};
  int ready = ::poll(&stop, 1, static_cast<int>(duration.count()));
  // True only when the whole duration passed; false on stop or on a poll error.
  return ready == 0;
}

void LoopbackServer::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is ignored and the loop polls again.
    if (fd < 0) continue;
    // Pieces go out as they are written, not held back for coalescing.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The lock is held while the thread is added, so the destructor's swap sees every thread.
    std::lock_guard lock(mutex_);
    ++accepted_;
    connection_threads_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackServer::serve(int fd) {
  // Writes everything unless the client goes away or the server stops.
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT moves waits
      // on a full socket buffer into poll, where the stop eventfd can interrupt them.
      ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        continue;
      }
      // Any other send error, such as EPIPE or ECONNRESET, counts as a close by the client.
      note_client_close();
      return false;
    }
    return true;
  };
  // Reads more bytes into `buffer`; false when the client closed or the server stops.
  std::string buffer;
  auto read_more = [&] {
    if (!wait_readable(fd, -1)) return false;
    char chunk[16384];
    ssize_t received = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // A spurious wakeup appends nothing and returns true, so callers simply loop again.
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // A received value of 0 is the end of the stream.
    if (received <= 0) {
      note_client_close();
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(received));
    return true;
  };
  // Holds a quiet connection open until the client closes it or the server stops.
  auto hold_open = [&] {
    // Whatever arrives is discarded until the client closes the connection or the server stops.
    while (read_more())
      buffer.clear();
  };

  // Each pass serves one request on a kept-alive connection. Bytes read beyond the body stay in
  // buffer for the next request.
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return;
    }
    ReceivedRequest request;
    std::size_t content_length = 0;
    // A malformed head is answered with a 400 and the connection closes; the request is not
    // recorded.
    if (!parse_head(std::string_view(buffer).substr(0, head_end), request, content_length)) {
      write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The 4 skips the CRLF CRLF that ends the head.
    buffer.erase(0, head_end + 4);
    while (buffer.size() < content_length) {
      if (!read_more()) return;
    }
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    {
      // The request is recorded before it is answered, so wait_for_requests returns even while
      // before_answer runs or the response is silent.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
    }

    ScriptedResponse response =
        next_response().value_or(ScriptedResponse::text(500, std::string(kNoScriptedResponse)));
    // Runs without mutex_ held, so the hook may call push or requests.
    if (response.before_answer) response.before_answer();
    if (response.silent) {
      hold_open();
      return;
    }
    std::size_t body_size = 0;
    for (const auto& piece : response.body)
      body_size += piece.bytes.size();
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(reason_phrase(response.status)) + "\r\n";
    switch (response.framing) {
      case BodyFraming::ContentLength:
        if (!has_no_body(response.status)) {
          // Announces one byte more than is sent, e.g. 5 body bytes give Content-Length: 6, so the
          // client keeps waiting for the missing byte.
          const bool unfinished = response.cut || response.stall;
          head += "Content-Length: " + std::to_string(body_size + (unfinished ? 1 : 0)) + "\r\n";
        }
        break;
      case BodyFraming::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case BodyFraming::UntilClose:
        head += "Connection: close\r\n";
        break;
    }
    // Scripted headers follow the framing header and are not checked against it, so duplicates go
    // out as written.
    for (const auto& [name, value] : response.headers)
      head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!write_all(head)) return;
    for (const auto& piece : response.body) {
      if (!pause(piece.pause_before)) return;
      // Empty pieces are skipped because a zero-size chunk would end a chunked body early.
      if (piece.bytes.empty()) continue;
      if (response.framing == BodyFraming::Chunked) {
        char size[32];
        // The chunk size is written in hex: a 26-byte piece is sent as "1a\r\n", the bytes, then
        // "\r\n".
        auto [end, error] = std::to_chars(size, size + sizeof size, piece.bytes.size(), 16);
        (void)error;
        if (!write_all(std::string(size, end) + "\r\n" + piece.bytes + "\r\n")) return;
      } else if (!write_all(piece.bytes)) {
        return;
      }
    }
    // Returning ends serve, and its thread then closes the connection without the promised
    // remainder.
    if (response.cut) return;
    if (response.stall) {
      hold_open();
      return;
    }
    // The terminating chunk; a ContentLength answer goes straight on to the next request.
    if (response.framing == BodyFraming::Chunked && !write_all("0\r\n\r\n")) return;
    if (response.framing == BodyFraming::UntilClose) return;
  }
}

// The port comes from binding port 0 and reading it back. errno is saved across close so the
// thrown error reports the failed call.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(probe);
  return connected;
}

}  // namespace velmoran::testing
