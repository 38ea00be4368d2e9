/*
 * Uploads the PC log's outbox from one detached thread. start_sender hands the logger and the
 * settings built by sender_state to sender_loop, which alternates a send_batches phase with a
 * wait. Each batch is read, posted and only then marked sent, so a failed upload leaves its
 * records for a later cycle. The pause flag and the send switch are read afresh between batches.
 */
#include "core/pclogsend.h"

#include <thread>

#include "core/constants.h"
#include "core/crash.h"
#include "core/sync.h"
#include "pipeline/brain.h"
#include "pipeline/quiet.h"

namespace pclog {

SenderState sender_state(std::string_view server, std::string_view device_token,
                         platform::Clock& clock) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  SenderState s;
  s.upload_url = std::string(server) + std::string(constants::kPathPcLogs);
  s.authorization = "Bearer " + std::string(device_token);
  http::AgentOptions opts;
  opts.overall_limit = std::chrono::seconds(60);
  opts.max_redirects = 0;
  s.agent = std::make_unique<http::Agent>(opts);
  s.clock = &clock;
  return s;
}

void start_sender(std::string_view server, std::string_view device_token) {
  auto logger = current();
  if (!logger) return;
  auto state = std::make_shared<SenderState>(sender_state(server, device_token, platform::system_clock()));
  try {
    // The empty stop token never reports a stop, so this thread runs until the process ends. The
    // lambda copies logger and state because both locals are gone once this call returns.
    std::thread([logger, state] { sender_loop(*logger, *state, {}); }).detach();
  } catch (...) {
    core::crash("the PC-log sender could not be started");
  }
}

int send_batches(PcLogger& logger, SenderState& state) {
  auto switch_on = [&] { return state.send_switch ? state.send_switch() : send_switch(); };
  auto is_paused = [&] { return state.paused ? state.paused() : quiet::paused(); };
  int requests = 0;
  if (!switch_on()) return 0;
  for (;;) {
    auto batch = read_outbox_batch(logger);
    if (!batch) return requests;
    // A batch with nothing to post makes no request but still reaches mark_sent, even while
    // paused, so the outbox offset moves past it.
    if (!batch->nothing_to_post()) {
      if (is_paused()) return requests;  // the batch stays in the outbox
      http::Request req;
      req.method = "POST";
      req.url = state.upload_url;
      brain::client_header(req, state.authorization);
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = batch->body();
      ++requests;
      auto answer = state.agent->send(req);
      if (!answer) return requests;  // tried again next cycle
      const long status = answer->status;
      // 400, 413 and 422: the server refuses this batch for good; it is dropped.
      if (status >= 400 && status != 400 && status != 413 && status != 422) return requests;
    }
    mark_sent(logger, batch->stamp, batch->new_offset);
    if (!switch_on()) return requests;
  }
}

void sender_loop(PcLogger& logger, SenderState& state, std::stop_token stop) {
  platform::Clock& clock = *state.clock;
  while (!stop.stop_requested()) {
    const auto start = clock.monotonic();
    send_batches(logger, state);
    // A phase of 15 s leaves 45 s to wait; one of 70 s gives -10 s, which the next line raises to
    // 1 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kSendCycle - (clock.monotonic() - start));
    if (left < kSendMinWait) left = kSendMinWait;
    auto woke = wait_for_wake(logger, left, stop);
    if (!woke) {
      clock.sleep_for(left, stop);  // the logger's lock is broken
    } else if (*woke) {
      clock.sleep_for(kPauseAfterWake, stop);
    }
  }
}

}  // namespace pclog
