// Rewrites the settings file of the profile folder given as its argument
// until it is killed, alternating between two settings that differ in many
// places, and prints one line after its first write so that the parent knows
// the loop runs.
#include <cstdio>
#include <filesystem>

#include "profile/alternating_settings.h"
#include "velmoran/app/profile/config_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path profile_dir = argv[1];
  bool announced = false;
  for (std::size_t round = 0;; ++round) {
    const auto settings = velmoran::app::testing::alternating_settings(round);
    if (!velmoran::app::write_config_document(profile_dir, settings).has_value()) return 1;
    if (!announced) {
      std::puts("ready");
      std::fflush(stdout);
      announced = true;
    }
  }
}
