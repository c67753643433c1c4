/*
 * Tests the conversation store on real files in a TempDir. Each session keeps a metadata JSON file
 * named after its id and a message log that holds one JSON line per message. The tests cover
 * writing and parsing the metadata envelope, loading a session and refusing a file that names
 * another session, and reading the log while dropping only a torn last line. They also cover
 * saving only when the stored log is a prefix of memory, deriving titles, and appending after
 * cutting a torn tail. Listing is checked for order by updated time and for the working-folder
 * filter. bare_meta and log_of build the inputs and the expected log text.
 */
#include "velmoran/store/conversation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/store_test_support.h"
#include "velmoran/llm/message_json.h"

namespace velmoran::store {
namespace {

using llm::Message;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// kSession and kSessionText are the same id, in parsed and in text form. The text form builds
// expected file names and JSON bodies.
const Uuid kSession = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const std::string kSessionText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const Uuid kOtherSession = *Uuid::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");

// Dereferences the parse result without a check, so it is only given valid literals.
Timestamp at(std::string_view text) {
  return *parse_rfc3339(text);
}

// Sets only the three required fields. Every optional field stays empty and skills stays an empty
// list.
ConversationMeta bare_meta(const Uuid& id = kSession) {
  ConversationMeta meta;
  meta.id = id;
  meta.created_at = at("2025-03-01T09:15:00Z");
  meta.updated_at = meta.created_at;
  return meta;
}

Message assistant_text(std::string text) {
  return Message::assistant({llm::TextBlock{std::move(text)}});
}

// Builds the expected log: each message's JSON followed by a line feed. No messages give an empty
// string.
std::string log_of(const std::vector<Message>& messages) {
  std::string log;
  for (const Message& message : messages)
    log += llm::message_to_json(message) + "\n";
  return log;
}

// Compares both the error kind and the full to_string text, including its kind prefix.
void expect_error(const EngineError& error, EngineError::Kind kind, std::string_view text) {
  EXPECT_EQ(error.kind(), kind) << error.to_string();
  EXPECT_EQ(error.to_string(), text);
}

// --- Metadata file ----------------------------------------------------------

TEST(ConversationMetaTest, AbsentFieldsLeaveOnlyTheFourRequiredKeys) {
  // Absent optional fields are left out, but skills is always written, even when empty. The output
  // uses a two-space indent and has no final line feed.
  EXPECT_EQ(*conversation_envelope_to_json(bare_meta()),
            "{\n"
            "  \"meta\": {\n"
            "    \"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "    \"created_at\": \"2025-03-01T09:15:00Z\",\n"
            "    \"updated_at\": \"2025-03-01T09:15:00Z\",\n"
            "    \"skills\": []\n"
            "  }\n"
            "}");
}

TEST(ConversationMetaTest, EveryFieldIsWrittenInDeclarationOrder) {
  ConversationMeta meta = bare_meta();
  // This fraction is written as six digits, 001500, while the nine-digit fraction below keeps all
  // nine.
  meta.created_at = at("2025-03-01T09:15:00.0015Z");
  meta.updated_at = at("2025-03-01T09:15:00.123456789Z");
  meta.model = "gpt-x";
  meta.provider = "openai";
  // The quote and the line feed in the title are escaped, while é is written as raw UTF-8.
  meta.title = "Caf\u00e9 \"plans\"\nnext";
  meta.skills = {"rust", "review"};
  meta.cwd = "/home/u/caf\u00e9";
  // Usage is written as input, output, cache_creation and cache_read tokens, in that order.
  meta.context_usage = llm::Usage{10, 2, 0, 7};
  meta.mode = core::AgentMode::Architect;
  meta.effort = config::Effort::High;
  const std::string text = *conversation_envelope_to_json(meta);
  EXPECT_EQ(text,
            "{\n"
            "  \"meta\": {\n"
            "    \"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "    \"created_at\": \"2025-03-01T09:15:00.001500Z\",\n"
            "    \"updated_at\": \"2025-03-01T09:15:00.123456789Z\",\n"
            "    \"model\": \"gpt-x\",\n"
            "    \"provider\": \"openai\",\n"
            "    \"title\": \"Caf\u00e9 \\\"plans\\\"\\nnext\",\n"
            "    \"skills\": [\n"
            "      \"rust\",\n"
            "      \"review\"\n"
            "    ],\n"
            "    \"cwd\": \"/home/u/caf\u00e9\",\n"
            "    \"context_usage\": {\n"
            "      \"input_tokens\": 10,\n"
            "      \"output_tokens\": 2,\n"
            "      \"cache_creation_tokens\": 0,\n"
            "      \"cache_read_tokens\": 7\n"
            "    },\n"
            "    \"mode\": \"architect\",\n"
            "    \"effort\": \"high\"\n"
            "  }\n"
            "}");
  // Parsing the written text must give back a record equal to the one written.
  Result<ConversationEnvelope> read_back = parse_conversation_envelope(text);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().to_string();
  EXPECT_EQ(read_back->meta, meta);
}

TEST(ConversationMetaTest, ACwdThatIsNotUtf8CannotBeWritten) {
  TempDir history;
  ConversationMeta meta = bare_meta();
  // The byte 0xff is not valid UTF-8. The write fails with a Json error and leaves no metadata
  // file behind.
  meta.cwd = std::filesystem::path("/tmp/\xff");
  Result<void> written = write_conversation_meta(history.path(), meta);
  ASSERT_FALSE(written.has_value());
  expect_error(written.error(), EngineError::Kind::Json,
               "JSON error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(metadata_path(history.path(), kSession)));
}

TEST(ConversationMetaTest, WritingStampsACopyWithTheCurrentTime) {
  TempDir history;
  const ConversationMeta meta = bare_meta();
  const Timestamp before = now_utc();
  ASSERT_TRUE(write_conversation_meta(history.path(), meta).has_value());
  const Timestamp after = now_utc();
  // The caller's record is left unchanged. The stored copy gets the current time as updated_at
  // while created_at is kept.
  EXPECT_EQ(meta.updated_at, at("2025-03-01T09:15:00Z"));

  const std::string text = read_file(history / (kSessionText + ".json"));
  const ConversationMeta stored = parse_conversation_envelope(text)->meta;
  EXPECT_GE(stored.updated_at, before);
  EXPECT_LE(stored.updated_at, after);
  EXPECT_EQ(stored.created_at, meta.created_at);
  // The file ends with the closing brace and no line feed. No temporary file remains after the
  // write.
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(std::filesystem::exists(history / (kSessionText + ".json.tmp")));
}

TEST(ConversationMetaTest, ReadsTheAcceptedFormsAndNamesWhatIsWrong) {
  // head is left open after the times, so each case can add fields and then close both objects.
  const std::string id = "\"id\":\"" + kSessionText + "\"";
  const std::string times =
      R"("created_at":"2025-03-01T09:15:00Z","updated_at":"2025-03-01T10:15:00+01:00")";
  const std::string head = "{\"meta\":{" + id + "," + times;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // A case with an empty error must parse to kSession with every optional field absent. Unknown
  // keys are skipped and null means absent. Both the envelope and the metadata may be given
  // positionally as arrays, in the written field order, and trailing optional entries may be left
  // out. Duplicate keys, wrong types and unknown variants are errors, each with the message
  // listed.
  const Case cases[] = {
      {"minimal", head + "}}", ""},
      {"other keys skipped", R"({"x":1,"meta":{"extra":[1,2],)" + id + "," + times + "},\"y\":{}}",
       ""},
      {"white space around", "\n  " + head + "}}  \n", ""},
      {"nulls are absent",
       head +
           R"(,"model":null,"title":null,"cwd":null,"context_usage":null,"mode":null,"effort":null}})",
       ""},
      {"envelope as an array", "[{" + id + "," + times + "}]", ""},
      {"metadata as an array",
       R"({"meta":[")" + kSessionText +
           R"(","2025-03-01T09:15:00Z","2025-03-01T09:15:00Z",null,null,null,[],null,null,null,null]})",
       ""},
      {"metadata array without its trailing options",
       R"({"meta":[")" + kSessionText + R"(","2025-03-01T09:15:00Z","2025-03-01T09:15:00Z"]})", ""},
      {"anything after the value", head + "}} {}", "trailing characters at line 1 column 133"},
      {"no meta", "{}", "missing field `meta`"},
      {"meta twice", head + "},\"meta\":{}}", "duplicate field `meta`"},
      {"no id", R"({"meta":{)" + times + "}}", "missing field `id`"},
      {"key twice", head + R"(,"model":"a","model":"b"}})", "duplicate field `model`"},
      {"id not a string", R"({"meta":{"id":5,)" + times + "}}",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"id not a UUID", R"({"meta":{"id":"abc",)" + times + "}}",
       "UUID parsing failed: invalid UUID text of 3 characters, expected 32 hexadecimal digits in "
       "one of the simple, hyphenated, braced or URN forms"},
      {"time not a string", "{\"meta\":{" + id + R"(,"created_at":1,"updated_at":1}})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {"time not a time",
       "{\"meta\":{" + id + R"(,"created_at":"yesterday","updated_at":"2025-03-01T09:15:00Z"}})",
       "input contains invalid characters"},
      {"skills null", head + R"(,"skills":null}})", "invalid type: null, expected a sequence"},
      {"skills not an array", head + R"(,"skills":"rust"}})",
       "invalid type: string \"rust\", expected a sequence"},
      {"cwd not a string", head + R"(,"cwd":5}})",
       "invalid type: integer `5`, expected path string"},
      {"usage not an object", head + R"(,"context_usage":"x"}})",
       "invalid type: string \"x\", expected struct Usage"},
      {"usage negative", head + R"(,"context_usage":{"input_tokens":-1,"output_tokens":2}}})",
       "invalid value: integer `-1`, expected u64"},
      {"usage without output tokens", head + R"(,"context_usage":{"input_tokens":1}}})",
       "missing field `output_tokens`"},
      {"unknown mode", head + R"(,"mode":"plan"}})",
       "unknown variant `plan`, expected `code` or `architect`"},
      {"unknown effort", head + R"(,"effort":"max"}})",
       "unknown variant `max`, expected one of `default`, `low`, `medium`, `high`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ConversationEnvelope> envelope = parse_conversation_envelope(c.text);
    // The reading cases also confirm that nothing optional was filled in by default.
    if (c.error.empty()) {
      ASSERT_TRUE(envelope.has_value()) << envelope.error().to_string();
      EXPECT_EQ(envelope->meta.id, kSession);
      EXPECT_TRUE(envelope->meta.skills.empty());
      EXPECT_FALSE(envelope->meta.model || envelope->meta.title || envelope->meta.cwd ||
                   envelope->meta.context_usage || envelope->meta.mode || envelope->meta.effort);
    } else {
      ASSERT_FALSE(envelope.has_value());
      // Every parse error is of the Json kind, and its text starts with "JSON error: ".
      expect_error(envelope.error(), EngineError::Kind::Json, "JSON error: " + c.error);
    }
  }
}

TEST(ConversationMetaTest, ReadsTimesWithAnyOffsetAndTheCacheCountsAsZero) {
  const std::string text =
      "{\"meta\":{\"id\":\"" + kSessionText +
      R"(","created_at":"2025-03-01T10:15:00+01:00","updated_at":"2025-03-01T09:15:00.5Z",)"
      R"("context_usage":{"input_tokens":10,"output_tokens":2},"mode":"code","effort":"low",)"
      R"("skills":["a"]}})";
  // 10:15 at +01:00 is the same instant as 09:15Z. Cache counts missing from context_usage read as
  // 0.
  const ConversationMeta meta = parse_conversation_envelope(text)->meta;
  EXPECT_EQ(meta.created_at, at("2025-03-01T09:15:00Z"));
  EXPECT_EQ(meta.updated_at, at("2025-03-01T09:15:00.500Z"));
  EXPECT_EQ(meta.context_usage, (llm::Usage{10, 2, 0, 0}));
  EXPECT_EQ(meta.mode, core::AgentMode::Code);
  EXPECT_EQ(meta.effort, config::Effort::Low);
  EXPECT_EQ(meta.skills, std::vector<std::string>{"a"});
}

// --- Loading ----------------------------------------------------------------

TEST(LoadConversationTest, AMissingMetadataFileIsNotFound) {
  TempDir history;
  // A missing metadata file is an Other error naming the session and the path that was looked for.
  Result<Conversation> loaded = load_conversation(history.path(), kSession);
  ASSERT_FALSE(loaded.has_value());
  expect_error(loaded.error(), EngineError::Kind::Other,
               "Conversation " + kSessionText + " not found at " +
                   (history / (kSessionText + ".json")).string());
}

TEST(LoadConversationTest, MetadataWithoutALogHasNoMessages) {
  TempDir history;
  ASSERT_TRUE(write_conversation_meta(history.path(), bare_meta()).has_value());
  Result<Conversation> loaded = load_conversation(history.path(), kSession);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->meta.id, kSession);
  EXPECT_TRUE(loaded->messages.empty());
}

// A metadata file copied under another session's name must not be taken for
// that session: its turns would write into the session the file names.
TEST(LoadConversationTest, AMetadataFileNamingAnotherSessionIsRefused) {
  TempDir history;
  ASSERT_TRUE(write_conversation_meta(history.path(), bare_meta(kOtherSession)).has_value());
  // The copy sits under kSession's file name but its content names kOtherSession. The load must
  // refuse it rather than return the other session.
  std::filesystem::copy_file(metadata_path(history.path(), kOtherSession),
                             metadata_path(history.path(), kSession));
  Result<Conversation> loaded = load_conversation(history.path(), kSession);
  ASSERT_FALSE(loaded.has_value());
  expect_error(loaded.error(), EngineError::Kind::Other,
               "Conversation file " + metadata_path(history.path(), kSession).string() +
                   " holds session " + kOtherSession.to_string());
}

TEST(LoadConversationTest, UnreadableOrBrokenMetadataFails) {
  struct Case {
    const char* name;
    std::string text;
    EngineError::Kind kind;
    std::string error;
  };
  // A file that is not UTF-8 fails as Io before any parsing, while truncated JSON fails as Json.
  const Case cases[] = {
      {"not UTF-8", "{\"meta\xff\":1}", EngineError::Kind::Io,
       "IO error: stream did not contain valid UTF-8"},
      {"not JSON", "{", EngineError::Kind::Json,
       "JSON error: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    write_file(metadata_path(history.path(), kSession), c.text);
    Result<Conversation> loaded = load_conversation(history.path(), kSession);
    ASSERT_FALSE(loaded.has_value());
    expect_error(loaded.error(), c.kind, c.error);
  }
}

TEST(ReadMessagesTest, ReadsTheLogLineByLine) {
  const Message first = Message::user_text("first");
  // The text mixes characters of two, three and four bytes, so a cut can land inside a character.
  const Message second = assistant_text("second \u00e9\u20ac\U0001F600");
  const std::string a = llm::message_to_json(first);
  const std::string b = llm::message_to_json(second);
  struct Case {
    const char* name;
    std::string log;
    std::vector<Message> expected;
  };
  // Blank or whitespace-only lines are skipped, including ones holding U+3000, and CRLF endings
  // are accepted. A last line that does not parse is dropped, even when the cut falls inside the
  // four-byte character (two of its bytes kept) and even when only blank lines follow it.
  const Case cases[] = {
      {"no log", "", {}},
      {"plain", a + "\n" + b + "\n", {first, second}},
      {"blank lines anywhere", "\n  \n" + a + "\n\t\n\n" + b + "\n \u3000\n", {first, second}},
      {"carriage returns", a + "\r\n" + b + "\r\n", {first, second}},
      {"no final line feed", a + "\n" + b, {first, second}},
      {"torn last line", a + "\n" + b + "\n" + b.substr(0, 20), {first, second}},
      {"torn inside a character", a + "\n" + b.substr(0, b.find("\U0001F600") + 2), {first}},
      {"torn last line before blank lines", a + "\n" + b.substr(0, 20) + "\n\n  \n", {first}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    // The empty case writes no file, so a missing log reads as no messages.
    if (c.log.size() > 0) write_file(message_log_path(history.path(), kSession), c.log);
    Result<std::vector<Message>> messages = read_messages_jsonl(history.path(), kSession);
    ASSERT_TRUE(messages.has_value()) << messages.error().to_string();
    EXPECT_EQ(*messages, c.expected);
  }
}

TEST(ReadMessagesTest, ABrokenLineBeforeTheLastFailsTheRead) {
  const std::string a = llm::message_to_json(Message::user_text("first"));
  struct Case {
    const char* name;
    std::string log;
    EngineError::Kind kind;
    std::string error;
  };
  // A broken line with a valid line after it is not treated as a torn tail and fails the whole
  // read. The error position counts from the start of that line alone.
  const Case cases[] = {
      {"missing field", a + "\n{\"role\":\"user\"}\n" + a + "\n", EngineError::Kind::Json,
       "JSON error: missing field `content`"},
      {"torn line in the middle", a + "\n" + a.substr(0, 12) + "\n" + a + "\n",
       EngineError::Kind::Json, "JSON error: EOF while parsing a string at line 1 column 12"},
      {"not UTF-8 in the middle", a + "\n\xff\n" + a + "\n", EngineError::Kind::Io,
       "IO error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    write_file(message_log_path(history.path(), kSession), c.log);
    Result<std::vector<Message>> messages = read_messages_jsonl(history.path(), kSession);
    ASSERT_FALSE(messages.has_value());
    expect_error(messages.error(), c.kind, c.error);
  }
}

// --- Saving -------------------------------------------------------------------

TEST(SaveConversationTest, WritesBothFilesAndSavesAgain) {
  TempDir history;
  // Saving derives the title "hello" from the first user message and writes it to disk. The
  // in-memory record keeps no title.
  Conversation conversation{bare_meta(), {Message::user_text("hello"), assistant_text("hi there")}};
  ASSERT_TRUE(save_conversation(history.path(), conversation).has_value());
  EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), log_of(conversation.messages));
  Result<Conversation> loaded = load_conversation(history.path(), kSession);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->messages, conversation.messages);
  EXPECT_EQ(loaded->meta.title, "hello");
  EXPECT_FALSE(conversation.meta.title.has_value());

  // The same messages again, and then more: the stored log is a prefix.
  ASSERT_TRUE(save_conversation(history.path(), conversation).has_value());
  conversation.messages.push_back(Message::user_text("more"));
  ASSERT_TRUE(save_conversation(history.path(), conversation).has_value());
  EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), log_of(conversation.messages));
  // No temporary log file remains after the saves.
  EXPECT_FALSE(std::filesystem::exists(history / (kSessionText + ".jsonl.tmp")));
}

TEST(SaveConversationTest, RefusesWhenTheStoredLogIsNoPrefix) {
  const std::vector<Message> memory = {Message::user_text("a"), assistant_text("b")};
  struct Case {
    const char* name;
    std::vector<Message> stored;
  };
  // A stored log that is longer, changed in content or changed in role is not a prefix of memory.
  // The save fails as ConversationModified, leaves the log as it was and writes no metadata.
  const Case cases[] = {
      {"one message more on disk", {memory[0], memory[1], Message::user_text("c")}},
      {"a message changed on disk", {memory[0], assistant_text("B")}},
      {"a role changed on disk", {memory[0], Message{llm::Role::User, memory[1].content}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    const std::string log = log_of(c.stored);
    write_file(message_log_path(history.path(), kSession), log);
    Result<void> saved = save_conversation(history.path(), Conversation{bare_meta(), memory});
    ASSERT_FALSE(saved.has_value());
    expect_error(
        saved.error(), EngineError::Kind::ConversationModified,
        "conversation " + kSessionText + " was modified by another process since it was loaded");
    EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), log);
    EXPECT_FALSE(std::filesystem::exists(metadata_path(history.path(), kSession)));
  }
}

TEST(SaveConversationTest, AnEmptySessionWritesAnEmptyLog) {
  TempDir history;
  ASSERT_TRUE(save_conversation(history.path(), Conversation{bare_meta(), {}}).has_value());
  // A session with no messages still writes a log file, empty, and gets no title.
  EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), "");
  EXPECT_FALSE(load_conversation(history.path(), kSession)->meta.title.has_value());
}

// --- Titles ---------------------------------------------------------------------

TEST(TitleTest, TakesTheFirstEightyCharactersOfTheUserText) {
  // Each repeat is four characters in 10 bytes: 1, 2, 3 and 4 bytes. So 25 repeats make 100
  // characters and 20 make 80. The title is cut at 80 characters, not bytes, and no character is
  // split.
  std::string hundred;
  for (int index = 0; index < 25; ++index)
    hundred += "a\u00e9\u20ac\U0001F600";
  std::string eighty;
  for (int index = 0; index < 20; ++index)
    eighty += "a\u00e9\u20ac\U0001F600";
  struct Case {
    const char* name;
    Message message;
    std::optional<std::string> expected;
  };
  // Text blocks are joined with no separator and with their whitespace kept, and image blocks are
  // skipped. Text that is empty or missing gives no title, and assistant messages are never used.
  const Case cases[] = {
      {"short text", Message::user_text("fix the build"), "fix the build"},
      {"100 characters, some multi-byte", Message::user_text(hundred), eighty},
      {"text blocks joined, others ignored",
       Message{llm::Role::User,
               {llm::TextBlock{"one\n"}, llm::ImageBlock{"AAAA", "image/png"},
                llm::TextBlock{" two "}}},
       "one\n two "},
      {"image only", Message{llm::Role::User, {llm::ImageBlock{"AAAA", "image/png"}}},
       std::nullopt},
      {"empty text", Message::user_text(""), std::nullopt},
      {"not a user message", assistant_text("hello"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationMeta meta = bare_meta();
    derive_title(meta, c.message);
    EXPECT_EQ(meta.title, c.expected);
  }
  // A title that is already set is never replaced.
  ConversationMeta titled = bare_meta();
  titled.title = "kept";
  derive_title(titled, Message::user_text("other"));
  EXPECT_EQ(titled.title, "kept");
}

TEST(TitleTest, SaveTriesOnlyTheFirstUserMessageAndAppendSetsIt) {
  TempDir history;
  const Message image_only{llm::Role::User, {llm::ImageBlock{"AAAA", "image/png"}}};
  // Save only tries the first user message. That message has only an image, so the later text
  // message set by the second save gives no title. An append does fill in a still-missing title.
  Conversation conversation{bare_meta(), {image_only, assistant_text("a picture")}};
  ASSERT_TRUE(save_conversation(history.path(), conversation).has_value());
  conversation.messages.push_back(Message::user_text("what is in it?"));
  ASSERT_TRUE(save_conversation(history.path(), conversation).has_value());
  EXPECT_FALSE(load_conversation(history.path(), kSession)->meta.title.has_value());

  ASSERT_TRUE(
      append_conversation_message(history.path(), kSession, Message::user_text("describe it"))
          .has_value());
  EXPECT_EQ(load_conversation(history.path(), kSession)->meta.title, "describe it");
}

// --- Appending --------------------------------------------------------------------

TEST(AppendTest, AppendsALineAndRefreshesTheMetadata) {
  TempDir history;
  ASSERT_TRUE(write_conversation_meta(history.path(), bare_meta()).has_value());
  const Message first = Message::user_text("question");
  const Message second = assistant_text("answer");
  const Timestamp before = now_utc();
  // Each append adds one line and rewrites the metadata, with a title from the first user text and
  // a fresh updated_at.
  ASSERT_TRUE(append_conversation_message(history.path(), kSession, first).has_value());
  ASSERT_TRUE(append_conversation_message(history.path(), kSession, second).has_value());
  EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), log_of({first, second}));
  const Conversation loaded = *load_conversation(history.path(), kSession);
  EXPECT_EQ(loaded.messages, (std::vector<Message>{first, second}));
  EXPECT_EQ(loaded.meta.title, "question");
  EXPECT_GE(loaded.meta.updated_at, before);
}

TEST(AppendTest, CreatesTheLogAndLeavesUnusableMetadataAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> metadata;
  };
  const std::string foreign = *conversation_envelope_to_json(bare_meta(kOtherSession));
  // When the metadata is missing, fails to parse or names another session, the append still writes
  // the log. The metadata file is left exactly as found, or absent, and the other session's file
  // is never created.
  const Case cases[] = {
      {"no metadata", std::nullopt},
      {"metadata that does not parse", "{\"meta\":"},
      {"metadata of another session", foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    if (c.metadata) write_file(metadata_path(history.path(), kSession), *c.metadata);
    const Message message = Message::user_text("hello");
    ASSERT_TRUE(append_conversation_message(history.path(), kSession, message).has_value());
    EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), log_of({message}));
    EXPECT_EQ(std::filesystem::exists(metadata_path(history.path(), kSession)),
              c.metadata.has_value());
    if (c.metadata) {
      EXPECT_EQ(read_file(metadata_path(history.path(), kSession)), *c.metadata);
    }
    EXPECT_FALSE(std::filesystem::exists(metadata_path(history.path(), kOtherSession)));
  }
}

TEST(AppendTest, TheNewLogIsCreatedWithTheUsualMode) {
  TempDir history;
  // With a 022 mask the new log gets mode 0644.
  const mode_t old_mask = ::umask(022);
  const Result<void> appended =
      append_conversation_message(history.path(), kSession, Message::user_text("x"));
  ::umask(old_mask);
  ASSERT_TRUE(appended.has_value());
  struct stat status {};
  ASSERT_EQ(::stat(message_log_path(history.path(), kSession).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// A crash in the middle of an append leaves a torn last line; the next append
// must not glue its line onto it, or the log would hold a corrupt line in the
// middle and no longer load.
TEST(AppendTest, ATornLastLineIsCutBeforeTheNextAppend) {
  const Message first = Message::user_text("first \u00e9\U0001F600");
  const Message next = assistant_text("next");
  const std::string a = llm::message_to_json(first);
  struct Case {
    const char* name;
    std::string log;
    std::string expected;
  };
  // A torn tail is cut back to the last line feed before appending, including a cut one byte into
  // the four-byte character. A log that is only a torn line ends up holding just the new line. A
  // complete last line missing its line feed is kept and gets one. Blank or lone carriage return
  // tails are dropped. A complete line ending in \r keeps the \r and gets a \n.
  const Case cases[] = {
      {"torn line", a + "\n" + a.substr(0, 17), log_of({first, next})},
      {"torn inside a character", a + "\n" + a.substr(0, a.find("\U0001F600") + 1),
       log_of({first, next})},
      {"only a torn line", a.substr(0, 5), log_of({next})},
      {"complete but for its line feed", a + "\n" + a, log_of({first, first, next})},
      {"blank tail", a + "\n  ", log_of({first, next})},
      {"carriage return tail", a + "\n\r", log_of({first, next})},
      {"complete with a carriage return", a + "\r", a + "\r\n" + log_of({next})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir history;
    write_file(message_log_path(history.path(), kSession), c.log);
    ASSERT_TRUE(append_conversation_message(history.path(), kSession, next).has_value());
    EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), c.expected);
    // After each repair and append, the whole log must read without error.
    EXPECT_TRUE(read_messages_jsonl(history.path(), kSession).has_value());
  }
}

// A torn line longer than the chunk the tail is searched in.
TEST(AppendTest, ALongTornLineIsCutWhole) {
  TempDir history;
  // The torn part is 200,000 bytes, so it spans many search chunks, yet the cut still goes back to
  // the line feed after the first line.
  const Message first = Message::user_text(std::string(300'000, 'x'));
  const Message next = assistant_text("next");
  const std::string a = llm::message_to_json(first);
  write_file(message_log_path(history.path(), kSession), a + "\n" + a.substr(0, 200'000));
  ASSERT_TRUE(append_conversation_message(history.path(), kSession, next).has_value());
  EXPECT_EQ(read_file(message_log_path(history.path(), kSession)), log_of({first, next}));
}

// --- Listing ---------------------------------------------------------------------

class ListingTest : public ::testing::Test {
 protected:
  // Writes a session's metadata file with a chosen updated_at.
  void store(const Uuid& id, std::string_view updated_at,
             std::optional<std::filesystem::path> cwd = std::nullopt) {
    // Keeps the default created_at and overrides updated_at and cwd, the fields that listing sorts
    // and filters on.
    ConversationMeta meta = bare_meta(id);
    meta.updated_at = at(updated_at);
    meta.cwd = std::move(cwd);
    write_file(metadata_path(history_.path(), id), *conversation_envelope_to_json(meta));
  }

  // Returns the listed ids in listing order. On an error the failure is recorded and an empty list
  // is returned.
  std::vector<std::string> listed(std::optional<std::filesystem::path> filter = std::nullopt) {
    Result<std::vector<ConversationMeta>> metas =
        list_stored_conversations(history_.path(), filter);
    EXPECT_TRUE(metas.has_value()) << metas.error().to_string();
    std::vector<std::string> ids;
    if (metas) {
      for (const ConversationMeta& meta : *metas)
        ids.push_back(meta.id.to_string());
    }
    return ids;
  }

  // Builds ids that differ only in the last byte, so each number gives its own distinct, stable
  // id.
  static Uuid id_of(int number) {
    Uuid::Bytes bytes{};
    bytes[6] = 0x40;
    bytes[15] = static_cast<std::uint8_t>(number);
    return Uuid(bytes);
  }

  TempDir history_;
};

// Files that are not a readable metadata file of their own named session are skipped rather than
// failing the listing: a broken body, other extensions, an empty stem, a text file and a copy
// under a foreign name. The rest are sorted newest updated_at first, which gives 2 (March 3), then
// 3, then 1.
TEST_F(ListingTest, NewestFirstSkippingWhatIsNoSession) {
  store(id_of(1), "2025-03-01T09:00:00Z");
  store(id_of(2), "2025-03-03T09:00:00Z");
  store(id_of(3), "2025-03-02T09:00:00Z");
  write_file(history_ / "broken.json", "{");
  write_file(history_ / (id_of(4).to_string() + ".jsonl"), "{");
  write_file(history_ / (id_of(5).to_string() + ".lock"), "{");
  write_file(history_ / ".json", "{");
  write_file(history_ / "notes.txt", "x");
  // A copy under another name would list one session twice.
  std::filesystem::copy_file(metadata_path(history_.path(), id_of(1)), history_ / "copy.json");

  EXPECT_EQ(listed(), (std::vector<std::string>{id_of(2).to_string(), id_of(3).to_string(),
                                                id_of(1).to_string()}));
}

// Six sessions share one updated_at, so the sort must keep their directory order, which is the
// order read here.
TEST_F(ListingTest, EqualTimesKeepTheFolderOrder) {
  for (int number = 1; number <= 6; ++number)
    store(id_of(number), "2025-03-01T09:00:00Z");
  std::vector<std::string> folder_order;
  for (const auto& entry : std::filesystem::directory_iterator(history_.path())) {
    // The stem of each file name is its session id text.
    folder_order.push_back(entry.path().stem());
  }
  EXPECT_EQ(listed(), folder_order);
}

TEST_F(ListingTest, FiltersByTheStoredWorkingFolder) {
  // The filter compares canonical paths. A stored path through the symlink and one with a trailing
  // slash both match project, and so does a filter ending in a double slash. Sessions with no cwd
  // or with another folder never match.
  const std::filesystem::path project = history_ / "project";
  std::filesystem::create_directory(project);
  std::filesystem::create_directory_symlink(project, history_ / "link");
  store(id_of(1), "2025-03-01T09:00:00Z", project);
  store(id_of(2), "2025-03-02T09:00:00Z", history_ / "link");  // canonical: project
  store(id_of(3), "2025-03-03T09:00:00Z", project.string() + "/");
  store(id_of(4), "2025-03-04T09:00:00Z");
  store(id_of(5), "2025-03-05T09:00:00Z", "/nowhere/at/all");
  store(id_of(6), "2025-03-06T09:00:00Z", history_.path());

  EXPECT_EQ(listed(project), (std::vector<std::string>{id_of(3).to_string(), id_of(2).to_string(),
                                                       id_of(1).to_string()}));
  EXPECT_EQ(
      listed(project.string() + "//"),
      (std::vector<std::string>{id_of(3).to_string(), id_of(2).to_string(), id_of(1).to_string()}));
  // A folder that does not exist is compared as stored.
  EXPECT_EQ(listed("/nowhere/at/all"), std::vector<std::string>{id_of(5).to_string()});
  // The match is on the whole path, so a parent folder does not match the sessions stored below
  // it.
  EXPECT_EQ(listed("/nowhere"), std::vector<std::string>{});
}

TEST_F(ListingTest, AnUnreadableFolderOrFileFailsTheWholeListing) {
  // A missing history folder is an Io error carrying the OS message.
  Result<std::vector<ConversationMeta>> missing =
      list_stored_conversations(history_ / "missing", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  expect_error(missing.error(), EngineError::Kind::Io,
               "IO error: No such file or directory (os error 2)");

  store(id_of(1), "2025-03-01T09:00:00Z");
  // A directory with a .json name cannot be read as a file, and that fails the whole listing
  // instead of being skipped.
  std::filesystem::create_directory(history_ / "folder.json");
  Result<std::vector<ConversationMeta>> unreadable =
      list_stored_conversations(history_.path(), std::nullopt);
  ASSERT_FALSE(unreadable.has_value());
  expect_error(unreadable.error(), EngineError::Kind::Io, "IO error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace velmoran::store
