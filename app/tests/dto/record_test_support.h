// Helpers shared by the record tests: the written form of a value, the text
// a refused reading gives, and the write→read round trip over random values.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <tuple>

#include "random_values.h"
#include "velmoran/app/dto/wire.h"
#include "velmoran/base/json.h"

namespace velmoran::app::testing {

template <class T>
std::string written(const T& value) {
  return json::to_compact(wire::to_wire(value));
}

// The reader's message for `text` read as T, or "" when it reads.
template <class T>
std::string refusal(std::string_view text) {
  auto read = json::read_text<T>(text);
  if (read.has_value()) return "";
  const JsonError* error = read.error().json();
  return error != nullptr ? error->message : read.error().to_string();
}

// Every type of the tuple, 200 random values each, written and read back.
template <class... Types>
void expect_random_values_survive(std::tuple<Types...>*) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 200; ++round) {
    (
        [&] {
          const auto sent = wire::testing::random_value<Types>(rng);
          auto read = json::read_text<Types>(written(sent));
          ASSERT_TRUE(read.has_value()) << read.error().to_string();
          EXPECT_EQ(read.value(), sent) << written(sent);
        }(),
        ...);
  }
}

}  // namespace velmoran::app::testing
