#include "velmoran/app/analytics/client.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "velmoran/base/clock.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/oneshot.h"
#include "velmoran/llm/http_client.h"

// The service's endpoint and project key come from the build (CMake cache
// options); a build that names neither has the client off.
#ifndef VELMORAN_ANALYTICS_ENDPOINT
#define VELMORAN_ANALYTICS_ENDPOINT ""
#endif
#ifndef VELMORAN_ANALYTICS_KEY
#define VELMORAN_ANALYTICS_KEY ""
#endif

namespace velmoran::app {

namespace analytics_detail {

// Asks the delivery thread to deliver what is queued, answer and stop.
struct ShutdownRequest {
  SteadyTime deadline;
  OneShotSender<bool> reply;
};

using Message = std::variant<UsageEvent, ShutdownRequest>;

enum class Outcome : std::uint8_t {
  Delivered,
  Retry,    // a later attempt may succeed (no connection, time-out, 429, 5xx)
  Drop,     // no attempt can succeed (the service refused the batch, a bad URL)
  Aborted,  // the shutdown deadline passed
};

struct Delivery {
  Outcome outcome;
  std::string error;  // the display text of a failure
};

}  // namespace analytics_detail

using analytics_detail::Delivery;
using analytics_detail::Message;
using analytics_detail::Outcome;
using analytics_detail::ShutdownRequest;

// The parts of the client that its delivery thread uses too.
struct AnalyticsClient::Shared {
  AnalyticsSettings settings;
  std::shared_ptr<llm::HttpClient> http;  // null while the client is off
  std::optional<Sender<Message>> sender;  // empty while the client is off
  // Events accepted and neither delivered nor dropped yet, queued or
  // pending, so that captures beyond the capacity are refused.
  std::atomic<std::size_t> outstanding{0};
  // Set by `shutdown`: no event or send is taken any more.
  std::atomic<bool> closed{false};

  std::mutex in_flight_mutex;
  std::optional<CancellationToken> in_flight;  // the request under way
  bool aborted = false;                        // deliveries are over for good

  // One POST of `batch` (a JSON array of events), on the calling thread.
  Delivery post(const json::Json& batch, const CancellationToken& token) const;
  // `post` under the abort switch: refused once aborted, cancelled when
  // aborted meanwhile.
  Delivery post_abortable(const json::Json& batch);
  // Cancels the request under way and refuses later ones.
  void abort_deliveries();
};

namespace {

constexpr std::string_view kUnreachable = "couldn't reach the analytics service: {}";

bool is_transient_status(std::uint16_t status) {
  return status == 429 || status >= 500;
}

Delivery request_failure(const EngineError& error) {
  const RequestError* request = error.request();
  const std::string text = request != nullptr ? request->message : error.to_string();
  const bool can_retry = request == nullptr || request->kind != RequestError::Kind::Builder;
  return {can_retry ? Outcome::Retry : Outcome::Drop, fill_placeholders(kUnreachable, {text})};
}

}  // namespace

Delivery AnalyticsClient::Shared::post(const json::Json& batch,
                                       const CancellationToken& token) const {
  json::Json body = json::Json::object();
  body["api_key"] = settings.api_key;
  body["batch"] = batch;
  auto response = llm::post_json(*http, settings.endpoint, {}, body, token);
  if (!response) return request_failure(response.error());
  const std::uint16_t status = response->status();
  // Read to the end so that the connection goes back to the pool; a body
  // that breaks off does not undo a status the service already sent.
  for (;;) {
    auto piece = response->next_chunk(token);
    if (!piece || !piece->has_value()) break;
  }
  if (status >= 200 && status <= 299) return {Outcome::Delivered, {}};
  return {is_transient_status(status) ? Outcome::Retry : Outcome::Drop,
          fill_placeholders(kAnalyticsHttpStatus, {std::to_string(status)})};
}

Delivery AnalyticsClient::Shared::post_abortable(const json::Json& batch) {
  CancellationToken token;
  {
    std::lock_guard lock(in_flight_mutex);
    if (aborted) return {Outcome::Aborted, {}};
    in_flight = token;
  }
  Delivery delivery = post(batch, token);
  {
    std::lock_guard lock(in_flight_mutex);
    in_flight.reset();
  }
  if (token.is_cancelled()) delivery.outcome = Outcome::Aborted;
  return delivery;
}

void AnalyticsClient::Shared::abort_deliveries() {
  std::lock_guard lock(in_flight_mutex);
  aborted = true;
  if (in_flight) in_flight->cancel();
}

namespace {

// The delivery thread's state: the events taken from the channel and not yet
// delivered, and the retry schedule of the oldest batch.
class DeliveryLoop {
 public:
  DeliveryLoop(AnalyticsClient::Shared& shared, Receiver<Message> receiver)
      : shared_(shared), settings_(shared.settings), receiver_(std::move(receiver)) {}

  void run() {
    for (;;) {
      auto received = receiver_.recv_until(wake_time());
      if (received) {
        if (auto* request = std::get_if<ShutdownRequest>(&*received)) {
          finish(request->deadline, std::move(request->reply));
          return;
        }
        take(std::get<UsageEvent>(std::move(*received)));
      } else if (received.status() == WaitStatus::Closed) {
        // Every sender is gone; nobody waits for an answer.
        finish(deadline_after(settings_.flush_deadline), std::nullopt);
        return;
      }
      if (is_due(steady_now())) deliver_due();
    }
  }

 private:
  static SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

  void take(UsageEvent event) {
    if (pending_.empty()) oldest_at_ = steady_now();
    pending_.push_back(std::move(event));
  }

  SteadyTime wake_time() const {
    if (pending_.empty()) return SteadyTime::max();
    return failed_attempts_ > 0 ? retry_at_ : oldest_at_ + settings_.batch_interval;
  }

  bool is_due(SteadyTime now) const {
    if (pending_.empty()) return false;
    if (failed_attempts_ > 0) return now >= retry_at_;
    return pending_.size() >= settings_.batch_size || now >= oldest_at_ + settings_.batch_interval;
  }

  std::size_t next_batch_size() const { return std::min(settings_.batch_size, pending_.size()); }

  json::Json batch_json(std::size_t count) const {
    json::Json batch = json::Json::array();
    for (std::size_t index = 0; index < count; ++index) {
      batch.push_back(usage_event_to_json(pending_[index]));
    }
    return batch;
  }

  void drop_front(std::size_t count) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    shared_.outstanding.fetch_sub(count, std::memory_order_relaxed);
  }

  // Sends everything pending, batch by batch, until a batch fails.
  void deliver_due() {
    while (!pending_.empty()) {
      const std::size_t count = next_batch_size();
      const Delivery delivery = shared_.post_abortable(batch_json(count));
      switch (delivery.outcome) {
        case Outcome::Delivered:
        case Outcome::Drop:
          drop_front(count);
          failed_attempts_ = 0;
          continue;
        case Outcome::Retry:
          schedule_retry(count);
          return;
        case Outcome::Aborted:
          return;
      }
    }
  }

  void schedule_retry(std::size_t count) {
    ++failed_attempts_;
    if (failed_attempts_ >= settings_.max_attempts) {
      drop_front(count);
      failed_attempts_ = 0;
      oldest_at_ = steady_now();
      return;
    }
    retry_at_ = steady_now() + settings_.retry_delay * (1 << (failed_attempts_ - 1));
  }

  // Takes what is still queued and delivers it, one attempt per batch, until
  // `deadline`; then answers the requests for shutdown.
  void finish(SteadyTime deadline, std::optional<OneShotSender<bool>> reply) {
    std::vector<OneShotSender<bool>> replies;
    if (reply) replies.push_back(std::move(*reply));
    while (auto received = receiver_.try_recv()) {
      if (auto* request = std::get_if<ShutdownRequest>(&*received)) {
        replies.push_back(std::move(request->reply));
      } else {
        take(std::get<UsageEvent>(std::move(*received)));
      }
    }
    while (!pending_.empty() && steady_now() < deadline) {
      const std::size_t count = next_batch_size();
      const Delivery delivery = shared_.post_abortable(batch_json(count));
      if (delivery.outcome != Outcome::Delivered && delivery.outcome != Outcome::Drop) break;
      drop_front(count);
    }
    for (auto& answer : replies)
      (void)std::move(answer).send(true);
  }

  AnalyticsClient::Shared& shared_;
  const AnalyticsSettings& settings_;
  Receiver<Message> receiver_;
  std::deque<UsageEvent> pending_;
  SteadyTime oldest_at_{};
  int failed_attempts_ = 0;
  SteadyTime retry_at_{};
};

}  // namespace

AnalyticsSettings build_analytics_settings() {
  AnalyticsSettings settings;
  settings.endpoint = VELMORAN_ANALYTICS_ENDPOINT;
  settings.api_key = VELMORAN_ANALYTICS_KEY;
  return settings;
}

json::Json usage_event_to_json(const UsageEvent& event) {
  json::Json object = json::Json::object();
  object["event"] = event.name;
  object["distinct_id"] = event.distinct_id;
  object["uuid"] = event.uuid;
  object["timestamp"] = event.timestamp;
  object["properties"] = event.properties;
  return object;
}

AnalyticsClient::AnalyticsClient(AnalyticsSettings settings)
    : settings_(std::move(settings)), shared_(std::make_shared<Shared>()) {
  shared_->settings = settings_;
}

AppResult<std::unique_ptr<AnalyticsClient>> AnalyticsClient::start(AnalyticsSettings settings) {
  std::unique_ptr<AnalyticsClient> client(new AnalyticsClient(std::move(settings)));
  if (!client->is_configured()) return client;

  const auto timeout = client->settings_.request_timeout;
  auto http = llm::HttpClient::create({timeout, timeout});
  if (!http) return AppError::other(http.error().to_string());
  client->shared_->http = std::move(http).value();

  auto [sender, receiver] = make_unbounded_channel<Message>();
  client->shared_->sender.emplace(std::move(sender));
  try {
    client->delivery_thread_ =
        std::jthread([shared = client->shared_, receiver = std::move(receiver)]() mutable {
          DeliveryLoop(*shared, std::move(receiver)).run();
        });
  } catch (const std::system_error& error) {
    return AppError::other(error.what());
  }
  return client;
}

AnalyticsClient::~AnalyticsClient() {
  shutdown();
}

bool AnalyticsClient::enqueue(UsageEvent event) {
  if (!shared_->sender || shared_->closed.load(std::memory_order_acquire)) return false;
  if (shared_->outstanding.fetch_add(1, std::memory_order_relaxed) >= settings_.queue_capacity) {
    shared_->outstanding.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (!shared_->sender->try_send(std::move(event)).is_sent()) {
    shared_->outstanding.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

AppResult<void> AnalyticsClient::send(UsageEvent event, const CancellationToken& token) {
  if (!is_configured()) return AppError::other(std::string(kAnalyticsNotConfigured));
  if (shared_->closed.load(std::memory_order_acquire)) {
    return AppError::other(std::string(kAnalyticsShutDown));
  }
  json::Json batch = json::Json::array();
  batch.push_back(usage_event_to_json(event));
  const Delivery delivery = shared_->post(batch, token);
  if (delivery.outcome == Outcome::Delivered) return AppResult<void>::ok();
  return AppError::other(delivery.error);
}

void AnalyticsClient::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  shared_->closed.store(true, std::memory_order_release);
  if (!delivery_thread_.joinable()) return;
  const bool on_delivery_thread = std::this_thread::get_id() == delivery_thread_.get_id();
  if (!shutdown_requested_) {
    shutdown_requested_ = true;
    const SteadyTime deadline = deadline_after(settings_.flush_deadline);
    auto [reply, answer] = make_oneshot<bool>();
    const bool sent =
        shared_->sender->try_send(ShutdownRequest{deadline, std::move(reply)}).is_sent();
    if (on_delivery_thread) return;
    if (sent && answer.recv_until(deadline).status() == WaitStatus::TimedOut) {
      // A request is still under way at the deadline: cut it off, then the
      // thread answers at once.
      shared_->abort_deliveries();
      (void)answer.recv();
    }
  }
  if (!on_delivery_thread) delivery_thread_.join();
}

}  // namespace velmoran::app
