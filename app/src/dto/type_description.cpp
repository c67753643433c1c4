/*
 * Keeps named type descriptions in the order they are added, with a name index whose entries hold
 * either a position or a reserved marker.
 */
#include "velmoran/app/dto/type_description.h"

#include <cctype>
#include <limits>

namespace velmoran::app::wire {

namespace {
// The index of a name reserved while its own fields are described.
constexpr std::size_t kReserved = std::numeric_limits<std::size_t>::max();
}  // namespace

bool TypeCollection::contains(std::string_view name) const {
  return index_.find(name) != index_.end();
}

void TypeCollection::reserve(std::string_view name) {
  // emplace leaves an existing entry untouched, so reserving an already added name keeps its
  // position.
  index_.emplace(std::string(name), kReserved);
}

void TypeCollection::add(NamedType type) {
  const auto found = index_.find(type.name);
  // A name with a real position is skipped as a duplicate; a reserved one is filled in.
  if (found != index_.end() && found->second != kReserved) return;
  const std::size_t position = types_.size();
  index_.insert_or_assign(type.name, position);
  types_.push_back(std::move(type));
}

namespace detail {

std::string snake_case_of(std::string_view camel_case) {
  std::string out;
  out.reserve(camel_case.size() + 4);
  for (const char c : camel_case) {
    // Each capital becomes an underscore plus its lower case, so "retryAfter" gives "retry_after".
    // A leading capital yields a leading underscore.
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
      out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace detail

}  // namespace velmoran::app::wire
