/*
 * Keeps the runtime's per-session records: it builds new entries, turns session ids into table
 * keys, reads one session's summary and switches a session's model. Every lookup goes through
 * session_key, so any id text that parses to the same Uuid finds the same entry. Each entry owns a
 * TurnLock, and try_acquire hands out one permit at a time. A model switch reads under the table's
 * read lock, builds any new provider with no lock held, and commits under the write lock only if
 * the session has not changed, retrying otherwise.
 */
#include "velmoran/runtime/session_table.h"

#include <chrono>

namespace velmoran::runtime {

namespace {

std::string session_not_found(std::string_view id) {
  // Keeps the text before the first "{}" of kSessionNotFound and appends the id; any text after
  // the placeholder is dropped, and if there is no placeholder, find gives npos and the whole
  // constant is kept.
  std::string text(kSessionNotFound.substr(0, kSessionNotFound.find("{}")));
  text += id;
  return text;
}

// What a model switch compares before it commits.
struct SwitchBasis {
  llm::ResolvedProvider settings;
  std::shared_ptr<const llm::LlmProvider> provider;
  std::optional<config::Effort> effort_override;
};

// Only name, model and effort decide whether the current provider can be reused; other
// ResolvedProvider fields are not compared.
bool same_choice(const llm::ResolvedProvider& a, const llm::ResolvedProvider& b) {
  return a.name == b.name && a.model == b.model && a.effort == b.effort;
}

}  // namespace

std::optional<TurnPermit> TurnLock::try_acquire(std::shared_ptr<TurnLock> lock) {
  bool expected = false;
  // The flag goes from false to true for exactly one caller at a time; a lock that is already held
  // yields no permit.
  if (!lock->held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return TurnPermit(std::move(lock));
}

Result<TurnPermit> try_start_turn(const std::shared_ptr<TurnLock>& lock,
                                  std::string_view session_id) {
  std::optional<TurnPermit> permit = TurnLock::try_acquire(lock);
  if (!permit) return EngineError::prompt_in_flight(std::string(session_id));
  return std::move(*permit);
}

SessionEntry new_session_entry(const Uuid& uuid, llm::ResolvedProvider settings,
                               std::shared_ptr<const llm::LlmProvider> provider,
                               std::filesystem::path cwd, std::filesystem::path tool_cwd,
                               std::vector<std::string> skills) {
  SessionEntry entry;
  // Uses the same to_string form that session_key produces for lookups.
  entry.id = uuid.to_string();
  entry.settings = std::move(settings);
  entry.cwd = std::move(cwd);
  entry.tool_cwd = std::move(tool_cwd);
  entry.skills = std::move(skills);
  entry.last_used = std::chrono::steady_clock::now();
  // Each entry gets its own remembered decisions and its own turn lock.
  entry.remembered = std::make_shared<core::RememberedDecisions>();
  entry.turn_lock = std::make_shared<TurnLock>();
  entry.uuid = uuid;
  entry.provider = std::move(provider);
  return entry;
}

std::optional<std::string> session_key(std::string_view id) {
  const std::optional<Uuid> uuid = Uuid::parse(id);
  // Text that Uuid::parse rejects has no key, and callers report it as an unknown session.
  if (!uuid) return std::nullopt;
  return uuid->to_string();
}

Result<SessionSummary> lookup_session(const SessionTable& table, std::string_view id) {
  const std::optional<std::string> key = session_key(id);
  if (!key) return EngineError::other(session_not_found(id));
  return table.read([&](const SessionTable::Map& sessions) -> Result<SessionSummary> {
    const auto found = sessions.find(*key);
    if (found == sessions.end()) return EngineError::other(session_not_found(id));
    const SessionEntry& entry = found->second;
    return SessionSummary{entry.settings.name, entry.settings.model, entry.mode,
                          entry.settings.effort};
  });
}

BuildSessionProvider session_provider_builder(llm::ResolvedProvider default_settings,
                                              llm::HttpClientRegistry& registry,
                                              llm::ProviderClientBuilder build_client) {
  // The registry is captured by reference, so it must outlive every use of the returned builder.
  return [default_settings = std::move(default_settings), &registry,
          build_client = std::move(build_client)](const llm::ResolvedProvider& wanted) {
    return llm::session_provider(default_settings, registry, wanted, build_client);
  };
}

Result<llm::ResolvedProvider> set_session_model(SessionTable& table, std::string_view id,
                                                llm::ResolvedProvider settings,
                                                const BuildSessionProvider& build) {
  const std::optional<std::string> key = session_key(id);
  if (!key) return EngineError::other(session_not_found(id));
  // Loops until a commit succeeds or the session disappears; a missing session ends the loop with
  // the not-found error.
  for (;;) {
    const SwitchBasis basis =
        VELMORAN_TRY(table.read([&](const SessionTable::Map& sessions) -> Result<SwitchBasis> {
          const auto found = sessions.find(*key);
          if (found == sessions.end()) return EngineError::other(session_not_found(id));
          const SessionEntry& entry = found->second;
          return SwitchBasis{entry.settings, entry.provider, entry.effort_override};
        }));

    llm::ResolvedProvider wanted = settings;
    // A per-session effort override beats the requested effort: a request for Low with an override
    // of High builds and stores a High provider.
    wanted.effort = basis.effort_override.value_or(settings.effort);
    std::shared_ptr<const llm::LlmProvider> provider = basis.provider;
    // Building may connect nothing yet but can take a while (an HTTP client
    // for a new time-out); the table stays unlocked meanwhile.
    if (!same_choice(basis.settings, wanted)) provider = VELMORAN_TRY(build(wanted));

    // Nothing: the session changed while the provider was built.
    std::optional<Result<llm::ResolvedProvider>> committed = table.write(
        [&](SessionTable::Map& sessions) -> std::optional<Result<llm::ResolvedProvider>> {
          const auto found = sessions.find(*key);
          if (found == sessions.end()) return EngineError::other(session_not_found(id));
          SessionEntry& entry = found->second;
          // Any change since the read, including a switch by another caller, discards this
          // attempt; the loop then rereads and may build again.
          if (!same_choice(entry.settings, basis.settings) ||
              entry.effort_override != basis.effort_override) {
            return std::nullopt;
          }
          entry.settings = wanted;
          entry.provider = provider;
          entry.last_used = std::chrono::steady_clock::now();
          return Result<llm::ResolvedProvider>(wanted);
        });
    if (committed) return std::move(*committed);
  }
}

}  // namespace velmoran::runtime
