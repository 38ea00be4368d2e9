#include "core/pclog.h"

#include <atomic>

// A do-nothing logger: the calls are in place so every module logs from the
// start, and they do nothing until the real logger is written.
namespace pclog {

class PcLogger {};

namespace {
std::atomic<bool> g_exists{false};
}

PcLogger& logger(const std::string&) {
  static PcLogger* l = new PcLogger;
  g_exists = true;
  return *l;
}
bool exists() { return g_exists; }

void log(std::int64_t, std::string_view, std::string_view, std::string_view) {}
void debug(std::string_view) {}
void info(std::string_view) {}
void warn(std::string_view) {}
void error(std::string_view) {}
void add_private_word(std::string_view) {}
void set_private_words(std::string_view, const std::vector<std::string>&) {}

}  // namespace pclog
