#pragma once
// pclogsend: the PC-log sender, which uploads the outbox of the PC log while
// the user allows it. The outbox comes with the PC logger; until it is in
// this build, starting the sender does nothing.
#include <string_view>

namespace pclog {

// Starts the sender thread once per service run (nothing to send yet).
void start_sender(std::string_view server, std::string_view device_token);

}  // namespace pclog
