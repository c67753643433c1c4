/*
 * Decides which embedding failures are worth retrying and drives the retries. embed_with_retry
 * splits the texts into slices of at most kMaxTextsPerRequest, sends each slice with retries, and
 * appends the vectors in input order. The first slice that fails for good ends the call with its
 * error, and the vectors gathered so far are dropped.
 */
#include "velmoran/rag/embedding/embedding_retry.h"

#include <algorithm>
#include <array>

#include "velmoran/tools/fixed_text.h"

namespace velmoran::rag {

namespace {

constexpr std::array<std::uint16_t, 6> kTransientStatuses = {429, 500, 502, 503, 504, 529};

bool is_honoured_retry_after(const RetryAfter& delay) {
  const auto longest = static_cast<std::uint64_t>(kLongestEmbeddingRetryAfter.count());
  // A Retry-After of exactly the limit with zero nanoseconds passes, while the limit plus any
  // nanoseconds, or any longer wait, does not.
  return delay.seconds < longest || (delay.seconds == longest && delay.nanos == 0);
}

SteadyDuration retry_delay(const EngineError& error, int retries_made) {
  if (const auto* status = error.http_status(); status != nullptr && status->retry_after) {
    return std::chrono::duration_cast<SteadyDuration>(status->retry_after->as_nanoseconds());
  }
  // Without a server-given delay the wait doubles per retry: kFirstEmbeddingRetryDelay times 1, 2
  // and 4 for retries_made 0, 1 and 2.
  return kFirstEmbeddingRetryDelay * (1 << retries_made);
}

}  // namespace

bool is_retryable_embedding_error(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::Request: {
      const RequestError::Kind kind = error.request()->kind;
      // Of request failures, only timeouts and connection failures are retried.
      return kind == RequestError::Kind::Timeout || kind == RequestError::Kind::Connect;
    }
    case EngineError::Kind::IncompleteResponse:
      return true;
    case EngineError::Kind::Http: {
      const auto* status = error.http_status();
      const bool transient = std::find(kTransientStatuses.begin(), kTransientStatuses.end(),
                                       status->status) != kTransientStatuses.end();
      // A transient status with no Retry-After is retried; one that has a Retry-After is retried
      // only when that wait is honoured.
      return transient && (!status->retry_after || is_honoured_retry_after(*status->retry_after));
    }
    case EngineError::Kind::Api:
    case EngineError::Kind::ContextWindowExceeded:
    case EngineError::Kind::ToolExecution:
    case EngineError::Kind::Parse:
    case EngineError::Kind::InvalidArgument:
    case EngineError::Kind::Config:
    case EngineError::Kind::Other:
    case EngineError::Kind::SessionLeased:
    case EngineError::Kind::PromptInFlight:
    case EngineError::Kind::ConversationModified:
    case EngineError::Kind::Database:
    case EngineError::Kind::Io:
    case EngineError::Kind::Json:
    case EngineError::Kind::Toml:
    case EngineError::Kind::TaskJoin:
    case EngineError::Kind::Internal:
      return false;
  }
  // This is reached only by a value outside the listed kinds.
  return false;
}

Result<std::vector<Embedding>> embed_with_retry(const EmbeddingProvider& embedder,
                                                std::span<const std::string> texts, Clock& clock,
                                                const CancellationToken& token) {
  std::vector<Embedding> vectors;
  vectors.reserve(texts.size());
  while (!texts.empty()) {
    const std::span<const std::string> slice =
        texts.first(std::min(texts.size(), kMaxTextsPerRequest));
    texts = texts.subspan(slice.size());
    for (int retries_made = 0;; ++retries_made) {
      auto answer = embedder.embed(slice, token);
      if (answer.has_value()) {
        // A count mismatch is returned at once, outside the retry logic.
        if (answer->size() != slice.size()) {
          return EngineError::api(tools::fill_placeholders(
              kVectorCountMismatch,
              {std::to_string(answer->size()), std::to_string(slice.size())}));
        }
        for (Embedding& vector : *answer)
          vectors.push_back(std::move(vector));
        break;
      }
      // kMaxEmbeddingRetries counts retries after the first attempt, so a slice is sent at most
      // kMaxEmbeddingRetries + 1 times.
      if (retries_made >= kMaxEmbeddingRetries || !is_retryable_embedding_error(answer.error())) {
        return std::move(answer).error();
      }
      if (clock.sleep_for(retry_delay(answer.error(), retries_made), token) ==
          SleepStatus::Cancelled) {
        // A sleep cut short by cancellation reports cancellation rather than the last request
        // error.
        return TaskJoinError{TaskJoinError::Kind::Cancelled};
      }
    }
  }
  return vectors;
}

}  // namespace velmoran::rag
