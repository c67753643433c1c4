// One declaration per record and enumeration that crosses to the front end,
// from which its JSON writing, its reading and its TypeScript type all follow.
//
// A record is a plain struct plus one `Describe` specialisation listing its
// fields in wire order:
//
//   struct ChunkPayload {
//     std::string connection_id;
//     bool is_thinking = false;
//   };
//   template <>
//   struct wire::Describe<ChunkPayload> {
//     static constexpr auto kType = wire::record<ChunkPayload>(
//         "ChunkPayload", "dto", "",
//         wire::field("connectionId", &ChunkPayload::connection_id, "the turn's connection"),
//         wire::field("isThinking", &ChunkPayload::is_thinking));
//   };
//
// An enumeration is an `enum class` whose values count from 0 in declaration
// order, plus a `Describe` listing each value's wire name:
//
//   template <>
//   struct wire::Describe<SessionMode> {
//     static constexpr auto kType = wire::enumeration<SessionMode>(
//         "SessionMode", "dto", "which tools a turn is offered", wire::Rename::SnakeCase,
//         wire::variant("Code", "code"), wire::variant("Architect", "architect"));
//   };
//
// Writing (`to_wire`): every key in declaration order, an absent optional as
// null, except a field marked `omit_when_absent`, whose key is left out.
// Enumerations are written as their wire name.
//
// Reading (`json::read<T>`, so also inside optionals, vectors and maps): a
// record is an object whose keys are matched by wire name, or an array of
// the field values in order. Every field that is neither optional nor marked
// `defaulted` is required ("missing field `x`"); a key given twice is refused
// ("duplicate field `x`", which needs a tree from
// `json::parse_keeping_duplicates`); an optional field missing or null is
// absent; a `defaulted` field missing takes its type's empty value; unknown
// keys are skipped. An enumeration reads from its wire name or from the
// object form {"name": null}; any other name is "unknown variant `x`,
// expected one of …".
//
// The texts are the engine's record reader's (json_record.h): there is one
// reader, and this header only drives it.
//
// Threading: declarations are constants; the functions are pure and safe on
// any thread. Nothing here blocks.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/result.h"

namespace velmoran::app::wire {

// How a named type's value names are written, as the typed description
// records it: records use CamelCase for their fields; enumerations use
// SnakeCase for their values, or LowerCase where the value is one word.
enum class Rename : std::uint8_t { CamelCase, SnakeCase, LowerCase };

// Field marks beyond the plain rule.
struct FieldMarks {
  // The key may be missing on reading; the field then takes its type's empty
  // value (an empty list or map, false, 0).
  bool defaulted = false;
  // An absent optional value leaves its key out of the written object.
  bool omit_when_absent = false;
  // The TypeScript type written in place of the field's own, when not empty.
  std::string_view ts_type;
};

inline constexpr FieldMarks kDefaulted{true, false, {}};
inline constexpr FieldMarks kOmitWhenAbsent{false, true, {}};

template <class Owner, class Member>
struct FieldDecl {
  using OwnerType = Owner;
  using MemberType = Member;
  std::string_view key;  // the camelCase wire key
  Member Owner::*member;
  std::string_view doc;
  FieldMarks marks;
};

template <class Owner, class Member>
constexpr FieldDecl<Owner, Member> field(std::string_view key, Member Owner::*member,
                                         std::string_view doc = {}, FieldMarks marks = {}) {
  return {key, member, doc, marks};
}

template <class T, class... Fields>
struct RecordDecl {
  using Type = T;
  std::string_view name;    // "ChunkPayload"
  std::string_view module;  // "dto"
  std::string_view doc;
  std::tuple<Fields...> fields;

  static constexpr std::size_t kFieldCount = sizeof...(Fields);
};

template <class T, class... Fields>
constexpr RecordDecl<T, Fields...> record(std::string_view name, std::string_view module,
                                          std::string_view doc, Fields... fields) {
  return {name, module, doc, std::tuple<Fields...>(fields...)};
}

struct VariantDecl {
  std::string_view name;  // the variant's name in code: "AllowOnce"
  std::string_view wire;  // its wire value: "allow_once"
  std::string_view doc;
};

constexpr VariantDecl variant(std::string_view name, std::string_view wire,
                              std::string_view doc = {}) {
  return {name, wire, doc};
}

template <class E, std::size_t N>
struct EnumDecl {
  using Type = E;
  std::string_view name;
  std::string_view module;
  std::string_view doc;
  Rename rename;
  std::array<VariantDecl, N> variants;
  std::array<std::string_view, N> wire_names;
};

template <class E, class... Variants>
constexpr EnumDecl<E, sizeof...(Variants)> enumeration(std::string_view name,
                                                       std::string_view module,
                                                       std::string_view doc, Rename rename,
                                                       Variants... variants) {
  return {name, module, doc, rename, {variants...}, {variants.wire...}};
}

// Specialised once per record or enumeration with `static constexpr auto
// kType = record<T>(…)` or `enumeration<T>(…)`.
template <class T>
struct Describe;

template <class T>
concept Record = requires {
  Describe<T>::kType.fields;
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires {
  Describe<T>::kType.variants;
};

// The wire name of an enumeration value.
template <Enumeration E>
constexpr std::string_view wire_name(E value) {
  return Describe<E>::kType.wire_names[static_cast<std::size_t>(value)];
}

// --- Writing ------------------------------------------------------------------

// Types with a hand-written wire form (a tagged enumeration such as AppError)
// specialise this with `static json::Json write(const T&)`.
template <class T>
struct Writer;

template <class T>
json::Json to_wire(const T& value);

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class Field, class T>
void write_field(json::Json& out, const Field& decl, const T& value) {
  const auto& member = value.*(decl.member);
  if constexpr (kIsOptional<typename Field::MemberType>) {
    if (decl.marks.omit_when_absent && !member.has_value()) return;
  }
  out[std::string(decl.key)] = to_wire(member);
}

}  // namespace detail

template <class T>
json::Json to_wire(const T& value) {
  if constexpr (std::same_as<T, json::Json>) {
    return value;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> ||
                       std::is_arithmetic_v<T>) {
    return json::Json(value);
  } else if constexpr (detail::kIsOptional<T>) {
    return value.has_value() ? to_wire(*value) : json::Json(nullptr);
  } else if constexpr (Enumeration<T>) {
    return json::Json(std::string(wire_name(value)));
  } else if constexpr (Record<T>) {
    json::Json out = json::Json::object();
    std::apply([&](const auto&... fields) { (detail::write_field(out, fields, value), ...); },
               Describe<T>::kType.fields);
    return out;
  } else if constexpr (requires { Writer<T>::write(value); }) {
    return Writer<T>::write(value);
  } else if constexpr (requires {
                         value.begin();
                         value.end();
                         typename T::key_type;
                       }) {
    json::Json out = json::Json::object();
    for (const auto& [key, entry] : value)
      out[key] = to_wire(entry);
    return out;
  } else {
    json::Json out = json::Json::array();
    for (const auto& element : value)
      out.push_back(to_wire(element));
    return out;
  }
}

// --- Reading ------------------------------------------------------------------

namespace detail {

template <class Decl, std::size_t... I>
constexpr auto record_fields(const Decl& decl, std::index_sequence<I...>) {
  return std::array<json::Field, sizeof...(I)>{json::Field(
      std::get<I>(decl.fields).key,
      std::get<I>(decl.fields).marks.defaulted ||
          kIsOptional<typename std::tuple_element_t<I, decltype(decl.fields)>::MemberType>)...};
}

// The engine's reader names as the record's fields the wire keys.
template <Record T>
inline constexpr auto kReaderFields = record_fields(
    Describe<T>::kType,
    std::make_index_sequence<std::remove_cvref_t<decltype(Describe<T>::kType)>::kFieldCount>{});

template <class Field, class T>
Result<void> read_field(const json::RecordReader& reader, const Field& decl, T& out) {
  using Member = typename Field::MemberType;
  auto& member = out.*(decl.member);
  if constexpr (kIsOptional<Member>) {
    member = VELMORAN_TRY(reader.optional<typename Member::value_type>(decl.key));
  } else {
    if (decl.marks.defaulted && reader.find(decl.key) == nullptr) {
      member = Member{};
      return ok();
    }
    member = VELMORAN_TRY(reader.required<Member>(decl.key));
  }
  return ok();
}

template <Record T>
Result<T> read_record(const json::Json& value) {
  const auto& decl = Describe<T>::kType;
  auto reader = VELMORAN_TRY(json::RecordReader::open(value, decl.name, kReaderFields<T>));
  T out{};
  Result<void> status = ok();
  std::apply(
      [&](const auto&... fields) {
        // Stops at the first failing field, as the reader reports one error.
        ((status.has_value() ? (status = read_field(reader, fields, out), 0) : 0), ...);
      },
      decl.fields);
  if (!status.has_value()) return std::move(status).error();
  return out;
}

template <Enumeration E>
Result<E> read_enumeration(const json::Json& value) {
  const auto& names = Describe<E>::kType.wire_names;
  const std::size_t index = VELMORAN_TRY(json::read_enum(value, names));
  return static_cast<E>(index);
}

}  // namespace detail

}  // namespace velmoran::app::wire

namespace velmoran::json {

template <app::wire::Record T>
struct ValueReader<T> {
  static Result<T> read(const Json& value) { return app::wire::detail::read_record<T>(value); }
};

template <app::wire::Enumeration E>
struct ValueReader<E> {
  static Result<E> read(const Json& value) { return app::wire::detail::read_enumeration<E>(value); }
};

}  // namespace velmoran::json
