#pragma once
// pclogsend: the PC-log sender. One background thread of the `run` service
// uploads the outbox of the PC log to the server while the user allows it
// ("pc settings.json", `send_pc_logs`): every 60 seconds, or 2 seconds after
// an error-level entry woke it, it posts batches of outbox records until
// nothing is left, an upload fails or sending is switched off. While this
// computer is switched off (the paused flag) nothing is posted and the
// records stay in the outbox; a refused program does not hold it back.
//
// Thread-safe: the sender takes the logger's lock only to read a batch and
// to mark it sent; the request is made without it.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/pclog.h"
#include "pipeline/http.h"
#include "platform/platform.h"

namespace pclog {

inline constexpr std::chrono::seconds kSendCycle{60};
inline constexpr std::chrono::seconds kSendMinWait{1};
inline constexpr std::chrono::seconds kPauseAfterWake{2};

// What the sender thread owns.
struct SenderState {
  std::string upload_url;     // the server address and the log upload path
  std::string authorization;  // "Bearer " and the device token
  std::unique_ptr<http::Agent> agent;  // 60 s per request, no redirects
  platform::Clock* clock = nullptr;
  std::function<bool()> send_switch;  // empty: pclog::send_switch
  std::function<bool()> paused;       // empty: the paused flag of the gate
};

// The sender's state for a server address (trailing "/" removed) and token.
SenderState sender_state(std::string_view server, std::string_view device_token,
                         platform::Clock& clock);

// Starts the detached sender thread when the process-wide logger exists;
// does nothing otherwise. The service calls it once per run.
void start_sender(std::string_view server, std::string_view device_token);

// Sends batches until there is nothing left, an upload fails or the switch
// is off (one sending phase of a cycle). Answers the number of requests made.
int send_batches(PcLogger& logger, SenderState& state);

// The thread body: sending phases and waits, until `stop` fires (never in
// the service).
void sender_loop(PcLogger& logger, SenderState& state, std::stop_token stop);

}  // namespace pclog
