// Step outcomes, signed result records and the result road.
#include <utf8proc.h>

#include <array>
#include <string>

#include "core/canonjson.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/pclog.h"
#include "core/textfmt.h"
#include "pipeline/brain.h"
#include "pipeline/ledger.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"

namespace runner {
namespace {

std::string sha256_hex(std::string_view bytes) {
  return textfmt::to_hex(crypto::sha256(crypto::view(bytes)));
}

// Gives null both for a missing member and for an envelope that is no object, so the signed record
// has all five envelope names whatever came in.
core::Json member_or_null(const core::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? core::Json() : *it;
}

}  // namespace

// Counts code points, not bytes: a two-byte letter uses up one of the kMessageChars places, and
// the cut never falls inside a valid character. Empty text stays empty.
std::string cut_message(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < kMessageChars; ++chars) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + at, utf8proc_ssize_t(text.size() - at), &cp);
    // utf8proc_iterate gives a negative count for a bad sequence; stepping one byte then keeps the
    // loop moving and stops the negative number from becoming a huge size.
    at += n > 0 ? std::size_t(n) : 1;  // a byte that is no UTF-8 counts alone
  }
  return std::string(text.substr(0, at));
}

StepOutcome error_outcome(std::string_view status, std::string_view message, std::string_view code) {
  StepOutcome o;
  o.message = cut_message(message);
  o.status = std::string(status);
  o.code = std::string(code);
  return o;
}

StepOutcome body_outcome(std::string_view status, std::string_view code, std::string_view message,
                         std::string body) {
  StepOutcome o;
  o.message = std::string(message);
  // The hash must be taken before the body is moved away on the next line. The signature covers
  // data, so this hash ties the separately sent body to the signed record.
  o.data = core::Json{{"body_sha256", sha256_hex(body)}};
  o.body = std::move(body);
  o.status = std::string(status);
  o.code = std::string(code);
  return o;
}

StepOutcome switched_off_outcome() {
  return error_outcome("interrupted", quiet::kPausedText, "interrupted");
}

// Hashes the base64url text of the key, not its raw bytes, so callers must encode first. 16 digest
// bytes give 32 hex digits, 35 characters with the prefix.
std::string proof_key_id(std::string_view public_key_b64url) {
  auto digest = crypto::sha256(crypto::view(public_key_b64url));
  return "pk_" + textfmt::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

// Encodes the record twice. The first text has no signature member and is what gets signed; the
// second adds the signature and is what is sent. A checker must therefore take the signature out
// and encode again. Errors from either encoding go back to the caller.
core::Result<std::string> sign_result(const core::Json& envelope, std::string_view envelope_text,
                                      const crypto::Ed25519Key& proof_key, std::string_view status,
                                      std::string_view code, std::string_view message,
                                      const core::Json& data, std::int64_t finished_at) {
  core::Json record = core::Json::object();
  record["version"] = "1.0";
  for (const char* name : {"device_id", "device_epoch", "job_id", "command_id", "sequence"})
    record[name] = member_or_null(envelope, name);
  // Taken over the envelope's text as passed in, not over a new encoding of the parsed envelope,
  // so both arguments must belong to the same step.
  record["envelope_hash"] = sha256_hex(envelope_text);
  record["intent_hash"] = ledger::intent_hash(envelope);
  record["status"] = std::string(status);
  record["ok"] = status == "succeeded";
  record["code"] = std::string(code);
  record["message"] = std::string(message);
  record["data"] = data;
  record["finished_at"] = finished_at < 0 ? 0 : finished_at;
  record["proof_key_id"] =
      proof_key_id(crypto::base64url_encode(crypto::ByteView(proof_key.public_key)));

  auto unsigned_text = canonjson::encode(record);
  if (!unsigned_text) return unsigned_text.error();
  // The signed bytes are the label, one zero byte, then the record text. Changing any of the three
  // makes signatures that existing checkers reject.
  std::string input(kResultLabel);
  input.push_back('\0');
  input += *unsigned_text;
  auto signature = crypto::ed25519_sign(proof_key, crypto::view(input));
  record["signature"] = crypto::base64url_encode(crypto::ByteView(signature));
  auto text = canonjson::encode(record);
  if (!text) return text.error();
  if (!textfmt::is_utf8(*text)) return core::fail("not_valid_text", "not valid text");
  return std::move(*text);
}

// Makes at most five tries, with 15 seconds of waiting between them in all. No answer or a 5xx
// leads to the next try, a 4xx ends at once, and anything below 400 counts as taken.
bool send_result(ServiceShared& shared, std::string_view result_text, std::string_view body,
                 std::stop_token st) {
  static constexpr std::array<int, 5> kWaitSeconds = {0, 1, 2, 4, 8};
  http::Request req;
  req.method = "POST";
  req.url = shared.server + std::string(constants::kPathResults);
  brain::client_header(req, "Bearer " + shared.device_token);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = core::compact(core::Json{{"body", std::string(body)}, {"result", std::string(result_text)}});
  for (int wait : kWaitSeconds) {
    if (wait > 0 && !shared.clock.sleep_for(std::chrono::seconds(wait), st)) return false;
    // Tested after the wait and before each try, so a pause or stop that came during the wait
    // still holds this request back.
    if (quiet::paused()) {
      pclog::warn(quiet::kPausedText);
      return false;
    }
    if (quiet::stopped()) {
      pclog::warn(quiet::kStoppedText);
      return false;
    }
    auto answer = shared.transfer_agent.send(req);
    if (!answer) continue;  // no answer: try again
    if (answer->status < 400) return true;
    if (answer->status < 500) {
      pclog::warn("the server refused a result (" + std::to_string(answer->status) + ")");
      return false;
    }
  }
  return false;
}

void finish_step(ServiceShared& shared, const core::Json& envelope, std::string_view envelope_text,
                 StepOutcome outcome) {
  shared.running_steps.fetch_sub(1);
  const std::int64_t now = shared.clock.wall_ms() / 1000;
  auto result = sign_result(envelope, envelope_text, shared.proof_key, outcome.status, outcome.code,
                            outcome.message, outcome.data, now);
  if (!result) {
    // The replacement record has empty data and so no body hash; a body sent with it would match
    // nothing that was signed.
    outcome.body.clear();
    result = sign_result(envelope, envelope_text, shared.proof_key, "failed", "tool_failed",
                         "the answer could not be signed", core::Json::object(), now);
    if (!result) return;  // nothing can be said for this step
  }
  auto saved = ledger::save_outcome(*shared.ledger, envelope, outcome.body, *result);
  if (!saved) pclog::error("a result could not be saved");
  // Sent even when it could not be saved: the step's work is done, and
  // reporting it as interrupted after a restart would be a false failure.
  // Only a saved outcome is shrunk after the server took it.
  PendingResult item{std::move(*result), std::move(outcome.body), std::nullopt};
  if (saved) item.envelope = envelope;
  shared.results.enqueue(std::move(item));
}

ResultSender::ResultSender(ServiceShared& shared)
    : shared_(shared),
      thread_(core::start_thread("result sender", [this](std::stop_token st) { run(st); })) {}

ResultSender::~ResultSender() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ResultSender::enqueue(PendingResult item) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(item));
  }
  // The sender thread and wait_idle callers share this condition variable, so waking just one
  // waiter could wake the wrong one.
  cv_.notify_all();
}

void ResultSender::wait_idle() {
  std::unique_lock<std::mutex> l(mu_);
  // An empty queue is not enough: the item being sent has already left it, and busy_ stands for
  // that one.
  cv_.wait(l, [&] { return queue_.empty() && !busy_; });
}

void ResultSender::run(std::stop_token st) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    // After a stop request this still returns true while items are queued, so the thread goes on
    // through the queue and returns once it is empty.
    if (!cv_.wait(l, st, [&] { return !queue_.empty(); })) return;  // stopped
    PendingResult item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Sending can take many seconds of tries and waits; without the unlock, enqueue would block
    // the finishing steps for that long.
    l.unlock();
    bool taken = send_result(shared_, item.result_text, item.body, st);
    if (taken && item.envelope) {
      // The server has it: keep only the record, the body is no longer needed.
      (void)ledger::resave_outcome(*shared_.ledger, *item.envelope,
                                   core::Json{{"result", item.result_text}});
    }
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace runner
