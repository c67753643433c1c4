// session/prompt and the prompt turn around the agent loop.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_parts.h"
#include "velmoran/acp/acp_error.h"
#include "velmoran/acp/agent_server.h"
#include "velmoran/acp/session_state.h"
#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/uuid.h"
#include "velmoran/core/agent_loop.h"
#include "velmoran/core/agent_mode.h"
#include "velmoran/core/permission.h"
#include "velmoran/store/conversation.h"
#include "velmoran/store/lease.h"

namespace velmoran::acp::detail {
namespace {

// Text and image blocks map directly, and a resource_link becomes a text block naming the resource
// and its uri. Audio, and any other type, rejects the whole prompt with invalid_argument. The at()
// calls rely on params having been checked for shape. An empty prompt array yields an empty block
// list.
Result<std::vector<llm::ContentBlock>> convert_prompt_blocks(const json::Json& prompt) {
  std::vector<llm::ContentBlock> blocks;
  for (const auto& block : prompt) {
    const auto& type = block.at("type").get_ref<const std::string&>();
    if (type == "text") {
      blocks.emplace_back(llm::TextBlock{block.at("text").get<std::string>()});
    } else if (type == "image") {
      blocks.emplace_back(llm::ImageBlock{block.at("data").get<std::string>(),
                                          block.at("mimeType").get<std::string>()});
    } else if (type == "resource_link") {
      blocks.emplace_back(llm::TextBlock{fill_placeholders(
          kReferencedResourceText, {block.at("name").get_ref<const std::string&>(),
                                    block.at("uri").get_ref<const std::string&>()})});
    } else if (type == "audio") {
      return EngineError::invalid_argument(std::string(kAudioNotSupported));
    } else {
      return EngineError::invalid_argument(std::string(kEmbeddedResourceNotSupported));
    }
  }
  return blocks;
}

// Completed and EmptyReply both map to end_turn. The trailing return covers values outside the
// listed enumerators.
std::string_view stop_reason(core::TurnOutcome outcome) {
  switch (outcome) {
    case core::TurnOutcome::Completed:
    case core::TurnOutcome::EmptyReply:
      return "end_turn";
    case core::TurnOutcome::IterationLimit:
      return "max_turn_requests";
    case core::TurnOutcome::OutputTokenLimit:
      return "max_tokens";
    case core::TurnOutcome::ContentFiltered:
      return "refusal";
    case core::TurnOutcome::Cancelled:
      return "cancelled";
  }
  return "end_turn";
}

// What a turn copies out of its live session under the table lock.
struct TurnInputs {
  // Optional so that TurnInputs can be default-constructed before the permit exists. The permit is
  // moved in under the table lock and kept for the rest of run_prompt_turn.
  std::optional<runtime::TurnPermit> permit;
  // Shares the session entry's freshly made token, so cancelling the entry's token also cancels
  // this turn.
  CancellationToken token;
  llm::ResolvedProvider settings;
  std::filesystem::path cwd;
  std::filesystem::path work_dir;
  std::vector<std::string> skills;
  Uuid uuid;
  // The session's own provider if set, otherwise the engine default.
  std::shared_ptr<const llm::LlmProvider> provider;
  core::AgentMode mode = core::AgentMode::Code;
  std::optional<config::Effort> effort_override;
  // Shared with the session entry rather than copied, so the permission policy of this turn and of
  // later turns uses the same object.
  std::shared_ptr<core::RememberedDecisions> remembered;
};

// Releases the lease on every way out of the turn, a dropped one included.
struct LeaseGuard {
  explicit LeaseGuard(store::SessionLease taken) : lease(std::move(taken)) {}
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  // Copies are deleted, so the lease is released exactly once.
  ~LeaseGuard() { store::release_session_lease(lease); }
  store::SessionLease lease;
};

// Mirrors the toolCall shape that AcpPermissionHandler sends, but always with the plain call id
// and tool name. rawInput is sent only when the arguments parse as JSON.
json::Json tool_call_update(const core::ToolCallStarted& started,
                            const tools::ToolExecutor& executor) {
  json::Json update = json::Json::object();
  update["sessionUpdate"] = "tool_call";
  update["toolCallId"] = started.id;
  update["title"] = started.name;
  update["kind"] = tools::tool_kind_name(executor.traits(started.name).kind);
  update["status"] = "pending";
  if (auto raw_input = tool_call_raw_input(started.arguments)) {
    update["rawInput"] = std::move(*raw_input);
  }
  return update;
}

// The turn's answer, or nothing when the connection ended under it (a
// dropped turn answers nothing and skips the final save).
std::optional<Result<json::Json>> run_prompt_turn(const ServerState& state,
                                                  const jsonrpc::ConnectionHandle& connection,
                                                  const std::string& session_id,
                                                  Result<std::vector<llm::ContentBlock>> converted,
                                                  const CancellationToken& connection_token) {
  const AgentEngine& engine = *state.engine;
  // A prompt that failed to convert is answered with its error before any session state is
  // touched.
  if (!converted.has_value()) return Result<json::Json>(std::move(converted).error());
  auto uuid = Uuid::parse(session_id);
  if (!uuid) {
    return Result<json::Json>(EngineError::invalid_argument(std::string(kInvalidSessionIdFormat)));
  }

  // Keyed by the UUID, so two spellings of one id share one turn lock; the
  // errors name the id as this request spelled it.
  const std::string key = uuid->to_string();
  // Under the table's write lock, this finds the session and takes its turn lock; a second
  // concurrent turn fails through VELMORAN_TRY. It gives the entry a new cancel token so an
  // earlier cancel does not carry over, and stamps last_used so pruning treats the session as
  // recently used. It then copies out everything the turn needs, so the lock is not held while the
  // turn runs.
  auto taken =
      engine.sessions->write([&](runtime::SessionTable::Map& sessions) -> Result<TurnInputs> {
        auto found = sessions.find(key);
        if (found == sessions.end()) {
          return EngineError::other(fill_placeholders(runtime::kSessionNotFound, {session_id}));
        }
        runtime::SessionEntry& entry = found->second;
        auto permit = VELMORAN_TRY(runtime::try_start_turn(entry.turn_lock, session_id));
        entry.cancel = CancellationToken();
        entry.last_used = std::chrono::steady_clock::now();
        TurnInputs inputs;
        inputs.permit.emplace(std::move(permit));
        inputs.token = entry.cancel;
        inputs.settings = entry.settings;
        inputs.cwd = entry.cwd;
        inputs.work_dir = entry.tool_cwd;
        inputs.skills = entry.skills;
        inputs.uuid = entry.uuid;
        inputs.provider = entry.provider ? entry.provider : engine.default_provider;
        inputs.mode = entry.mode;
        inputs.effort_override = entry.effort_override;
        inputs.remembered = entry.remembered;
        return inputs;
      });
  if (!taken.has_value()) return Result<json::Json>(std::move(taken).error());
  TurnInputs inputs = std::move(taken).value();

  std::shared_ptr<const tools::Tool> delegate;
  // A delegate tool is built only in Code mode and only when the engine has a factory.
  if (inputs.mode == core::AgentMode::Code && engine.make_delegate_tool) {
    delegate = engine.make_delegate_tool(inputs.settings, inputs.provider);
  }
  auto executor = core::executor_for_mode(inputs.mode, engine.registry, std::move(delegate));
  // The handler asks the client for permission. The policy combines it with remembered decisions,
  // the always-allowed list and this turn's executor.
  auto asker = std::make_shared<AcpPermissionHandler>(session_id, connection, engine.registry);
  auto policy = std::make_shared<core::PermissionPolicy>(asker, inputs.remembered,
                                                         engine.always_allowed, executor);

  // The history lease is taken after the turn permit. If it fails, the turn returns before
  // anything is written; after that, the guard releases the lease on every return.
  auto lease = store::acquire_session_lease(engine.paths.history_dir, *uuid);
  if (!lease.has_value()) return Result<json::Json>(std::move(lease).error());
  LeaseGuard lease_guard(std::move(lease).value());

  auto prepared = runtime::prepare_turn(engine.paths, inputs.skills, inputs.settings.model,
                                        inputs.settings.name, *uuid);
  if (!prepared.has_value()) return Result<json::Json>(std::move(prepared).error());
  runtime::PreparedTurn turn = std::move(prepared).value();

  store::ConversationMeta& meta = turn.conversation.meta;
  llm::Message user_message{llm::Role::User, std::move(converted).value()};
  meta.cwd = inputs.cwd;
  meta.model = inputs.settings.model;
  meta.provider = inputs.settings.name;
  meta.mode = inputs.mode;
  meta.effort = inputs.effort_override;
  // The conversation title is derived from this first user message of the turn.
  store::derive_title(meta, user_message);
  std::vector<llm::Message>& messages = turn.conversation.messages;
  messages.push_back(user_message);

  const std::filesystem::path& history = engine.paths.history_dir;
  bool write_failed = false;
  {
    // Writes the metadata and the user message on a blocking-pool thread and joins at once, which
    // is why capturing history by reference is sound. A failure only sets write_failed: the turn
    // still runs, and the whole conversation is saved at the end.
    auto recorded = spawn_blocking([&history, meta, user_message, id = *uuid]() -> Result<void> {
                      VELMORAN_TRY(store::write_conversation_meta(history, meta));
                      return store::append_conversation_message(history, id, user_message);
                    }).join();
    if (!recorded.has_value()) write_failed = true;
  }

  // The turn also ends when the connection does: nobody is left to answer.
  auto dropped = connection_token.on_cancel([token = inputs.token] { token.cancel(); });

  tools::ToolContext ctx;
  ctx.cancel_token = inputs.token;
  ctx.permission_handler = policy;
  ctx.work_dir = inputs.work_dir;
  // Both fields take the session's tool directory; inputs.cwd goes only into the stored metadata.
  ctx.cwd = inputs.work_dir;
  // Shares the connection's capabilities object, so file calls in this turn see whatever
  // initialize last stored.
  ctx.client_fs = std::make_shared<AcpClientFs>(session_id, connection, state.capabilities);

  const ChunkUpdates chunks(connection, session_id);
  // Appended messages are written to history one at a time until the first failure; after that
  // appends stop and the final full save covers them. Text and thinking chunks go through
  // ChunkUpdates. Tool starts and finishes become session updates, and other event types are
  // ignored.
  auto forward = [&](const core::AgentEvent& event) {
    if (const auto* appended = std::get_if<core::MessageAppended>(&event)) {
      if (write_failed) return;
      if (!store::append_conversation_message(history, *uuid, appended->message).has_value()) {
        write_failed = true;
      }
    } else if (const auto* text = std::get_if<core::TextChunk>(&event)) {
      chunks.send_text(text->text);
    } else if (const auto* thinking = std::get_if<core::ThinkingChunk>(&event)) {
      chunks.send_thinking(thinking->text);
    } else if (const auto* started = std::get_if<core::ToolCallStarted>(&event)) {
      send_session_update(connection, session_id, tool_call_update(*started, *executor));
    } else if (const auto* finished = std::get_if<core::ToolCallFinished>(&event)) {
      json::Json update = json::Json::object();
      update["sessionUpdate"] = "tool_call_update";
      update["toolCallId"] = finished->id;
      update["status"] = finished->is_error ? "failed" : "completed";
      update["rawOutput"] = finished->output;
      send_session_update(connection, session_id, std::move(update));
    }
  };

  std::optional<core::SystemPrompt> system_prompt = std::move(turn.system_prompt);
  auto result =
      core::run_agent_loop(forward, *inputs.provider, executor, inputs.settings.context_window,
                           engine.max_iterations, messages, ctx, system_prompt);
  // Context usage is recorded only when the loop succeeded and reported usage.
  if (result.has_value() && result.value().usage) meta.context_usage = result.value().usage;

  // When the connection is closed, the final save is skipped and nothing is answered, but messages
  // already appended stay on disk.
  if (connection.is_closed()) return std::nullopt;
  // After a write failure the whole conversation is rewritten; otherwise only the metadata (now
  // with usage) is, because the messages were already appended. Save results do not change the
  // turn's answer.
  if (write_failed) {
    auto saved = spawn_blocking([&history, &turn]() {
                   return store::save_conversation(history, turn.conversation);
                 }).join();
    static_cast<void>(saved);
  } else {
    auto saved = spawn_blocking([&history, &meta]() {
                   return store::write_conversation_meta(history, meta);
                 }).join();
    static_cast<void>(saved);
  }
  // The loop's error is returned only after the conversation has been saved.
  if (!result.has_value()) return Result<json::Json>(std::move(result).error());
  json::Json answer = json::Json::object();
  answer["stopReason"] = stop_reason(result.value().outcome);
  return Result<json::Json>(std::move(answer));
}

}  // namespace

// Converts the prompt before spawning, and passes the result or its error into the task to be
// answered there. The responder and the conversion are held in shared_ptrs, so the task closure
// shares ownership of them; the responder is used once, moved into respond or respond_error.
void handle_prompt(const ServerState& state, const jsonrpc::ConnectionHandle& connection,
                   json::Json params, jsonrpc::Responder responder) {
  auto converted = convert_prompt_blocks(params.at("prompt"));
  std::string session_id = params.at("sessionId").get<std::string>();
  auto shared_responder = std::make_shared<jsonrpc::Responder>(std::move(responder));
  auto shared_converted =
      std::make_shared<Result<std::vector<llm::ContentBlock>>>(std::move(converted));
  bool spawned = connection.spawn([state, connection, session_id, shared_responder,
                                   shared_converted](const CancellationToken& token) {
    // The connection ended before the turn began: nobody is left to answer,
    // and nothing of the turn is recorded.
    if (token.is_cancelled()) return;
    auto answer =
        run_prompt_turn(state, connection, session_id, std::move(*shared_converted), token);
    // An empty result means the connection ended during the turn, so no response is sent.
    if (!answer) return;
    if (answer->has_value()) {
      static_cast<void>(std::move(*shared_responder).respond(std::move(*answer).value()));
    } else {
      static_cast<void>(
          std::move(*shared_responder).respond_error(engine_error_to_acp_error(answer->error())));
    }
  });
  static_cast<void>(spawned);
}

}  // namespace velmoran::acp::detail
