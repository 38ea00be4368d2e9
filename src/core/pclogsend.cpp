#include "core/pclogsend.h"

namespace pclog {

void start_sender(std::string_view, std::string_view) {}

}  // namespace pclog
