// The statements of the memory database, kept as the database stores them:
// the CREATE texts end up in sqlite_master, so other programs reading the
// file see exactly these. Only fixed text lives here; every value is bound.
#pragma once

#include <string_view>

namespace velmoran::rag::sql {

inline constexpr std::string_view kSchema = R"(PRAGMA journal_mode = WAL;
             CREATE TABLE IF NOT EXISTS meta (
                 key   TEXT PRIMARY KEY,
                 value TEXT NOT NULL
             );
             CREATE TABLE IF NOT EXISTS memories (
                 id         INTEGER PRIMARY KEY,
                 content    TEXT NOT NULL,
                 created_at TEXT NOT NULL
             );
             CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
                 content,
                 content='memories',
                 content_rowid='id',
                 tokenize='unicode61 remove_diacritics 2'
             );
             CREATE TRIGGER IF NOT EXISTS memories_ai AFTER INSERT ON memories BEGIN
                 INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
             END;
             CREATE TRIGGER IF NOT EXISTS memories_ad AFTER DELETE ON memories BEGIN
                 INSERT INTO memories_fts(memories_fts, rowid, content)
                 VALUES ('delete', old.id, old.content);
             END;
             CREATE TRIGGER IF NOT EXISTS memories_au AFTER UPDATE ON memories BEGIN
                 INSERT INTO memories_fts(memories_fts, rowid, content)
                 VALUES ('delete', old.id, old.content);
                 INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
             END;)";

// "{}" is the vector width in decimal: a number we format, never outside text
// (vec0 cannot take the width as a parameter).
inline constexpr std::string_view kCreateVectorTable =
    R"(CREATE VIRTUAL TABLE vec_memories USING vec0(
                 memory_id INTEGER PRIMARY KEY,
                 embedding FLOAT[{}] distance_metric=cosine
             );)";

inline constexpr std::string_view kDropVectorTable = "DROP TABLE IF EXISTS vec_memories;";

inline constexpr std::string_view kVectorTableExists =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vec_memories'";

inline constexpr std::string_view kReadMeta = "SELECT value FROM meta WHERE key = ?1";
inline constexpr std::string_view kWriteMeta = R"(INSERT INTO meta (key, value) VALUES (?1, ?2)
             ON CONFLICT(key) DO UPDATE SET value = excluded.value)";

inline constexpr std::string_view kInsertMemory =
    "INSERT INTO memories (content, created_at) VALUES (?1, ?2)";
inline constexpr std::string_view kUpdateMemory = "UPDATE memories SET content = ?1 WHERE id = ?2";
inline constexpr std::string_view kSelectCreatedAt =
    "SELECT created_at FROM memories WHERE id = ?1";
inline constexpr std::string_view kDeleteMemory = "DELETE FROM memories WHERE id = ?1";
inline constexpr std::string_view kMemoryExists = "SELECT count(*) FROM memories WHERE id = ?1";
inline constexpr std::string_view kCountMemories = "SELECT count(*) FROM memories";

inline constexpr std::string_view kInsertVector =
    "INSERT INTO vec_memories (memory_id, embedding) VALUES (?1, ?2)";
inline constexpr std::string_view kDeleteVector = "DELETE FROM vec_memories WHERE memory_id = ?1";

// "Notes without a vector" is `m.id NOT IN (SELECT memory_id FROM
// vec_memories)`, never a correlated NOT EXISTS: vec0 answers each correlated
// probe by re-filtering its chunks, which took 50 seconds over 100,000 notes,
// while the uncorrelated list is read once into an index (milliseconds).
// memory_id is a primary key, never NULL, so NOT IN means the same.
inline constexpr std::string_view kCountUnembedded = R"(SELECT count(*) FROM memories m
             WHERE m.id NOT IN (SELECT memory_id FROM vec_memories))";
inline constexpr std::string_view kListUnembedded =
    R"(SELECT m.id, m.content, m.created_at FROM memories m
             WHERE m.id NOT IN (SELECT memory_id FROM vec_memories)
             ORDER BY m.id LIMIT ?1)";
inline constexpr std::string_view kListAll =
    "SELECT id, content, created_at FROM memories ORDER BY id LIMIT ?1";

// The keyword search, once with and once without the filter that keeps only
// notes lacking a vector (the filter needs the vector table to exist).
inline constexpr std::string_view kKeywordSearch =
    R"(SELECT m.id, m.content, m.created_at, bm25(memories_fts) AS rank
             FROM memories_fts
             JOIN memories m ON m.id = memories_fts.rowid
             WHERE memories_fts MATCH ?1
             ORDER BY rank
             LIMIT ?2)";
inline constexpr std::string_view kKeywordSearchUnembedded =
    R"(SELECT m.id, m.content, m.created_at, bm25(memories_fts) AS rank
             FROM memories_fts
             JOIN memories m ON m.id = memories_fts.rowid
             WHERE memories_fts MATCH ?1 AND m.id NOT IN (SELECT memory_id FROM vec_memories)
             ORDER BY rank
             LIMIT ?2)";

// `k = ?2` rather than LIMIT: SQLite 3.40 does not pass a LIMIT down to a
// virtual table, so sqlite-vec needs k in the WHERE clause.
inline constexpr std::string_view kVectorSearch =
    R"(SELECT m.id, m.content, m.created_at, knn.distance
             FROM (
                 SELECT memory_id, distance
                 FROM vec_memories
                 WHERE embedding MATCH ?1 AND k = ?2
             ) AS knn
             JOIN memories m ON m.id = knn.memory_id
             ORDER BY knn.distance)";

}  // namespace velmoran::rag::sql
