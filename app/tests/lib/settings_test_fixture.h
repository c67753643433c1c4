// A real application state (setup step, temporary data folder) with every
// registered command body behind a dispatcher, for the settings and provider
// command tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/profile_state_fixture.h"
#include "dispatch_call.h"
#include "lib/app_data.h"
#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/app/profile/providers_file.h"

namespace velmoran::app::testing {

class SettingsCommandsFixture : public ::testing::Test, protected ProfileStateFixture {
 protected:
  void SetUp() override { restart(); }

  // A new state on the data folder as it is now, as a new launch makes it
  // (the oldest profile becomes the active one).
  void restart() {
    start();
    dispatcher_ = std::make_unique<Dispatcher>();
    register_commands(*dispatcher_);
    dispatcher_->publish_state(state_);
  }

  // The reply text of one call, as the page receives it.
  std::string call(std::string command, std::string_view args) {
    const auto reply = testing_support::dispatch_call(*dispatcher_, std::move(command), args);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  static std::string ok(const json::Json& value) { return json::Json{{"ok", value}}.dump(); }
  static std::string error(const AppError& app_error) {
    return json::Json{{"err", app_error_to_json(app_error)}}.dump();
  }
  // The error of a file operation on a missing file, as the system words it.
  static AppError missing_file_error() {
    return AppError::not_found(std::string(std::strerror(ENOENT)) + " (os error " +
                               std::to_string(ENOENT) + ")");
  }

  std::filesystem::path config_path(std::string_view profile_id) const {
    return data_dir() / "profiles" / profile_id / "config.toml";
  }
  std::filesystem::path providers_path() const { return data_dir() / kProvidersFileName; }

  std::unique_ptr<Dispatcher> dispatcher_;
};

// Whether `lines` occur in `text` in this order (other lines may lie between).
inline bool keeps_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    at = text.find(line + "\n", at);
    if (at == std::string::npos) return false;
    at += line.size() + 1;
  }
  return true;
}

// The comment lines of `text`, in order.
inline std::vector<std::string> comment_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with('#')) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace velmoran::app::testing
