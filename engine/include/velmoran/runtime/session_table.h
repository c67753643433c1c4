// The live session table: every session an engine instance currently serves.
//
// One table per engine instance, keyed by the session's UUID in its lowercase
// hyphenated form (`session_key`), so every spelling of one id a client may
// send (letter case, braces, URN, 32 digits) reaches one live session and its
// one turn lock. Error texts name the id as the caller spelled it. Each entry
// holds the session's provider settings and provider instance, its mode and
// effort, its working folders and skills, the permission answers its user gave
// "always" for, the cancellation token of its current turn and the lock that
// lets one turn run at a time. The ACP server creates, changes and evicts
// entries through `SessionTable::read`/`write`; this header adds the
// operations with rules of their own: looking a session up and switching its
// model.
//
//   auto summary = VELMORAN_TRY(runtime::lookup_session(table, id));
//   auto permit = VELMORAN_TRY(runtime::try_start_turn(entry.turn_lock, entry.id));
//   auto settings = VELMORAN_TRY(runtime::set_session_model(table, id, wanted, build));
//
// Threading: `SessionTable` is shared by everything that serves the engine;
// its readers-writer lock orders all access to entries (look-ups shared,
// changes exclusive) and is held only for map work, never across a provider
// build, a file operation or a wait for the user. The token, the remembered
// answers and the turn lock of an entry are shared handles: a running turn
// keeps its own copies and uses them without the table lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/result.h"
#include "velmoran/base/uuid.h"
#include "velmoran/config/config.h"
#include "velmoran/core/agent_mode.h"
#include "velmoran/core/permission.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/provider_selection.h"

namespace velmoran::runtime {

// EngineError::Other for an id that is not in the table ("{}": the id as the
// caller passed it).
inline constexpr std::string_view kSessionNotFound = "session not found: {}";

// The table key of the session id text `id`: the UUID it names, in lowercase
// hyphenated form; nothing when `id` is not a UUID in one of the forms
// `Uuid::parse` reads (no live session has such an id). Never fails.
std::optional<std::string> session_key(std::string_view id);

class TurnPermit;

// The one permit of a session's turns. A prompt that finds it taken fails at
// once instead of queueing behind the running turn.
//
// Threading: any thread; the permit may be released on another thread than
// the one that took it (a turn moves between threads).
class TurnLock {
 public:
  TurnLock() = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  // The permit, or nothing while another permit of this lock is alive.
  // Never blocks.
  static std::optional<TurnPermit> try_acquire(std::shared_ptr<TurnLock> lock);

  bool is_held() const { return held_.load(std::memory_order_acquire); }

 private:
  friend class TurnPermit;
  std::atomic<bool> held_{false};
};

// Holds a session's turn lock until it is destroyed (or moved from).
class TurnPermit {
 public:
  TurnPermit(TurnPermit&& other) noexcept : lock_(std::move(other.lock_)) {}
  TurnPermit& operator=(TurnPermit&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  TurnPermit(const TurnPermit&) = delete;
  TurnPermit& operator=(const TurnPermit&) = delete;
  ~TurnPermit() { release(); }

 private:
  friend class TurnLock;
  explicit TurnPermit(std::shared_ptr<TurnLock> lock) : lock_(std::move(lock)) {}
  void release() {
    if (lock_) lock_->held_.store(false, std::memory_order_release);
    lock_.reset();
  }

  std::shared_ptr<TurnLock> lock_;
};

// The turn permit of session `session_id`, or EngineError::PromptInFlight
// ("a prompt is already in flight for session {}; retry once it completes")
// while another turn holds it. Never blocks.
Result<TurnPermit> try_start_turn(const std::shared_ptr<TurnLock>& lock,
                                  std::string_view session_id);

// One live session.
struct SessionEntry {
  // The key: the session id in its lowercase hyphenated form.
  std::string id;
  // The provider settings the session's turns use, effort in force included.
  llm::ResolvedProvider settings;
  // The working folder the client named, canonical when it could be made so.
  std::filesystem::path cwd;
  // The working folder handed to tools (computed by the creator).
  std::filesystem::path tool_cwd;
  // The skill names the client asked for at creation.
  std::vector<std::string> skills;
  // Renewed by every operation that touches the session; eviction reads it.
  SteadyTime last_used;
  // The current turn's token; a fresh one replaces it at every turn start so
  // cancelling an old turn never reaches a new one.
  CancellationToken cancel;
  // Shared with the running turn's permission policy.
  std::shared_ptr<core::RememberedDecisions> remembered;
  // Shared with the running turn, which holds its permit.
  std::shared_ptr<TurnLock> turn_lock;
  // The session id as a value: it names the conversation files.
  Uuid uuid;
  // The session's own provider instance for `settings`; null while the
  // engine's default instance serves it.
  std::shared_ptr<const llm::LlmProvider> provider;
  core::AgentMode mode = core::AgentMode::Code;
  // The effort the client chose; wins over the effort of newly chosen
  // settings.
  std::optional<config::Effort> effort_override;
};

// A new entry as session creation makes it: mode code, no effort override,
// empty remembered answers, a fresh token and turn lock, last used now.
SessionEntry new_session_entry(const Uuid& uuid, llm::ResolvedProvider settings,
                               std::shared_ptr<const llm::LlmProvider> provider,
                               std::filesystem::path cwd, std::filesystem::path tool_cwd,
                               std::vector<std::string> skills);

// What `lookup_session` reports.
struct SessionSummary {
  std::string provider_name;
  std::string model;
  core::AgentMode mode = core::AgentMode::Code;
  // The effort of the settings in force.
  config::Effort effort = config::Effort::Default;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// The table. See the Threading note at the top.
class SessionTable {
 public:
  // Keyed by `session_key`; a key spelled any other way finds nothing.
  using Map = std::unordered_map<std::string, SessionEntry>;

  SessionTable() = default;
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Runs `fn(const Map&)` under the shared lock and returns its result.
  // `fn` must do map work only: no provider build, no file I/O, no wait.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<Fn>(fn)(std::as_const(sessions_));
  }

  // Runs `fn(Map&)` under the exclusive lock and returns its result; the same
  // rules as `read`.
  template <class Fn>
  decltype(auto) write(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<Fn>(fn)(sessions_);
  }

 private:
  mutable std::shared_mutex mutex_;
  Map sessions_;
};

// The provider name, model, mode and effort in force of session `id` (any
// spelling of its UUID), under the shared lock. Errors: Other
// kSessionNotFound. Blocks only for the lock.
Result<SessionSummary> lookup_session(const SessionTable& table, std::string_view id);

// Builds the provider instance for settings a session switches to: null when
// the engine's default instance serves them.
using BuildSessionProvider = std::function<Result<std::shared_ptr<const llm::LlmProvider>>(
    const llm::ResolvedProvider& wanted)>;

// The engine's builder: `llm::session_provider` over the engine's default
// settings, HTTP client registry and client builder. `registry` must outlive
// the returned function.
BuildSessionProvider session_provider_builder(llm::ResolvedProvider default_settings,
                                              llm::HttpClientRegistry& registry,
                                              llm::ProviderClientBuilder build_client);

// Switches session `id` (any spelling of its UUID) to `settings`, already
// resolved by the caller for the requested model, and returns a copy of the
// settings now in force. The effort in force is the session's override when
// it has one, else that of `settings`. The provider instance is kept when
// provider name, model and effort stay the same, else built with `build`
// without holding the table lock; the switch then commits only when the
// session still has the provider name, model, effort and override it had
// before the build, and starts over otherwise, so concurrent switches never
// lose an update nor leave a provider that does not match the settings.
// Errors: Other kSessionNotFound (before or after the build); the build's
// error (the session keeps its settings and instance). Blocks for the lock
// and the build.
Result<llm::ResolvedProvider> set_session_model(SessionTable& table, std::string_view id,
                                                llm::ResolvedProvider settings,
                                                const BuildSessionProvider& build);

}  // namespace velmoran::runtime
