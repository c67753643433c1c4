// Shared by the OpenAI client's tests: the recorded streams under
// fixtures/openai/ with the answer each must decode to, and helpers to compare
// answers whose tool-call ids the client generated.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmoran/base/channel.h"
#include "velmoran/base/error.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/provider.h"

namespace velmoran::llm {

// Stands for an id the client generated; matched by form, not by value.
inline constexpr std::string_view kGeneratedId = "<generated call id>";

// One recorded stream and what it decodes to.
struct RecordedStream {
  const char* file;  // under fixtures/openai/
  // The answer, or, when `error_kind` is set, the error.
  LlmResponse response;
  std::optional<EngineError::Kind> error_kind;
  std::string error_message;
  // The fragments the sink receives, in order.
  std::vector<StreamEvent> events;
};

// Every recorded stream of fixtures/openai/ with its expected outcome.
const std::vector<RecordedStream>& recorded_streams();

// The bytes of fixtures/openai/<file>.
std::string read_fixture(std::string_view file);

// Whether `id` has the form of a generated id: "call_" and 32 lower-case
// hexadecimal digits of a version-4 UUID.
bool is_generated_id(std::string_view id);

// `actual` with the id of every tool call that `expected` marks kGeneratedId
// replaced by kGeneratedId once it was checked to have the generated form;
// generated ids must also differ from each other.
LlmResponse with_generated_ids_checked(LlmResponse actual, const LlmResponse& expected);

// Checks an outcome against a recorded stream's expectation.
void expect_outcome(const Result<LlmResponse>& outcome, const RecordedStream& expected);

// Everything queued in `stream`, in order, until it is empty or closed.
std::vector<StreamEvent> drain(const Receiver<StreamEvent>& stream);

void PrintTo(const LlmResponse& response, std::ostream* out);
void PrintTo(const TextDelta& delta, std::ostream* out);
void PrintTo(const ThinkingDelta& delta, std::ostream* out);

}  // namespace velmoran::llm
