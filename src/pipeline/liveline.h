#pragma once
// liveline: the service's line to the server. The Liveline record holds the
// accepted server address, the device token, the HTTP agent, the directory
// key, the trust bundle currently accepted, the anchor of the server clock,
// the bundle-store callback and the sealing key. Through it the main loop
// fetches the trust bundle, polls the steps and takes each envelope in
// (verify, refresh the bundle once for an unknown key or a newer epoch,
// check the device and epoch, open the seal, admit through the ledger).
// A Liveline belongs to the service's main thread alone: it has no lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "pipeline/envelope.h"
#include "pipeline/http.h"
#include "platform/platform.h"

namespace ledger {
class ReplayLedger;
}

namespace liveline {

// Reason word of every failure of the link; Error::text is the text the
// service reads (part of its contract with the main loop).
inline constexpr std::string_view kLinkFailed = "link_failed";
inline constexpr std::string_view kClockUntrusted = "clock_untrusted";

// Refusal reasons of the intake.
inline constexpr std::string_view kNotThisPc = "not_this_pc";
// The envelope's device epoch is not the held trust bundle's (after one
// refresh when it was higher).
inline constexpr std::string_view kNotThisEpoch = "not_this_epoch";
inline constexpr std::string_view kNoSealingKey = "sealed command but no sealing key";
inline constexpr std::string_view kPlainRefused = "plain_command_refused";

// What is kept of an accepted trust bundle.
struct HeldBundle {
  std::string device_id;  // empty when the bundle had none
  envelope::KeyMap keys;  // the keys valid when the bundle was accepted
  std::int64_t device_epoch = 0;
  std::int64_t generation = 0;
};

struct ClockAnchor {
  std::int64_t server_seconds = 0;       // the Date of the answer
  std::chrono::nanoseconds monotonic{};  // reading taken just before the request
};

// Given a device id, epoch and generation: accepted (true), stale (false) or
// an error text.
using BundleStore = std::function<core::Result<bool>(const std::string&, std::int64_t, std::int64_t)>;

struct Liveline {
  std::string server;        // accepted by brain::check_server_address
  core::Secret device_token;
  std::unique_ptr<http::Agent> agent;  // 30 s per request, at most 5 redirects
  crypto::PublicKey directory_key{};
  std::optional<HeldBundle> bundle;
  std::optional<ClockAnchor> anchor;
  BundleStore bundle_store;            // empty until installed
  std::optional<core::Secret> seal_key;  // 32-byte X25519 secret once installed
  platform::Clock* clock = nullptr;     // monotonic readings for the anchor
};

// The intake's result for one envelope.
struct AdmittedStep {
  // Absent when the text did not read; the envelope as read when the intake
  // refused it after reading; the effective (opened) envelope when the
  // ledger answered.
  std::optional<core::Json> envelope;
  std::string envelope_text;  // exactly as received
  core::Json answer;          // {"reason", "status": "refused"} or the ledger's answer
  // True when the service had no room for the step: it was not admitted
  // (no answer), and the poll leaves it and the rest for a later poll.
  bool left = false;
};

// Asked with each opened envelope just before it is admitted: true when
// the service can take the step now. Empty: every step is taken.
using Room = std::function<bool(const core::Json& effective)>;

// The server's time now: the anchor's seconds plus the whole seconds elapsed
// on the monotonic clock since (0 should the clock read earlier). None
// before an answer carried a usable Date.
std::optional<std::int64_t> server_now(const Liveline& link);

// GETs the server address followed by `path` with the client header and
// answers its body as JSON. A usable Date header (answer within 5 s) moves
// the clock anchor. Fails with the reach texts of context "the server
// refused" or "the server's answer: {reader's message}".
core::Result<core::Json> get_json(Liveline& link, std::string_view path);

// Fetches, checks and accepts the trust bundle (signed by the directory
// key, in date, not older than the held one nor than the ledger's). Fails
// with get_json's texts, "no trust bundle", "clock_untrusted", "trust
// bundle: {word}", or "trust bundle: an older trust bundle than one already
// accepted"; the held bundle is then unchanged.
core::Status fetch_trust_bundle(Liveline& link);

// Takes one envelope text in. Gives the step (refused, the ledger's
// answer, or left when `room` says no); fails only when the bundle refresh
// fails (its text) or the ledger fails ("the ledger: {text}").
core::Result<AdmittedStep> take_envelope(Liveline& link, std::string_view text, std::int64_t now,
                                         ledger::ReplayLedger& ledger, const Room& room = {});

// Polls the steps (fetching a bundle first when none is held) and takes each
// string of the answer's `steps` in order. A failure before any step was
// taken fails the poll; a later one ends it with the steps taken so far. A
// step that `room` has no place for ends it too: it is the last in the list,
// marked left, and nothing of it or of the steps after it is admitted (the
// server offers them again).
core::Result<std::vector<AdmittedStep>> poll_steps(Liveline& link, ledger::ReplayLedger& ledger,
                                                   const Room& room = {});

}  // namespace liveline
