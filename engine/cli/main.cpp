// The velmoran executable: the engine as an ACP agent over standard input and
// output. Until the agent server is in place it only answers --version and
// --help.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Usage: velmoran [--version] [--help]\n"
    "\n"
    "Velmoran's agent engine. Speaking the Agent Client Protocol over standard\n"
    "input and output is not available in this build yet.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int arg_idx = 1; arg_idx < argc; ++arg_idx) {
    if (std::strcmp(argv[arg_idx], "--version") == 0) {
      std::printf("velmoran %s\n", VELMORAN_VERSION);
      return 0;
    }
    if (std::strcmp(argv[arg_idx], "--help") == 0 || std::strcmp(argv[arg_idx], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "velmoran: unknown argument '%s'\n\n%s", argv[arg_idx], kUsage);
    return 2;
  }
  std::printf("velmoran %s\n\n%s", VELMORAN_VERSION, kUsage);
  return 0;
}
