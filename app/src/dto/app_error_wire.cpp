/*
 * Describes AppError by hand for the bindings generator as a tagged enumeration. Each variant is
 * an object whose kind field holds the variant's wire name, and every variant carries a message
 * string. Two variants add fields of their own. The TypeScript renderer turns each variant into
 * one member of a union, with its doc text above it.
 */
#include "velmoran/app/dto/app_error_wire.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmoran::app::wire {

namespace {

FieldDescription message_field(TypeCollection& types) {
  return {"message", type_ref<std::string>(types), false, false, {}, false, {}};
}

// Builds a variant whose first field is message; callers append further fields to the result.
VariantDescription plain_kind(TypeCollection& types, AppError::Kind kind, std::string doc) {
  return {std::string(kind_name(kind)),
          std::string(kind_wire_name(kind)),
          std::move(doc),
          {message_field(types)}};
}

}  // namespace

TypeRef DescribeByHand<AppError>::ref(TypeCollection& types) {
  TypeRef ref{TypeRef::Kind::Named, "AppError", {}};
  // Once AppError is registered, later calls only hand back the reference, so the variants are
  // described a single time.
  if (types.contains("AppError")) return ref;
  using Kind = AppError::Kind;
  NamedType named{"AppError",        "error", "", NamedType::Shape::Enumeration,
                  Rename::SnakeCase, {},      {}, "kind"};
  named.variants.push_back(plain_kind(
      types, Kind::Starting,
      "The agent client has not finished starting. Expected right after launch, and over once "
      "the event \"embedded:ready\" fires."));
  named.variants.push_back(
      plain_kind(types, Kind::NotFound,
                 "What was asked for (a profile, project, server, file, …) isn't there."));
  named.variants.push_back(plain_kind(
      types, Kind::Invalid,
      "The request itself is wrong: a blank name, a folder that cannot be a project, a setting "
      "that does not fit the settings file."));
  VariantDescription locked = plain_kind(
      types, Kind::SessionLocked,
      "Another process is mid-turn in this session. It can be retried once that turn ends.");
  // SessionLocked also reports the pid and host of the process holding the session.
  locked.fields.push_back({"pid", type_ref<std::uint32_t>(types), false, false, {}, false, {}});
  locked.fields.push_back({"host", type_ref<std::string>(types), false, false, {}, false, {}});
  named.variants.push_back(std::move(locked));
  VariantDescription http =
      plain_kind(types, Kind::HttpError,
                 "The model provider answered with an HTTP error after velmoran's own retries.");
  http.fields.push_back({"status", type_ref<std::uint16_t>(types), false, false, {}, false, {}});
  // retry_after_secs is the only nullable field here, and the only one whose fourth flag is true.
  http.fields.push_back({"retry_after_secs",
                         type_ref<std::optional<std::uint64_t>>(types),
                         false,
                         true,
                         {},
                         false,
                         {}});
  http.fields.push_back(
      {"provider_message", type_ref<std::string>(types), false, false, {}, false, {}});
  named.variants.push_back(std::move(http));
  named.variants.push_back(plain_kind(
      types, Kind::Other, "Anything else: I/O, the database, a broken config file, the agent."));
  // Added only after all variants are built, so the collection holds the complete type.
  types.add(std::move(named));
  return ref;
}

}  // namespace velmoran::app::wire
