// Random values of any declared record or enumeration, for the tests that
// check every record survives writing and reading back unchanged.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "velmoran/app/dto/type_description.h"
#include "velmoran/app/dto/wire.h"
#include "velmoran/base/json.h"

namespace velmoran::app::wire::testing {

// Declared ahead of the helpers below; the container, optional and record branches of the
// definition call it again for their element, value and field types.
template <class T>
T random_value(std::mt19937_64& rng);

// Joins 0 to 12 pieces, each drawn uniformly from the table, so the empty string comes up and
// multi-byte pieces can make the byte length well above 12.
inline std::string random_text(std::mt19937_64& rng) {
  // Quotes, backslashes, control characters and non-ASCII text all travel.
  static const char* const kPieces[] = {"a", "Z",    "0",    " ",  "\"", "\\", "\n",  "\t",
                                        "é", "日本", "🙂", "{}", ":",  "/",  "\x01"};
  std::string out;
  const auto length = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int i = 0; i < length; ++i) {
    // Uniform integer bounds are inclusive, so the upper bound is the last index, size minus one.
    out += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(rng)];
  }
  return out;
}

// Builds a random JSON value whose nesting is bounded by depth: arrays and objects hold 0 to 3
// children, each drawn one level deeper.
inline json::Json random_json(std::mt19937_64& rng, int depth = 0) {
  // From depth 3 on the range shrinks to 0..4, so only scalars are drawn there and no container
  // sits more than three levels down.
  switch (std::uniform_int_distribution<int>(0, depth > 2 ? 4 : 6)(rng)) {
    case 0:
      return nullptr;
    case 1:
      return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2:
      return std::uniform_int_distribution<std::int64_t>(-1000000, 1000000)(rng);
    case 3:
      return random_text(rng);
    case 4:
      // Halves from -50 to 50 are exactly representable as doubles, so a value read back can be
      // compared for equality without rounding slack.
      return 0.5 * std::uniform_int_distribution<int>(-100, 100)(rng);
    case 5: {
      json::Json array = json::Json::array();
      for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) {
        array.push_back(random_json(rng, depth + 1));
      }
      return array;
    }
    default: {
      json::Json object = json::Json::object();
      for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) {
        // The countdown gives keys such as k3, k2, k1; each differs, so no member is overwritten
        // and the object holds exactly the drawn count.
        object["k" + std::to_string(i)] = random_json(rng, depth + 1);
      }
      return object;
    }
  }
}

template <class T>
T random_value(std::mt19937_64& rng) {
  // The branches are tried in order; bool must come before the integral branch, since bool is
  // integral and would otherwise get only its limits or a cast.
  if constexpr (std::is_same_v<T, std::string>) {
    return random_text(rng);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  } else if constexpr (std::is_same_v<T, json::Json>) {
    return random_json(rng);
  } else if constexpr (std::is_integral_v<T>) {
    // Both ends of the range, and small values.
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        return std::numeric_limits<T>::max();
      case 1:
        return std::numeric_limits<T>::min();
      default:
        return static_cast<T>(std::uniform_int_distribution<int>(0, 1000)(rng));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // Quarters from -250 to 250 are exact in both float and double, for the same reason as the
    // halves in random_json.
    return static_cast<T>(0.25 * std::uniform_int_distribution<int>(-1000, 1000)(rng));
  } else if constexpr (::velmoran::app::wire::detail::kIsOptional<T>) {
    // One draw in three is absent.
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) return std::nullopt;
    auto inner = random_value<typename T::value_type>(rng);
    // A JSON null inside an optional is written as null too, which reads back
    // as absent: the two are one value on the wire.
    if constexpr (std::is_same_v<typename T::value_type, json::Json>) {
      if (inner.is_null()) return std::nullopt;
    }
    return inner;
  } else if constexpr (::velmoran::app::wire::detail::kIsVector<T>) {
    T out;
    for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) {
      out.push_back(random_value<typename T::value_type>(rng));
    }
    return out;
  } else if constexpr (::velmoran::app::wire::detail::kIsMap<T>) {
    T out;
    for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) {
      // Keys are random text, so a repeated key overwrites the earlier entry and the map can end
      // up smaller than the drawn count; the empty key can occur.
      out.insert_or_assign(random_text(rng), random_value<typename T::mapped_type>(rng));
    }
    return out;
  } else if constexpr (Enumeration<T>) {
    const std::size_t count = Describe<T>::kType.variants.size();
    // Draws an index below the number of described variants and casts it to T, so only the
    // underlying values 0 to count minus one are produced.
    return static_cast<T>(std::uniform_int_distribution<std::size_t>(0, count - 1)(rng));
  } else {
    static_assert(Record<T>, "no random values for this type");
    T out{};
    // The fold assigns every described field in tuple order, drawing from rng in that same order,
    // so a given seed yields the same record each run.
    std::apply(
        [&](const auto&... fields) {
          ((out.*(fields.member) =
                random_value<typename std::remove_cvref_t<decltype(fields)>::MemberType>(rng)),
           ...);
        },
        Describe<T>::kType.fields);
    return out;
  }
}

}  // namespace velmoran::app::wire::testing
