// The typed description of the front end's interface: every command, event
// and the named types they reach, built from the declarations (wire.h,
// command.h) and turned into the front end's TypeScript bindings by
// typescript.h.
//
//   TypeCollection types;
//   TypeRef ref = type_ref<std::vector<ConversationMetaDto>>(types);
//   // ref is a List of Named "ConversationMetaDto"; `types` now holds that
//   // record and every type its fields reach, each once, in first-reached order.
//
// Threading: plain values, built on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoran/app/dto/wire.h"
#include "velmoran/base/json.h"

namespace velmoran::app::wire {

struct TypeRef {
  enum class Kind : std::uint8_t {
    String,     // text
    JsonValue,  // any JSON value
    Bool,
    Integer,   // `name` is "u8" … "u64", "i8" … "i64"
    Float,     // `name` is "f32" or "f64"
    Unit,      // the empty tuple: nothing
    List,      // params: element
    Map,       // params: key, value
    Result,    // params: value, error
    Nullable,  // params: the wrapped type
    Named,     // `name` is a named type of the collection
  };
  Kind kind = Kind::Unit;
  std::string name;
  std::vector<TypeRef> params;

  friend bool operator==(const TypeRef&, const TypeRef&) = default;
};

struct FieldDescription {
  std::string name;  // snake_case
  TypeRef type;
  bool optional = false;  // the key may be missing on reading
  bool nullable = false;  // the value may be null
  std::string doc;
  bool omit_when_absent = false;
  std::string ts_type;  // written in place of the field's own type when set
};

struct VariantDescription {
  std::string name;  // in code: "AllowOnce"
  std::string wire;  // on the wire: "allow_once"
  std::string doc;
  std::vector<FieldDescription> fields;  // empty for a unit variant
};

struct NamedType {
  enum class Shape : std::uint8_t { Record, Enumeration };
  std::string name;
  std::string module;
  std::string doc;
  Shape shape = Shape::Record;
  Rename rename = Rename::CamelCase;  // of the fields, or of the values
  std::vector<FieldDescription> fields;
  std::vector<VariantDescription> variants;
  std::string tag;  // the tag key of a tagged enumeration ("kind"), else empty
};

// The named types reached so far, each once, in the order first reached.
class TypeCollection {
 public:
  bool contains(std::string_view name) const;
  // Adds `type` unless a type of its name is present (then does nothing).
  void add(NamedType type);
  // Reserves `name` before its fields are described, so that a type that
  // reaches itself does not recurse.
  void reserve(std::string_view name);
  const std::vector<NamedType>& types() const { return types_; }

 private:
  std::vector<NamedType> types_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Types described by hand (a tagged enumeration such as AppError) specialise
// this with `static TypeRef ref(TypeCollection&)`.
template <class T>
struct DescribeByHand;

template <class T>
TypeRef type_ref(TypeCollection& types);

namespace detail {

std::string snake_case_of(std::string_view camel_case);

template <class Field>
FieldDescription describe_field(const Field& decl, TypeCollection& types) {
  using Member = typename Field::MemberType;
  FieldDescription out;
  out.name = snake_case_of(decl.key);
  out.type = type_ref<Member>(types);
  out.nullable = kIsOptional<Member>;
  out.optional = decl.marks.defaulted;
  out.doc = std::string(decl.doc);
  out.omit_when_absent = decl.marks.omit_when_absent;
  out.ts_type = std::string(decl.marks.ts_type);
  return out;
}

template <Record T>
TypeRef describe_record(TypeCollection& types) {
  const auto& decl = Describe<T>::kType;
  TypeRef ref{TypeRef::Kind::Named, std::string(decl.name), {}};
  if (types.contains(decl.name)) return ref;
  types.reserve(decl.name);
  NamedType named{std::string(decl.name),
                  std::string(decl.module),
                  std::string(decl.doc),
                  NamedType::Shape::Record,
                  Rename::CamelCase,
                  {},
                  {},
                  {}};
  std::apply(
      [&](const auto&... fields) { (named.fields.push_back(describe_field(fields, types)), ...); },
      decl.fields);
  types.add(std::move(named));
  return ref;
}

template <Enumeration E>
TypeRef describe_enumeration(TypeCollection& types) {
  const auto& decl = Describe<E>::kType;
  TypeRef ref{TypeRef::Kind::Named, std::string(decl.name), {}};
  if (types.contains(decl.name)) return ref;
  NamedType named{std::string(decl.name),
                  std::string(decl.module),
                  std::string(decl.doc),
                  NamedType::Shape::Enumeration,
                  decl.rename,
                  {},
                  {},
                  {}};
  for (const VariantDecl& variant : decl.variants) {
    named.variants.push_back(
        {std::string(variant.name), std::string(variant.wire), std::string(variant.doc), {}});
  }
  types.add(std::move(named));
  return ref;
}

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class T>
inline constexpr bool kIsMap<std::map<std::string, T>> = true;

}  // namespace detail

template <class T>
TypeRef type_ref(TypeCollection& types) {
  using Kind = TypeRef::Kind;
  if constexpr (std::same_as<T, std::string>) {
    return {Kind::String, {}, {}};
  } else if constexpr (std::same_as<T, json::Json>) {
    return {Kind::JsonValue, {}, {}};
  } else if constexpr (std::same_as<T, bool>) {
    return {Kind::Bool, {}, {}};
  } else if constexpr (std::same_as<T, float>) {
    return {Kind::Float, "f32", {}};
  } else if constexpr (std::same_as<T, double>) {
    return {Kind::Float, "f64", {}};
  } else if constexpr (json::detail::Integer<T>) {
    return {Kind::Integer, std::string(json::detail::integer_name<T>()), {}};
  } else if constexpr (detail::kIsOptional<T>) {
    return {Kind::Nullable, {}, {type_ref<typename T::value_type>(types)}};
  } else if constexpr (detail::kIsVector<T>) {
    return {Kind::List, {}, {type_ref<typename T::value_type>(types)}};
  } else if constexpr (detail::kIsMap<T>) {
    return {
        Kind::Map, {}, {type_ref<std::string>(types), type_ref<typename T::mapped_type>(types)}};
  } else if constexpr (Record<T>) {
    return detail::describe_record<T>(types);
  } else if constexpr (Enumeration<T>) {
    return detail::describe_enumeration<T>(types);
  } else {
    return DescribeByHand<T>::ref(types);
  }
}

}  // namespace velmoran::app::wire
