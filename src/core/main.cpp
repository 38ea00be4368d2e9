#include "core/main.h"

#include <cstdio>
#include <cstring>

// The process's own ::main lives in program.cpp; a namespace and a function
// cannot share the name `main` in one translation unit.
extern "C" int corvane_main(int argc, char** argv) { return main::main(argc, argv); }

namespace main {

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("Corvane Helper %s\n", kVersion);
    return 0;
  }
  return 2;
}

}  // namespace main
