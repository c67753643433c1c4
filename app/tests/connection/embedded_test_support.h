// A profile folder whose settings file names a keyless provider on a
// loopback server, for tests that run the engine inside the test process.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "connection/connection_test_support.h"
#include "support/loopback_server.h"
#include "support/openai_sse.h"
#include "support/temp_dir.h"
#include "velmoran/app/connection/embedded_connection.h"
#include "velmoran/app/connection/embedded_start.h"
#include "velmoran/app/connection/shared_memory_tools.h"

namespace velmoran::app::testing {

using velmoran::testing::LoopbackServer;
using velmoran::testing::ScriptedResponse;

// Creates any missing parent folders and writes the text in binary mode, replacing an existing
// file.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The engine's text deltas as one provider reply.
inline std::string text_reply(const std::vector<std::string>& pieces) {
  // Builds the stream in order: a role chunk with empty content, one content chunk per piece, a
  // chunk with finish reason "stop", then the [DONE] terminator. For {"a", "b"} that is four data
  // events followed by [DONE].
  std::string stream =
      velmoran::testing::sse_chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (const auto& piece : pieces) {
    stream += velmoran::testing::sse_chunk({{"content", piece}}, nullptr);
  }
  return stream + velmoran::testing::sse_chunk(json::Json::object(), "stop") + "data: [DONE]\n\n";
}

// A reply that starts and then goes quiet, holding its turn open.
inline ScriptedResponse stalled_reply() {
  ScriptedResponse response = ScriptedResponse::event_stream(
      velmoran::testing::sse_chunk({{"role", "assistant"}, {"content", "x"}}, nullptr), 4096);
  // With stall set, the reply sends its first chunk and then holds the turn open until something
  // else ends it.
  response.stall = true;
  return response;
}

// Builds profile "p1" in a temporary root with a workspace folder and a settings file. That file
// makes "local" the default provider, points it at the loopback server's /v1, and allows models m1
// and m2 with m1 as the default. extra_settings goes before the [providers.local] table, so its
// keys are top-level. Members are destroyed in reverse order, so the temporary root goes last.
class ProfileFixture {
 public:
  explicit ProfileFixture(std::string extra_settings = "") {
    profile_ = new_profile_runtime(root_.path(), "p1", nullptr, false);
    std::filesystem::create_directories(profile_->dir / kWorkspaceFolder);
    write_file(profile_->dir / kSettingsFileName,
               "default_provider = \"local\"\n" + extra_settings +
                   "\n[providers.local]\napi_base = \"" + server_.url("/v1") +
                   "\"\ndefault_model = \"m1\"\nmodels = [\"m1\", \"m2\"]\n");
  }

  std::filesystem::path workspace() const { return profile_->dir / kWorkspaceFolder; }

  // A connection of the profile's own, not registered anywhere.
  std::shared_ptr<EmbeddedConnection> connect(std::optional<bool> allow_shell = std::nullopt,
                                              bool is_default = true) {
    // Each connection gets its own empty PendingPermissionMap but shares the profile's memory
    // tools.
    EmbeddedStartParams params{sink_,
                               "local:p1",
                               profile_->dir / kSettingsFileName,
                               workspace(),
                               allow_shell,
                               std::make_shared<PendingPermissionMap>(),
                               shared_memory_tools(*profile_)};
    // A failed engine start is recorded as a test failure and yields nullptr instead of throwing.
    auto engine = connect_embedded_engine(params, CancellationToken());
    if (!engine.has_value()) {
      ADD_FAILURE() << engine.error().to_string();
      return nullptr;
    }
    // The params are moved in only after the engine was built from them.
    return std::make_shared<EmbeddedConnection>(std::move(params), is_default,
                                                std::move(engine).value());
  }

  velmoran::testing::TempDir root_;
  LoopbackServer server_;
  std::shared_ptr<ProfileRuntime> profile_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace velmoran::app::testing
