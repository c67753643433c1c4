// Small helpers of the settings-file tests: file text in and out, and the
// providers they mirror.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velmoran/app/profile/providers_file.h"
#include "velmoran/config/config.h"
#include "velmoran/config/settings_file.h"

namespace velmoran::app::testing {

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The settings a text means, as the engine's own reader sees them.
inline config::Config settings_of(std::string_view text) {
  auto settings = config::parse_config(text);
  EXPECT_TRUE(settings.has_value()) << (settings ? "" : settings.error().to_string()) << "\n"
                                    << text;
  return settings ? std::move(settings).value() : config::Config{};
}

inline config::ProviderConfig provider(std::string api_base, std::vector<std::string> models) {
  config::ProviderConfig entry;
  entry.api_base = std::move(api_base);
  entry.default_model = models.empty() ? "" : models.front();
  entry.models = std::move(models);
  return entry;
}

// Two providers as the shared providers file gives them.
inline ProvidersMap two_providers() {
  ProvidersMap providers;
  config::ProviderConfig local = provider("http://127.0.0.1:8080/v1", {"qwen"});
  providers.emplace("local", local);
  config::ProviderConfig hosted = provider("https://api.example.com/v1", {"big", "small"});
  hosted.env_var = "EXAMPLE_API_KEY";
  hosted.effort = config::Effort::High;
  providers.emplace("hosted", hosted);
  return providers;
}

}  // namespace velmoran::app::testing
