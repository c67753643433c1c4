/*
 * Runs one prompt turn of an agent session and turns the session's update notifications into turn
 * events for a callback. A SessionBook holds each open session's feed subscription. PromptLease
 * takes that subscription out for the length of a turn and marks the session as prompting. On
 * destruction it puts the subscription back, unless clear_open_sessions has advanced the session
 * generation in the meantime. prompt_turn sends the prompt from a spawned task whose answer
 * returns through the same feed, then reads the feed in order until the answer tagged with its
 * turn id arrives.
 */
#include "velmoran/app/connection/prompt_turn.h"

#include <utility>

#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const json::Json& object, std::string_view key) {
  const json::Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A null member is treated like a missing one, so a rawInput or rawOutput of null becomes no
// value.
std::optional<json::Json> present(const json::Json& object, std::string_view key) {
  const json::Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

std::optional<SessionTurnEvent> chunk_event(const json::Json& update) {
  const json::Json* content = member(update, "content");
  // Only text content becomes a chunk. A chunk whose _meta.kind is the string "thinking" is
  // flagged as thinking, and a missing text member yields an empty string.
  if (!content || text_member(*content, "type") != "text") return std::nullopt;
  const json::Json* meta = member(*content, "_meta");
  const json::Json* kind = meta ? member(*meta, "kind") : nullptr;
  const bool thinking = kind != nullptr && kind->is_string() && *kind == "thinking";
  return SessionTurnEvent{SessionTurnEvent::Chunk{text_member(*content, "text"), thinking}};
}

std::uint64_t next_turn_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

EngineError not_active(std::string_view session_id) {
  return EngineError::internal(fill_placeholders(kSessionNotActive, {session_id}));
}

}  // namespace

std::optional<SessionTurnEvent> map_session_update(const json::Json& update) {
  const std::string kind = text_member(update, "sessionUpdate");
  if (kind == "agent_message_chunk") return chunk_event(update);
  if (kind == "tool_call") {
    return SessionTurnEvent{SessionTurnEvent::ToolCall{text_member(update, "toolCallId"),
                                                       text_member(update, "title"),
                                                       present(update, "rawInput")}};
  }
  if (kind == "tool_call_update") {
    const json::Json* status = member(update, "status");
    return SessionTurnEvent{SessionTurnEvent::ToolUpdate{
        text_member(update, "toolCallId"),
        status && status->is_string() ? status->get<std::string>() : std::string("unknown"),
        present(update, "rawOutput")}};
  }
  // The caller ignores any other update kind.
  return std::nullopt;
}

Result<void> park_subscription(SessionBook& book, SessionSubscription subscription) {
  auto open = book.open_sessions.lock();
  if (!open.has_value()) return EngineError::internal(std::string(kPoisonedLock));
  std::string id = subscription.session_id();
  // A second park for the same session id replaces the older subscription instead of keeping both.
  auto [slot, inserted] = (*open)->try_emplace(std::move(id), std::move(subscription));
  // The displaced subscription withdraws itself while the map is locked: the
  // order is open sessions first, update routes second.
  if (!inserted) slot->second = std::move(subscription);
  return Result<void>::ok();
}

Result<void> clear_open_sessions(SessionBook& book) {
  // The generation is raised before the map is cleared, so a lease taken earlier sees a changed
  // generation and drops its subscription instead of parking it back into the fresh map.
  book.session_generation.fetch_add(1, std::memory_order_acq_rel);
  auto open = book.open_sessions.lock();
  if (!open.has_value()) return EngineError::internal(std::string(kPoisonedLock));
  (*open)->clear();
  return Result<void>::ok();
}

bool is_prompting(SessionBook& book, const std::string& session_id) {
  auto prompting = book.prompting_sessions.lock();
  return prompting.has_value() && (*prompting)->contains(session_id);
}

bool is_open(SessionBook& book, const std::string& session_id) {
  auto open = book.open_sessions.lock();
  return open.has_value() && (*open)->contains(session_id);
}

Result<PromptLease> PromptLease::take(std::shared_ptr<SessionBook> book, std::string session_id) {
  std::optional<SessionSubscription> subscription;
  {
    auto open = book->open_sessions.lock();
    if (!open.has_value()) return EngineError::internal(std::string(kPoisonedLock));
    auto found = (*open)->find(session_id);
    if (found == (*open)->end()) return not_active(session_id);
    // Taking the subscription out of the open map means a second take for the same session fails
    // with not_active until this lease ends.
    subscription.emplace(std::move(found->second));
    (*open)->erase(found);
  }
  // A poisoned prompting set is skipped; the lease is still granted.
  if (auto prompting = book->prompting_sessions.lock(); prompting.has_value()) {
    (*prompting)->insert(session_id);
  }
  // The generation is recorded so outlived_engine and the destructor can tell whether
  // clear_open_sessions ran during the turn.
  const std::uint64_t generation = book->session_generation.load(std::memory_order_acquire);
  return PromptLease(std::move(book), std::move(session_id), std::move(*subscription), generation);
}

bool PromptLease::outlived_engine() const {
  return book_ && book_->session_generation.load(std::memory_order_acquire) != generation_;
}

PromptLease::~PromptLease() {
  if (!book_) return;
  if (auto prompting = book_->prompting_sessions.lock(); prompting.has_value()) {
    (*prompting)->erase(session_id_);
  }
  // When the generation has moved on, the subscription is dropped with the lease instead of being
  // parked again.
  if (book_->session_generation.load(std::memory_order_acquire) != generation_) return;
  if (!subscription_) return;
  // A broken map drops the subscription instead.
  static_cast<void>(park_subscription(*book_, std::move(*subscription_)));
}

json::Json prompt_params(std::string_view session_id, std::string_view text,
                         json::Json image_blocks) {
  json::Json blocks = json::Json::array();
  // Example: the text "hi" with one image gives a text block followed by the image block; empty
  // text gives only the image blocks.
  if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
  for (auto& image : image_blocks)
    blocks.push_back(std::move(image));
  return json::Json{{"sessionId", session_id}, {"prompt", std::move(blocks)}};
}

json::Json image_blocks(std::vector<ImagePayload> images) {
  json::Json blocks = json::Json::array();
  for (auto& image : images) {
    blocks.push_back({{"type", "image"},
                      {"data", std::move(image.data)},
                      {"mimeType", std::move(image.mime_type)}});
  }
  return blocks;
}

Result<std::optional<std::string>> prompt_turn(const jsonrpc::ConnectionHandle& client,
                                               PromptLease lease, json::Json params,
                                               const TurnCallback& callback,
                                               const CancellationToken& token) {
  if (!lease.subscription()) return EngineError::internal(std::string(kTurnStateGone));
  // Turn ids start at 1 and rise per process, so a late answer from an earlier turn on the same
  // feed can be told apart.
  const std::uint64_t turn_id = next_turn_id();
  FeedSender answer_to = lease.subscription()->sender();
  const bool started =
      client.spawn([client, params, answer_to, turn_id](const CancellationToken&) mutable {
        // Never cancelled from here: a turn whose caller gave up still runs
        // to its end on the agent, and its answer is dropped.
        auto outcome = client.request("session/prompt", std::move(params), CancellationToken());
        static_cast<void>(answer_to.try_send(TurnAnswer{turn_id, std::move(outcome)}));
      });
  if (!started) {
    // The connection has ended: the request fails at once, in the library's
    // words.
    return read_prompt_outcome(client.request("session/prompt", std::move(params), token));
  }
  while (lease.subscription()) {
    Received<SessionFeedItem> item = lease.subscription()->feed().recv(token);
    // Cancelling the caller's token ends only this wait, reported as a cancelled task; the prompt
    // request itself keeps running.
    if (item.status() == WaitStatus::Cancelled)
      return EngineError(TaskJoinError{TaskJoinError::Kind::Cancelled});
    // Any other failed receive, such as a closed feed, reports the turn state as gone.
    if (!item.has_value()) return EngineError::internal(std::string(kTurnStateGone));
    if (auto* answer = std::get_if<TurnAnswer>(&*item)) {
      // An earlier turn abandoned by its caller may answer late.
      if (answer->turn_id != turn_id) continue;
      // A success from an engine that has since been replaced must not read
      // as a finished turn of the chat.
      if (answer->outcome.has_value() && lease.outlived_engine())
        return EngineError::internal(std::string(kTurnEndedByRestart));
      return read_prompt_outcome(answer->outcome);
    }
    if (auto* step = std::get_if<InOrderStep>(&*item)) {
      // Steps queued on the feed run here, between the updates around them, so their effects keep
      // feed order.
      step->run();
      continue;
    }
    const json::Json& notification = std::get<json::Json>(*item);
    const json::Json* update = member(notification, "update");
    if (update == nullptr) continue;
    // Updates of kinds that map_session_update does not know are dropped without ending the turn.
    if (auto event = map_session_update(*update)) (*callback)(std::move(*event));
  }
  return EngineError::internal(std::string(kTurnStateGone));
}

}  // namespace velmoran::app
