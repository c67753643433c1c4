// velmoran_bindings: writes the front end's typed bindings (TypeScript) for
// the back end's command table, events and records.
//
//   velmoran_bindings            the file's text on standard output
//   velmoran_bindings <path>     the file written to <path>
#include <cstdio>
#include <fstream>
#include <string>

#include "velmoran/app/dto/bindings.h"

int main(int argc, char** argv) {
  const std::string text =
      velmoran::app::wire::render_typescript(velmoran::app::wire::describe_bindings());
  if (argc < 2) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "velmoran_bindings: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
