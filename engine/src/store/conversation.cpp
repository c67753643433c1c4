/*
 * Keeps each conversation as two files in a history directory, both named by its UUID: a
 * pretty-printed JSON envelope holding the metadata and a JSON Lines message log. Loading reads
 * the envelope, checks that its id matches the file name, then parses the log, putting up with one
 * broken last line left by a crash during an append. Saving rewrites both files through ".tmp"
 * files, once it has checked that the log on disk is a prefix of the messages in memory. Appending
 * repairs any torn tail, adds one line, and then refreshes the metadata's title and time. Listing
 * scans the directory for envelopes and returns them newest first, optionally only those with a
 * matching working directory.
 */
#include "velmoran/store/conversation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "store/file_io.h"
#include "store/json_fields.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/regular_file.h"
#include "velmoran/base/utf8.h"
#include "velmoran/llm/message_json.h"

namespace velmoran::store {

namespace {

constexpr std::string_view kUuidExpected = "a formatted UUID string";
// Its single placeholder receives the length of the rejected text, not the text itself.
constexpr std::string_view kUuidParseFailed =
    "UUID parsing failed: invalid UUID text of {} characters, expected 32 hexadecimal digits in "
    "one of the simple, hyphenated, braced or URN forms";
constexpr std::string_view kPathExpected = "path string";

// The metadata's fields in declaration order. Everything after the three
// required ones may be left off the end of the array form.
constexpr std::array<json::Field, 11> kMetaFields = {
    json::Field("id"),
    json::Field("created_at"),
    json::Field("updated_at"),
    json::with_default("model"),
    json::with_default("provider"),
    json::with_default("title"),
    json::with_default("skills"),
    json::with_default("cwd"),
    json::with_default("context_usage"),
    json::with_default("mode"),
    json::with_default("effort"),
};

// A non-string value gives a type error, and a string that Uuid::parse rejects gives an error
// naming only its length.
Result<Uuid> read_uuid(const json::Json& value) {
  if (!value.is_string()) return json::invalid_type(value, kUuidExpected);
  const std::string& text = value.get_ref<const std::string&>();
  if (auto uuid = Uuid::parse(text)) return *uuid;
  return JsonError{fill_placeholders(kUuidParseFailed, {std::to_string(text.size())})};
}

Result<std::filesystem::path> read_path(const json::Json& value) {
  if (!value.is_string()) return json::invalid_type(value, kPathExpected);
  return std::filesystem::path(value.get_ref<const std::string&>());
}

// The accepted names come from agent_mode_name, the same text that conversation_envelope_to_json
// writes. read_enum's index maps back into kModes.
Result<core::AgentMode> read_mode(const json::Json& value) {
  constexpr std::array<core::AgentMode, 2> kModes = {core::AgentMode::Code,
                                                     core::AgentMode::Architect};
  const std::array<std::string_view, 2> names = {core::agent_mode_name(kModes[0]),
                                                 core::agent_mode_name(kModes[1])};
  const std::size_t index = VELMORAN_TRY(json::read_enum(value, names));
  return kModes[index];
}

Result<config::Effort> read_effort(const json::Json& value) {
  // The index of the text in kEffortTexts is cast straight to Effort, so that array must list its
  // texts in the enum's order.
  const std::size_t index = VELMORAN_TRY(json::read_enum(value, config::kEffortTexts));
  return static_cast<config::Effort>(index);
}

// id, created_at and updated_at must be present. The other fields may be absent, and absent skills
// become an empty list.
Result<ConversationMeta> read_meta(const json::Json& value) {
  const auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "ConversationMeta", kMetaFields));
  ConversationMeta meta;
  meta.id = VELMORAN_TRY(record.required("id", &read_uuid));
  meta.created_at = VELMORAN_TRY(record.required("created_at", &read_timestamp));
  meta.updated_at = VELMORAN_TRY(record.required("updated_at", &read_timestamp));
  meta.model = VELMORAN_TRY(record.optional<std::string>("model"));
  meta.provider = VELMORAN_TRY(record.optional<std::string>("provider"));
  meta.title = VELMORAN_TRY(record.optional<std::string>("title"));
  meta.skills = VELMORAN_TRY(record.value_or<std::vector<std::string>>("skills", {}));
  meta.cwd = VELMORAN_TRY(record.optional("cwd", &read_path));
  meta.context_usage = VELMORAN_TRY(record.optional<llm::Usage>("context_usage"));
  meta.mode = VELMORAN_TRY(record.optional("mode", &read_mode));
  meta.effort = VELMORAN_TRY(record.optional("effort", &read_effort));
  return meta;
}

// The log as text. A crash in the middle of an append can cut the last line
// inside a character; that line is torn and dropped anyway, so only bytes
// before the last line feed must be UTF-8 for the log to be readable.
Result<std::string> read_log_text(const std::filesystem::path& path) {
  std::string bytes = VELMORAN_TRY(read_regular_file(path));
  if (is_valid_utf8(bytes)) return bytes;
  // If the bytes are not all valid UTF-8, only the bytes up to and including the last line feed
  // are checked. For example, a log ending in half a multibyte character after its last line feed
  // keeps everything before it. With no line feed at all, the result is empty.
  const std::size_t last_line_feed = bytes.rfind('\n');
  const std::size_t complete = last_line_feed == std::string::npos ? 0 : last_line_feed + 1;
  if (!is_valid_utf8(std::string_view(bytes).substr(0, complete))) {
    return IoError::custom(std::errc::illegal_byte_sequence, std::string(kInvalidUtf8Stream));
  }
  bytes.resize(complete);
  return bytes;
}

// The message lines of a log text: split at line feeds (a carriage return
// before one goes with it), blank lines left out.
std::vector<std::string_view> log_lines(std::string_view text) {
  // For example, "a\r\n\n b\n" yields "a" and " b". A kept line is not trimmed, and a final "x\r"
  // with no line feed keeps its carriage return.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_white_space(line).empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Reads the byte range [offset, offset + length) of an open file.
Result<std::string> read_range(int fd, off_t offset, std::size_t length) {
  // A read that hits the end of the file early returns fewer bytes. Reads interrupted by a signal
  // are retried.
  std::string bytes(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got =
        ::pread(fd, bytes.data() + filled, length - filled, offset + static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Makes the log end at a line feed before a new line goes after it. A crash
// in the middle of an earlier append leaves a torn last line; appending
// behind it would glue the new line onto it and turn both into one corrupt
// line in the middle of the log, which no load could pass. A last line that
// is a whole message lacking only its line feed gets the line feed, so every
// message a load showed stays.
Result<void> end_log_at_line_feed(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return IoError::from_errno(errno);
  const off_t size = status.st_size;
  // An empty log, or one already ending in a line feed, needs nothing.
  if (size == 0) return ok();
  const std::string last_byte = VELMORAN_TRY(read_range(fd, size - 1, 1));
  if (last_byte == "\n") return ok();

  constexpr off_t kChunk = 64 * 1024;
  off_t tail_start = 0;
  // Scans backwards in 64 KiB chunks for the last line feed. If none is found, tail_start stays 0
  // and the whole file is the tail. For example, in a 100-byte file whose last line feed is at
  // offset 59, the tail is bytes 60 to 99.
  for (off_t chunk_end = size; chunk_end > 0;) {
    const off_t chunk_start = std::max<off_t>(0, chunk_end - kChunk);
    const std::string chunk = VELMORAN_TRY(
        read_range(fd, chunk_start, static_cast<std::size_t>(chunk_end - chunk_start)));
    const std::size_t line_feed = chunk.rfind('\n');
    if (line_feed != std::string::npos) {
      tail_start = chunk_start + static_cast<off_t>(line_feed) + 1;
      break;
    }
    chunk_end = chunk_start;
  }
  const std::string tail =
      VELMORAN_TRY(read_range(fd, tail_start, static_cast<std::size_t>(size - tail_start)));
  // A tail that is a whole message gets its line feed. Anything else, including a blank tail, is
  // cut off by truncating the file to tail_start.
  if (is_valid_utf8(tail) && !trim_white_space(tail).empty() &&
      llm::message_from_json(tail).has_value()) {
    return write_all(fd, "\n");
  }
  if (::ftruncate(fd, tail_start) != 0) return IoError::from_errno(errno);
  return ok();
}

// Appends to the file name instead of replacing the extension, so "x.jsonl" becomes "x.jsonl.tmp".
std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  path += suffix;
  return path;
}

}  // namespace

std::filesystem::path metadata_path(const std::filesystem::path& history_dir, const Uuid& id) {
  return history_dir / (id.to_string() + ".json");
}

std::filesystem::path message_log_path(const std::filesystem::path& history_dir, const Uuid& id) {
  return history_dir / (id.to_string() + ".jsonl");
}

Result<Conversation> load_conversation(const std::filesystem::path& history_dir, const Uuid& id) {
  const std::filesystem::path path = metadata_path(history_dir, id);
  struct stat status {};
  // Any failure to stat the metadata, not only a missing file, is reported as not found, naming
  // both the id and the path.
  if (::stat(path.c_str(), &status) != 0) {
    return EngineError::other(
        fill_placeholders(kConversationNotFound, {id.to_string(), path.native()}));
  }
  const std::string text = VELMORAN_TRY(read_utf8_file(path));
  ConversationEnvelope envelope = VELMORAN_TRY(parse_conversation_envelope(text));
  // A metadata file copied under another session's name must not make that
  // session's turns write into the session it names.
  if (envelope.meta.id != id) {
    return EngineError::other(
        fill_placeholders(kConversationIdMismatch, {path.native(), envelope.meta.id.to_string()}));
  }
  // A missing log gives a conversation with no messages.
  std::vector<llm::Message> messages = VELMORAN_TRY(read_messages_jsonl(history_dir, id));
  return Conversation{std::move(envelope.meta), std::move(messages)};
}

Result<std::vector<llm::Message>> read_messages_jsonl(const std::filesystem::path& history_dir,
                                                      const Uuid& id) {
  const std::filesystem::path path = message_log_path(history_dir, id);
  struct stat status {};
  // No log file means no messages yet.
  if (::stat(path.c_str(), &status) != 0) return std::vector<llm::Message>();
  const std::string text = VELMORAN_TRY(read_log_text(path));
  const std::vector<std::string_view> lines = log_lines(text);
  std::vector<llm::Message> messages;
  messages.reserve(lines.size());
  for (std::size_t index = 0; index < lines.size(); ++index) {
    Result<llm::Message> message = llm::message_from_json(lines[index]);
    // For example, with three lines and the third unparsable, two messages are returned; with the
    // second unparsable, the load fails.
    if (!message) {
      // Only an append cut off by a crash leaves a broken line, and only at
      // the end; anywhere else the log has been damaged.
      if (index + 1 == lines.size()) break;
      return std::move(message).error();
    }
    messages.push_back(std::move(message).value());
  }
  return messages;
}

Result<ConversationEnvelope> parse_conversation_envelope(std::string_view text) {
  const json::Json value = VELMORAN_TRY(json::parse_keeping_duplicates(text));
  // The envelope may hold only "meta".
  const auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "ConversationEnvelope", {"meta"}));
  ConversationMeta meta = VELMORAN_TRY(record.required("meta", &read_meta));
  return ConversationEnvelope{std::move(meta)};
}

Result<ConversationMeta> conversation_meta_from_value(const json::Json& value) {
  return read_meta(value);
}

// Unset optional fields are left out, while skills is always written, even when empty. A cwd that
// is not UTF-8 fails the write, since a JSON string must be text.
Result<std::string> conversation_envelope_to_json(const ConversationMeta& meta) {
  json::Json object = json::Json::object();
  object["id"] = meta.id.to_string();
  object["created_at"] = write_timestamp(meta.created_at);
  object["updated_at"] = write_timestamp(meta.updated_at);
  if (meta.model) object["model"] = *meta.model;
  if (meta.provider) object["provider"] = *meta.provider;
  if (meta.title) object["title"] = *meta.title;
  json::Json skills = json::Json::array();
  for (const std::string& skill : meta.skills)
    skills.push_back(skill);
  object["skills"] = std::move(skills);
  if (meta.cwd) {
    if (!is_valid_utf8(meta.cwd->native())) return JsonError{std::string(kPathNotUtf8)};
    object["cwd"] = meta.cwd->native();
  }
  if (meta.context_usage) object["context_usage"] = llm::usage_to_value(*meta.context_usage);
  if (meta.mode) object["mode"] = core::agent_mode_name(*meta.mode);
  if (meta.effort) object["effort"] = config::to_text(*meta.effort);
  json::Json envelope = json::Json::object();
  envelope["meta"] = std::move(object);
  return json::to_pretty(envelope);
}

Result<void> write_conversation_meta(const std::filesystem::path& history_dir,
                                     const ConversationMeta& meta) {
  // updated_at is stamped on a copy, so the caller's metadata is not changed.
  ConversationMeta stamped = meta;
  stamped.updated_at = now_utc();
  const std::string text = VELMORAN_TRY(conversation_envelope_to_json(stamped));
  const std::filesystem::path path = metadata_path(history_dir, meta.id);
  return replace_through(path, with_suffix(path, ".tmp"), text);
}

Result<void> save_conversation(const std::filesystem::path& history_dir,
                               const Conversation& conversation) {
  const ConversationMeta& meta = conversation.meta;
  const std::vector<llm::Message>& messages = conversation.messages;
  const std::vector<llm::Message> stored = VELMORAN_TRY(read_messages_jsonl(history_dir, meta.id));
  // The stored log must be a prefix of the messages in memory. Stored 3 against 5 with the first 3
  // equal passes; stored 5 against 4 fails. So a save from an older copy cannot drop messages
  // appended since.
  if (stored.size() > messages.size() ||
      !std::equal(stored.begin(), stored.end(), messages.begin())) {
    return EngineError::conversation_modified(meta.id.to_string());
  }

  ConversationMeta titled = meta;
  const auto first_user = std::find_if(messages.begin(), messages.end(), [](const auto& message) {
    return message.role == llm::Role::User;
  });
  // Only the first user message can give a title, and only when none is set.
  if (first_user != messages.end()) derive_title(titled, *first_user);

  std::string log;
  for (const llm::Message& message : messages) {
    log += llm::message_to_json(message);
    log += '\n';
  }
  const std::filesystem::path path = message_log_path(history_dir, meta.id);
  // The log is written before the metadata, so a failed log write leaves the metadata untouched.
  VELMORAN_TRY(replace_through(path, with_suffix(path, ".tmp"), log));
  return write_conversation_meta(history_dir, titled);
}

Result<void> append_conversation_message(const std::filesystem::path& history_dir, const Uuid& id,
                                         const llm::Message& message) {
  std::string line = llm::message_to_json(message);
  line += '\n';
  {
    const std::filesystem::path path = message_log_path(history_dir, id);
    // O_APPEND puts every write at the end of the file, and the mode is narrowed by the umask. The
    // block closes the descriptor before the metadata is touched.
    const UniqueFd log(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (log.get() < 0) return IoError::from_errno(errno);
    // Must come before the write, so that the new line never lands on a torn one.
    VELMORAN_TRY(end_log_at_line_feed(log.get()));
    VELMORAN_TRY(write_all(log.get(), line));
  }

  Result<std::string> text = read_utf8_file(metadata_path(history_dir, id));
  // With no readable metadata, the append still counts as done, because the message is already in
  // the log.
  if (!text) return ok();
  Result<ConversationEnvelope> envelope = parse_conversation_envelope(*text);
  // Rewriting metadata that names another session would move this session's
  // title and time into that session's file.
  if (!envelope || envelope->meta.id != id) return ok();
  // Sets a title only when none is set yet; write_conversation_meta refreshes updated_at either
  // way.
  derive_title(envelope->meta, message);
  return write_conversation_meta(history_dir, envelope->meta);
}

void derive_title(ConversationMeta& meta, const llm::Message& message) {
  // Only user messages give a title. All text blocks are joined without a separator and other
  // blocks are ignored; truncating by scalar values never splits a character.
  if (meta.title || message.role != llm::Role::User) return;
  std::string text;
  for (const llm::ContentBlock& block : message.content) {
    if (const auto* text_block = std::get_if<llm::TextBlock>(&block)) text += text_block->text;
  }
  if (text.empty()) return;
  meta.title = std::string(truncate_to_scalar_values(text, kTitleLength));
}

Result<std::vector<ConversationMeta>> list_stored_conversations(
    const std::filesystem::path& history_dir,
    const std::optional<std::filesystem::path>& cwd_filter) {
  std::vector<ConversationMeta> metas;
  std::error_code error;
  std::filesystem::directory_iterator entry(history_dir, error);
  if (error) return IoError::from_error_code(error);
  for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (error) return IoError::from_error_code(error);
    const std::string file_name = entry->path().filename().native();
    const std::optional<std::string_view> extension = file_extension(file_name);
    // Only ".json" files are read, so logs and ".tmp" files are skipped.
    if (!extension || *extension != "json") continue;
    // A ".json" file that cannot be read fails the whole listing, while one that does not parse is
    // skipped.
    const std::string text = VELMORAN_TRY(read_utf8_file(entry->path()));
    Result<ConversationEnvelope> envelope = parse_conversation_envelope(text);
    if (!envelope) continue;
    // A copy under another name would list one session twice, and the copy
    // could not be loaded under the id it shows.
    const std::string_view stem = std::string_view(file_name).substr(0, file_name.size() - 5);
    if (stem != envelope->meta.id.to_string()) continue;
    metas.push_back(std::move(envelope->meta));
  }
  // Catches an error from the last increment, which ends the loop without entering the body.
  if (error) return IoError::from_error_code(error);

  // Newest first; the stable sort keeps directory order among equal times.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  if (!cwd_filter) return metas;
  // Conversations without a cwd are dropped. A stored path is canonicalised when it still exists
  // and is otherwise compared as stored, while the filter is used as given.
  std::erase_if(metas, [&](const ConversationMeta& meta) {
    if (!meta.cwd) return true;
    std::error_code canonical_error;
    std::filesystem::path stored = std::filesystem::canonical(*meta.cwd, canonical_error);
    if (canonical_error) stored = *meta.cwd;
    return !same_path(stored, *cwd_filter);
  });
  return metas;
}

}  // namespace velmoran::store
