// One vendor's stream decoder against the raw line reader it sits on.
//
// The vendor's recorded-style stream is
//   - read with the line reader alone (every payload handed to a counter),
//   - read and decoded into an `LlmResponse` by the client's own loop, once
//     with a reader for the streamed fragments and once without,
// all from memory in the chunks a connection would deliver, and the run ends
// with MB/s of each and the ratio of decoding to reading. Every round checks
// the answer it built, so a fast wrong decoder fails.
//
// A vendor's program supplies only what differs: its stream, how to decode it
// and what the right answer is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmoran/base/channel.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::bench {

// A whole streamed body and what decoding it must give back.
struct RecordedStream {
  std::string body;
  // Payloads the line reader hands out; comments and keep-alives don't count.
  std::size_t payloads = 0;
  // The answer's text, every content delta in order.
  std::string text;
  // What the body holds, for the summary: "100000 text deltas".
  std::string contents;

  // Appends one event that carries a payload.
  void add(std::string_view event) {
    body += event;
    ++payloads;
  }
};

struct DecoderBench {
  // Names the summary lines: "<vendor> decoder, streaming".
  std::string_view vendor;
  // Names the measurements: BM_<measured>DecodeStreaming, BM_<measured>DecodeNoReceiver.
  std::string_view measured;
  RecordedStream (*record)();
  // The client's own loop over the body; `events` is the sending end of a
  // fresh channel.
  Result<llm::LlmResponse> (*decode)(const llm::BodyChunkSource& next_chunk,
                                     Sender<llm::StreamEvent>& events);
  bool (*is_expected)(const Result<llm::LlmResponse>& answer, const RecordedStream& stream);
  // Fragments a streaming call queues for its reader.
  std::size_t streamed_events = 0;
};

// A vendor program's whole `main`.
int run_decoder_bench(int argc, char** argv, const DecoderBench& bench);

}  // namespace velmoran::bench
