// Conversation files: how a session lives on disk.
//
// Each session of an agent is two files in the agent's history folder, named
// by the session id in its lowercase hyphenated form:
// - "<id>.json", the metadata: the envelope {"meta": {...}} as indented JSON
//   (two spaces a level, one member a line, ": " after keys, "[]" for an
//   empty array, no final line break), keys in `ConversationMeta` order,
//   absent optional fields left out, timestamps RFC 3339 in UTC ending in "Z";
// - "<id>.jsonl", the message log: one message a line in the conversation
//   model's compact JSON form (message_json.h), each followed by a line feed.
// ("<id>.lock" is the session's lease, lease.h.)
//
// Two write paths stand side by side. While a turn runs each new message is
// appended as one line (`append_conversation_message`); at fixed points the
// whole session is saved (`save_conversation`), which rewrites the log from
// memory but refuses when the log on disk is no longer a prefix of the
// session in memory: that is how a change by another process is noticed.
// Every metadata write stamps `updated_at` with the time of writing.
//
// Crash safety: files replaced whole (metadata, a saved log) are written to a
// temporary sibling that is renamed over them, so a reader sees the old or
// the new file. An append cut off by a crash leaves a torn last line; loading
// drops it, and the next append cuts it off before writing, so it never
// becomes a corrupt line in the middle. A metadata file whose id is not the
// requested session's (a copied file) is not loaded, listed or rewritten.
//
//   auto conversation = VELMORAN_TRY(store::load_conversation(history, id));
//   VELMORAN_TRY(store::append_conversation_message(history, id, reply));
//
// Threading: synchronous blocking file operations without in-process locks;
// callers run them on the blocking pool. Across processes the session lease
// keeps two writers of one session apart.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/base/time.h"
#include "velmoran/base/uuid.h"
#include "velmoran/config/config.h"
#include "velmoran/core/agent_mode.h"
#include "velmoran/llm/message.h"

namespace velmoran::store {

// "Conversation {id} not found at {metadata path}" (EngineError::Other).
inline constexpr std::string_view kConversationNotFound = "Conversation {} not found at {}";
// "Conversation file {metadata path} holds session {id found}" (EngineError::Other):
// the metadata file names another session than the one asked for.
inline constexpr std::string_view kConversationIdMismatch = "Conversation file {} holds session {}";
// A `cwd` that cannot be written (EngineError::Json).
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
// How many characters (Unicode scalar values) of the first user text make
// the title.
inline constexpr std::size_t kTitleLength = 80;

// A session's metadata; fields in the order of the keys in the file.
struct ConversationMeta {
  Uuid id;
  Timestamp created_at;
  // The time of the last metadata write; every writer replaces it.
  Timestamp updated_at;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> title;
  std::vector<std::string> skills;
  // The session's working folder; a path that is not UTF-8 cannot be written.
  std::optional<std::filesystem::path> cwd;
  std::optional<llm::Usage> context_usage;
  std::optional<core::AgentMode> mode;
  std::optional<config::Effort> effort;

  friend bool operator==(const ConversationMeta&, const ConversationMeta&) = default;
};

// The whole content of a metadata file.
struct ConversationEnvelope {
  ConversationMeta meta;
};

// A stored session as loaded.
struct Conversation {
  ConversationMeta meta;
  std::vector<llm::Message> messages;
};

// "<history>/<id>.json" and "<history>/<id>.jsonl".
std::filesystem::path metadata_path(const std::filesystem::path& history_dir, const Uuid& id);
std::filesystem::path message_log_path(const std::filesystem::path& history_dir, const Uuid& id);

// Reads the session's metadata and message log. Errors: Other
// kConversationNotFound when the metadata file's status cannot be read; Io
// when a file cannot be read or is not UTF-8; Json when the metadata does not
// parse; Other kConversationIdMismatch when the metadata names another
// session; the log's errors as `read_messages_jsonl`. Blocking.
Result<Conversation> load_conversation(const std::filesystem::path& history_dir, const Uuid& id);

// Reads the message log alone; a log whose status cannot be read is an empty
// list. Lines split at line feeds (a carriage return before one goes with
// it); blank lines (Unicode white space only) are skipped. A last line that
// does not parse, or whose bytes were cut inside a character, is a torn
// append and is dropped; any other line that does not parse fails the read
// with Json. Io when the file cannot be read or is not UTF-8 before its last
// line. Blocking.
Result<std::vector<llm::Message>> read_messages_jsonl(const std::filesystem::path& history_dir,
                                                      const Uuid& id);

// Reads a metadata file's text: one JSON value (white space around it) that
// is an object with the required key "meta" (other keys skipped) or an array
// holding just the metadata. The metadata: an object with the keys of
// `ConversationMeta` ("id", "created_at" and "updated_at" required; others
// skipped; none twice) or an array of the values in field order. Absent or
// null optional fields are absent; absent "skills" is empty, a null one an
// error. Errors (Json) name what was expected: "a formatted UUID string" or
// "UUID parsing failed: …" for the id, "an RFC 3339 formatted date and time
// string" for the times, "path string" for cwd, "struct Usage" for
// context_usage, the allowed words for mode and effort.
Result<ConversationEnvelope> parse_conversation_envelope(std::string_view text);

// Reads the metadata alone, by the rules above, from a value that
// `json::parse_keeping_duplicates` gave (a remote server sends this form).
// Same errors (Json).
Result<ConversationMeta> conversation_meta_from_value(const json::Json& value);

// The metadata file's text for `meta` as it stands (its `updated_at` is
// written unchanged). Fails with Json kPathNotUtf8 for a cwd that is not
// UTF-8.
Result<std::string> conversation_envelope_to_json(const ConversationMeta& meta);

// Writes the metadata file from a copy of `meta` stamped with the current
// time; `meta` itself is not changed. The text goes to "<id>.json.tmp", which
// is renamed over the file (no flush to the device; a temporary left by a
// failed rename is not removed). Errors: Json kPathNotUtf8; Io. Blocking.
Result<void> write_conversation_meta(const std::filesystem::path& history_dir,
                                     const ConversationMeta& meta);

// Writes the whole session: checks that the stored log is a prefix of
// `conversation.messages` (else ConversationModified with the id; nothing is
// written), titles a copy of the metadata from the first user message,
// rewrites the log through "<id>.jsonl.tmp" and a rename, then writes the
// metadata. Errors: those of `read_messages_jsonl`, ConversationModified, Io,
// those of `write_conversation_meta`. Blocking.
Result<void> save_conversation(const std::filesystem::path& history_dir,
                               const Conversation& conversation);

// Appends `message` as one line to the session's log (created when missing,
// permission bits 0666 before the umask), after cutting a torn last line left
// by a crash back to the last line feed (a last line that is complete but for
// its line feed gets the line feed instead). Then, when the metadata file
// reads, parses and names this session, titles it from the message and
// rewrites it; otherwise the metadata is left alone and the append still
// succeeds. Errors: Io for the log; those of `write_conversation_meta` (the
// line then stays appended). Blocking.
Result<void> append_conversation_message(const std::filesystem::path& history_dir, const Uuid& id,
                                         const llm::Message& message);

// Sets `meta.title` from a user message when it has none: the message's text
// blocks joined without separator, cut to its first 80 characters (Unicode
// scalar values), not trimmed. An empty text sets nothing. Never fails.
void derive_title(ConversationMeta& meta, const llm::Message& message);

// The metadata of every session in `history_dir`, newest `updated_at` first
// (a stable sort: equal times keep the folder's listing order). Considers the
// entries whose name has the extension "json" (so not ".jsonl", ".lock" nor a
// file named ".json"); a file that does not parse, or whose name is not the
// id it holds, is skipped. With `cwd_filter` keeps only the sessions whose
// stored cwd (made canonical when it can be, else as stored) is the same path
// component by component; sessions without cwd are dropped. The filter is
// compared as given: making it canonical is the caller's choice. Errors: Io
// when the folder (a missing one included) or one of its ".json" files cannot
// be read; no partial list. Blocking.
Result<std::vector<ConversationMeta>> list_stored_conversations(
    const std::filesystem::path& history_dir,
    const std::optional<std::filesystem::path>& cwd_filter);

}  // namespace velmoran::store
