#include "lifecycle/setup.h"

#include <cstdlib>

#include "core/fsutil.h"

namespace setup {
namespace {

// A variable counts only when it is set and not empty.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string default_corvane_dir() {
  std::string p = home_dir();
  for (const char* part : {"Library", "Application Support", "Corvane"}) p = fsutil::join(p, part);
  return p;
}

}  // namespace

std::string home_dir() {
  const char* home = env("HOME");
  return home != nullptr ? home : "";
}

std::string config_dir() {
  const char* v = env("CORVANE_CONFIG_DIR");
  return v != nullptr ? v : default_corvane_dir();
}

std::string support_dir() {
  const char* v = env("CORVANE_DATA_DIR");
  return v != nullptr ? v : default_corvane_dir();
}

}  // namespace setup
