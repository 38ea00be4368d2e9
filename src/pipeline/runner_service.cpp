// The service: start-up, the main loop, the refused and switched-off waits,
// and the way the run ends.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/keystore.h"
#include "core/pclog.h"
#include "core/pclogsend.h"
#include "core/privtemp.h"
#include "core/textfmt.h"
#include "lifecycle/signin.h"
#include "pipeline/brain.h"
#include "pipeline/jobseal.h"
#include "pipeline/ledger.h"
#include "pipeline/liveline.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"
#include "platform/procinfo.h"
#include "premiere/bridgepid.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kCv1002 = signin::kRefusedProgramText;  // "CV-1002: Can't reach ..."
constexpr std::string_view kCv1007 = signin::kSwitchedOffText;

std::string in_data(const std::string& data_folder, std::string_view name) {
  return fsutil::join(data_folder, name);
}

// The file stays empty, because its existence is the whole message: run_service looks for it at
// start and then waits up to 15 seconds for the lock instead of giving up at once.
void write_hold_file(const std::string& data_folder) {
  core::Fd fd(::open(in_data(data_folder, kHoldFileName).c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
}

// Cuts fractions off, so 299.9 seconds become 299. The tests below rely on this: "> 299" means
// that 300 full seconds have passed, and "<= 3599" means less than an hour.
std::int64_t whole_seconds(nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The signal thread: SIGTERM and SIGINT reach only it, because every other
// thread has them blocked. It ends the children the service started (ffmpeg,
// the bridge) and leaves at once: no static destructor runs under the live
// threads, and a step cut off here is found interrupted at the next start.
void signal_thread_body(sigset_t set, std::string data_folder) {
  int sig = 0;
  if (::sigwait(&set, &sig) != 0) return;  // the service goes on without it
  pclog::info("stopped by the system");
  remove_door_file(data_folder);
  platform::kill_running_children();
  // _exit does not flush stdio, so lines still in the buffer would be lost without this.
  std::fflush(stdout);
  ::_exit(0);
}

// Asks the server whether the token is taken (GET of the token check): 1 when
// the request succeeded or the answer was 401, 0 when the error answer is
// still a refusal of this computer, 2 when there is no usable answer.
int get_with_token(const std::string& server, const std::string& token) {
  http::Agent agent(http::AgentOptions{});
  http::Request req;
  req.method = "GET";
  req.url = server + std::string(constants::kPathTokens);
  brain::client_header(req, "Bearer " + token);
  auto r = agent.send(req);
  if (!r) return 2;
  if (r->status < 400 || r->status == 401) return 1;
  // A body that does not parse is passed on as null, which leaves the status to be classified
  // without any body details.
  auto body = core::parse_json(r->body);
  if (signin::classify_refusal(r->status, body ? *body : core::Json())) return 0;
  return 2;
}

// Everything the main loop owns.
class Service {
 public:
  Service(ServiceInputs& in, ServiceEnv& env, std::shared_ptr<ServiceShared> shared,
          liveline::Liveline link, core::Secret seal_key, std::string update_pc_id)
      : in_(in), env_(env), shared_(std::move(shared)), link_(std::move(link)),
        seal_key_(std::move(seal_key)), update_pc_id_(std::move(update_pc_id)) {
    last_update_check_ = env_.clock.monotonic();
    watch_ = start_premiere_watch(env_.clock);
  }

  core::Result<core::Done> loop();

 private:
  // kRetry means the back-off pause is already over, kRefused that the refused wait has begun, and
  // kEnd that any switched-off wait has already been sat out. The caller only has to continue or
  // return.
  enum class Route { kRetry, kRefused, kEnd };
  struct Routed {
    Route route;
    std::string end_text;  // for kEnd
  };

  bool stop_requested() const { return env_.stop.stop_requested(); }
  nanoseconds now() { return env_.clock.monotonic(); }
  bool running_steps() const { return shared_->running_steps.load() > 0; }

  void pause_after_error();
  Routed route_error(const std::string& text, bool log_offline);
  void enter_refused_state();
  std::string enter_switched_off_state(const std::string& message);
  void start_sender_and_updater();
  bool premiere_watch_says_end();
  std::optional<std::string> token_changed();  // text of the end, when it did
  void handle_steps(std::vector<liveline::AdmittedStep>& steps);
  void sign_and_queue(const core::Json& envelope, const std::string& text, const StepOutcome& o);
  void note_bundle_identity();

  // Both are references into run_service's frame, so the Service must be gone before that function
  // returns.
  ServiceInputs& in_;
  ServiceEnv& env_;
  std::shared_ptr<ServiceShared> shared_;
  liveline::Liveline link_;
  core::Secret seal_key_;  // the loop's copy, for the announcements
  std::string update_pc_id_;

  // Loop state.
  bool checkin_done_ = false;
  bool key_announced_ = false;
  // Time of the last good bundle fetch. While it is empty the loop fetches instead of polling.
  std::optional<nanoseconds> bundle_time_;
  // Upper limit in seconds for the next random pause; a good check-in or a good pass sets it back
  // to 1.
  std::int64_t backoff_ = 1;
  nanoseconds last_update_check_{};
  // Set from the first refusal until a check-in succeeds, and moved forward by each new refusal.
  // Its presence is what keeps the loop in the refused wait.
  std::optional<nanoseconds> refused_since_;
  bool sender_updater_pending_ = true;
  bool poller_pending_ = true;
  PremiereWatch watch_;
  // The device id and epoch the sealing key was last announced for.
  std::optional<std::pair<std::string, std::int64_t>> announced_for_;
};

void Service::pause_after_error() {
  std::uint8_t b[4];
  env_.random.fill(b);
  std::uint32_t r = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                    std::uint32_t(b[3]) << 24;
  // Picks a pause from 0 up to and including backoff_ seconds, so that many computers do not come
  // back at the same moment. With backoff_ at 4 the range is 0 to 4000 ms.
  std::uint64_t ms = std::uint64_t(r) % std::uint64_t(backoff_ * 1000 + 1);
  env_.clock.sleep_for(std::chrono::milliseconds(ms), env_.stop);
  // The limit goes 1, 2, 4, 8, 16 and then 30, since 32 is capped.
  backoff_ = std::min<std::int64_t>(backoff_ * 2, 30);
}

// Sorts an error text in three steps. Text that classify_refusal does not know is treated as being
// offline and retried after a pause; text with the full CV-1002 sentence starts the refused wait;
// any other refusal, such as a 401, ends the run. The last case can block for a long time inside
// enter_switched_off_state.
Service::Routed Service::route_error(const std::string& text, bool log_offline) {
  if (!classify_refusal(text)) {
    quiet::set_state_unless_final(quiet::ServiceState::kOffline);
    if (log_offline) pclog::warn("the server could not be reached (offline, retrying): " + text);
    pause_after_error();
    return {Route::kRetry, ""};
  }
  if (text.find(kCv1002) != std::string::npos) {
    enter_refused_state();
    return {Route::kRefused, ""};
  }
  return {Route::kEnd, enter_switched_off_state(signin::reach_message(text))};
}

void Service::start_sender_and_updater() {
  // Reached from a good check-in as well as from the first refusal; the flag makes sure the log
  // sender starts just once.
  if (!sender_updater_pending_) return;
  sender_updater_pending_ = false;
  pclog::start_sender(shared_->server, shared_->device_token);
  // The updater thread comes with the update subsystem.
}

void Service::enter_refused_state() {
  // Only the first refusal logs, sets the state and writes the hold file. Later ones just restart
  // the five-minute clock below.
  if (!refused_since_) {
    pclog::warn(std::string(kCv1002) + ": no work; waiting for the automatic update");
    quiet::set_state(quiet::ServiceState::kProgramRefused);
    quiet::set_stopped();
    write_hold_file(in_.data_folder);
    start_sender_and_updater();
  }
  refused_since_ = now();
}

std::optional<std::string> Service::token_changed() {
  auto current = current_device_token(in_.sign_in);
  if (!current) return std::nullopt;  // unreadable: not compared
  // The inner optional is empty when no token is stored, so signing out counts as a change just
  // like signing in with another token.
  if (!*current || **current != in_.device_token) return std::string("changed");
  return std::nullopt;
}

bool Service::premiere_watch_says_end() {
  if (!in_.stop_with_premiere || running_steps()) return false;
  // Looks at the process list at most once in 20 seconds, although the loop may pass here every
  // second.
  if (now() - watch_.last_check < 20s) return false;
  watch_.last_check = now();
  if (env_.premiere_running && env_.premiere_running()) {
    watch_.seen = true;
    return false;
  }
  // Once Premiere has been seen, its absence ends the run at the next look. If it was never seen,
  // the service gives it 600 seconds from the start.
  if (watch_.seen) return true;
  return whole_seconds(now() - watch_.start) > 599;
}

// Blocks until the switched-off wait is over and then hands the message back as the text of the
// run's end. A message without the CV-1007 text is returned at once, with no wait and no hold
// file.
std::string Service::enter_switched_off_state(const std::string& message) {
  const bool holds = message.size() == kCv1007.size() ? message == kCv1007
                                                      : message.find(kCv1007) != std::string::npos;
  if (!holds) return message;
  quiet::set_paused();
  quiet::set_state(quiet::ServiceState::kSwitchedOff);
  write_hold_file(in_.data_folder);
  pclog::warn(message + ": the door stays open and says so until this PC signs in again or out");
  // Counting from now puts the first question to the server 300 seconds into the wait.
  nanoseconds last_recheck = now();
  for (;;) {
    if (stop_requested()) break;
    // Starts at 0 on each pass, so only a fresh answer of 1 can end the wait. A continued refusal
    // (0) and no usable answer (2) both keep it going.
    int answer = 0;
    if (now() - last_recheck >= 300s) {
      last_recheck = now();
      answer = get_with_token(shared_->server, shared_->device_token);
    }
    // Read every second, so a new sign-in or a sign-out ends the wait quickly. A read error is not
    // compared and leaves the wait running.
    auto current = current_device_token(in_.sign_in);
    bool watch_end = false;
    if (in_.stop_with_premiere && !running_steps() && now() - watch_.last_check >= 20s) {
      watch_.last_check = now();
      if (env_.premiere_running && env_.premiere_running()) {
        watch_.seen = true;
      } else if (watch_.seen || now() - watch_.start >= 600s) {
        watch_end = true;
      }
    }
    if (watch_end || answer == 1) break;
    if (current && (!*current || **current != in_.device_token)) break;
    env_.clock.sleep_for(1s, env_.stop);
  }
  // The hold file is left in place on purpose of the next start, which then allows time for this
  // copy to let go of the lock.
  quiet::set_state(quiet::ServiceState::kStopping);
  remove_door_file(in_.data_folder);
  return message;
}

void Service::sign_and_queue(const core::Json& envelope, const std::string& text, const StepOutcome& o) {
  auto record = sign_result(envelope, text, shared_->proof_key, o.status, o.code, o.message, o.data,
                            env_.clock.wall_ms() / 1000);
  // Queued without an envelope, so the sender will not rewrite the ledger for it. A record that
  // cannot be signed is dropped.
  if (record) shared_->results.enqueue(PendingResult{std::move(*record), "", std::nullopt});
}

void Service::handle_steps(std::vector<liveline::AdmittedStep>& steps) {
  for (auto& step : steps) {
    const core::Json& answer = step.answer;
    std::string status;
    if (answer.is_object() && answer.contains("status") && answer["status"].is_string())
      status = answer["status"].get<std::string>();
    // A signed record takes its ids and hashes from the envelope, so without a readable one a step
    // can neither be run nor be answered with a new record.
    const bool readable = step.envelope.has_value() && step.envelope->is_object();
    if (status == "execute") {
      if (readable) dispatch_step(shared_, *step.envelope, step.envelope_text);
    } else if (status == "running") {
      // running in this run: nothing to do
    } else if (status == "interrupted") {
      if (readable)
        sign_and_queue(*step.envelope, step.envelope_text,
                       error_outcome("interrupted", "this step was cut off before it finished",
                                     "interrupted"));
    } else if (status == "done") {
      // The find is sound here because status is filled only from an object. The saved record is
      // sent again exactly as it was signed, and the step does not run a second time.
      auto outcome = answer.find("outcome");
      if (outcome == answer.end() || !outcome->is_object()) continue;
      auto result = outcome->find("result");
      if (result == outcome->end() || !result->is_string()) continue;  // a skipped command
      auto body = outcome->find("body");
      // An outcome that was shrunk after an earlier delivery holds only its result, so the body
      // goes out empty.
      PendingResult item{result->get<std::string>(),
                         body != outcome->end() && body->is_string() ? body->get<std::string>() : "",
                         std::nullopt};
      // With the envelope set, the sender shrinks the ledger entry once the server has taken this
      // repeat.
      if (readable) item.envelope = *step.envelope;
      shared_->results.enqueue(std::move(item));
    } else {
      std::string reason = "unknown";
      if (answer.is_object() && answer.contains("reason") && answer["reason"].is_string())
        reason = answer["reason"].get<std::string>();
      pclog::warn("a step was refused: " + reason);
      // Only these two reasons are reported to the server as a signed refusal. The others end with
      // the log line above.
      if ((reason == "CV-1008" || reason == "command_conflict") && readable)
        sign_and_queue(*step.envelope, step.envelope_text,
                       error_outcome("refused", "this PC refused the step: " + reason, "refused"));
    }
  }
}

// A refreshed bundle for another device id or epoch needs the sealing key
// announced again: the server keys the announcement by both.
void Service::note_bundle_identity() {
  if (!key_announced_ || !link_.bundle || !announced_for_) return;
  if (link_.bundle->device_id != announced_for_->first ||
      link_.bundle->device_epoch != announced_for_->second)
    key_announced_ = false;
}

// Runs the numbered stages in order on each pass, and a continue starts again at the stop test.
// The flags decide which stages are skipped, so a later stage repeats an earlier one by clearing
// its flag. A stop request or the end of Premiere returns success; a changed sign-in during a
// refusal, a final refusal or a broken ledger returns a failure.
core::Result<core::Done> Service::loop() {
  const std::string public_b64 = crypto::base64url_encode(crypto::ByteView(in_.proof_key.public_key));
  for (;;) {
    if (stop_requested()) return core::Done{};
    // 1. Update hand-over: comes with the update subsystem (nothing to hand
    //    over until then); the check's clock is kept all the same.
    if (now() - last_update_check_ >= 60s && !running_steps()) last_update_check_ = now();

    // 2. Premiere watch.
    if (premiere_watch_says_end()) {
      remove_hold_file(in_.data_folder, refused_since_.has_value());
      return core::Done{};
    }

    // 3. Refused wait.
    bool recheck = false;
    if (refused_since_) {
      // Checked before the five-minute test, so a new sign-in is noticed within about a second and
      // not only at the next recheck.
      if (token_changed()) {
        pclog::info("the sign-in changed: the refused Helper ends");
        quiet::set_paused();
        quiet::set_state(quiet::ServiceState::kStopping);
        remove_door_file(in_.data_folder);
        return core::fail("refused", std::string(kCv1002));
      }
      if (whole_seconds(now() - *refused_since_) > 299) {
        // Both flags are cleared so that this pass goes through the check-in and the key
        // announcement again. If the check-in then fails for being offline, refused_since_ stays
        // as it is and the next pass rechecks after the back-off pause alone, not after another
        // five minutes.
        key_announced_ = false;
        recheck = true;
        checkin_done_ = false;
      } else {
        env_.clock.sleep_for(1s, env_.stop);
        continue;
      }
    }

    // 4-5. Check-in.
    if (!checkin_done_) {
      auto r = brain::announce_proof_key(shared_->server, shared_->device_token, in_.proof_key.public_key);
      if (!r) {
        auto routed = route_error(r.error().text, true);
        if (routed.route == Route::kEnd) return core::fail("service_ended", routed.end_text);
        continue;
      }
      refused_since_.reset();
      // Only a recheck has something to undo: the hold file and the stopped mark, which
      // send_result tests before each try.
      if (recheck) {
        remove_hold_file(in_.data_folder, true);
        quiet::clear_stopped();
        quiet::set_state(quiet::ServiceState::kOnline);
      } else {
        quiet::set_state_unless_final(quiet::ServiceState::kOnline);
      }
      start_sender_and_updater();
      if (poller_pending_) {
        poller_pending_ = false;
        // The automatic-scan poller comes with the Taste scans.
      }
      backoff_ = 1;
      checkin_done_ = true;
    }

    // 6. Key announcement.
    if (!key_announced_) {
      // The failures of all three steps, fetching, signing and sending, end up in this one text
      // and share the handling below.
      std::string error;
      auto fetched = liveline::fetch_trust_bundle(link_);
      if (!fetched) {
        error = fetched.error().text;
      } else if (!link_.bundle) {
        // This wording matters: classify_refusal looks for "trust bundle", so a missing bundle
        // ends the run instead of being retried.
        error = "no trust bundle";
      } else {
        auto text = jobseal::sign_seal_key_announcement(seal_key_, in_.proof_key, link_.bundle->device_id,
                                                        link_.bundle->device_epoch, proof_key_id(public_b64));
        if (!text) {
          error = text.error().text;
        } else if (auto sent = brain::announce_seal_key(shared_->server, shared_->device_token, *text); !sent) {
          error = sent.error().text;
        }
      }
      if (!error.empty()) {
        key_announced_ = false;
        if (!classify_refusal(error))
          pclog::warn("the sealing key could not be announced (retrying): " + error);
        // A refusal here needs no flag cleared, because the refused wait clears both before its
        // recheck.
        auto routed = route_error(error, false);
        if (routed.route == Route::kEnd) return core::fail("service_ended", routed.end_text);
        continue;
      }
      bundle_time_ = now();
      key_announced_ = true;
      // Remembered for note_bundle_identity, which compares each later bundle with this pair.
      announced_for_ = std::make_pair(link_.bundle->device_id, link_.bundle->device_epoch);
    }

    // 7. Poll, or refresh the bundle once an hour.
    std::vector<liveline::AdmittedStep> steps;
    std::string error;
    // A pass either polls or fetches, never both. After an hourly fetch, steps stays empty and the
    // next pass polls with the new bundle.
    if (bundle_time_ && whole_seconds(now() - *bundle_time_) <= 3599) {
      auto polled = liveline::poll_steps(link_, *shared_->ledger);
      if (polled) {
        steps = std::move(*polled);
      } else {
        error = polled.error().text;
      }
    } else {
      auto fetched = liveline::fetch_trust_bundle(link_);
      if (fetched) {
        bundle_time_ = now();
      } else {
        error = fetched.error().text;
      }
    }
    // When the device id or epoch has changed, this clears key_announced_, and the next pass
    // announces the key before it polls again.
    note_bundle_identity();
    // A ledger that can no longer be written admits nothing again in this
    // run: end it, so that a restart can bring the ledger back.
    if (!error.empty() && ledger::is_broken(*shared_->ledger))
      return core::fail("ledger_unavailable", std::string(ledger::kWriteFailedText));
    if (!error.empty()) {
      auto routed = route_error(error, true);
      if (routed.route == Route::kEnd) return core::fail("service_ended", routed.end_text);
      // Work may resume only through a new check-in, since that is the stage which ends the
      // refused wait.
      if (routed.route == Route::kRefused) checkin_done_ = false;
      continue;
    }
    quiet::set_state_unless_final(quiet::ServiceState::kOnline);
    handle_steps(steps);
    backoff_ = 1;
    checkin_done_ = true;
  }
}

// The ledger's error text as the run's failure: its CV code kept when the
// text names one.
std::string ledger_open_failure(const std::string& text) {
  auto at = text.find("CV-");
  // Needs "CV-" and four more characters, which also keeps the digit loop inside the text. In
  // "open: CV-1234 failed" the match is at 6, positions 9 to 12 are digits, and the seven
  // characters "CV-1234" are kept. Only the first "CV-" is looked at.
  if (at != std::string::npos && at + 7 <= text.size()) {
    bool digits = true;
    for (std::size_t i = at + 3; i < at + 7; ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
    if (digits) return "the Helper's ledger could not be opened (" + text.substr(at, 7) + ")";
  }
  return "the Helper's ledger could not be opened";
}

}  // namespace

void remove_door_file(const std::string& data_folder) {
  ::unlink(in_data(data_folder, kDoorFileName).c_str());
}

void remove_hold_file(const std::string& data_folder, bool when) {
  if (when) ::unlink(in_data(data_folder, kHoldFileName).c_str());
}

// Keeps 32 of the 64 hex digits. It hashes the raw key bytes, whereas proof_key_id hashes their
// base64url text, so the two ids do not match for the same key.
std::string update_pc_id(const crypto::PublicKey& public_key) {
  return textfmt::to_hex(crypto::sha256(crypto::ByteView(public_key))).substr(0, 32);
}

// Works by searching the error text, so the wording of errors is part of the control flow. "status
// code 403" is a refusal; "status code 500" matches nothing and is retried as offline.
bool classify_refusal(std::string_view text) {
  for (std::string_view needle :
       {std::string_view("status code 401"), std::string_view("status code 403"),
        std::string_view("trust bundle"), kCv1007, kCv1002}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

PremiereWatch start_premiere_watch(platform::Clock& clock) {
  PremiereWatch w;
  w.start = clock.monotonic();
  // Set back by the 20-second interval so that the first look happens at once. The start time is
  // not moved, and the 600 seconds count from the real start.
  w.last_check = w.start - 20s;
  return w;
}

// Accepts the program name only when a four-digit number or "(Beta)" follows it. A path ending in
// ".app/Contents/MacOS/Adobe Premiere Pro 2025" leaves "2025" and matches; with " Helper" behind
// it, or with no suffix at all, it does not.
bool is_premiere_line(std::string_view line) {
  constexpr std::string_view kMarker = ".app/Contents/MacOS/";
  constexpr std::string_view kName = "Adobe Premiere Pro";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return false;
  auto rest = line.substr(at + kMarker.size());
  if (!rest.starts_with(kName)) return false;
  rest.remove_prefix(kName.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest == "(Beta)") return true;
  if (rest.size() != 4) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_premiere_running() {
  // The empty heading after "comm=" keeps ps from printing a title line. If ps cannot be run,
  // Premiere counts as not running.
  auto out = platform::run_ps(platform::system_spawner(), {"-axo", "comm="});
  if (!out) return false;
  std::string text = textfmt::lossy_utf8(*out);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (is_premiere_line(line)) return true;
  }
  return false;
}

bool premiere_absent() { return false; }

// Has three results: an error when the entry cannot be read, an empty optional when no token is
// stored, and the token itself. Callers must keep the first two apart, because only the second
// counts as a sign-out. A token given on stdin is returned unchanged without reading the key
// store.
core::Result<std::optional<std::string>> current_device_token(const SignInSource& source) {
  if (source.from_stdin) return std::optional<std::string>(source.given_token);
  auto entry = keystore::read_signin_entry(source.service, keystore::kDeviceToken);
  if (!entry) return entry.error();
  if (!*entry) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*entry)->text()));
}

ServiceEnv system_env() {
  return ServiceEnv{platform::system_clock(), platform::system_random(), platform::system_spawner(),
                    Workers{}, is_premiere_running, true, {}};
}

core::Result<core::Done> run_service(ServiceInputs in, ServiceEnv& env) {
  const std::string& data = in.data_folder;
  // 1. The data folder.
  {
    std::error_code ec;
    // The error code is not looked at; the stat that follows decides, so a folder that is already
    // there is fine.
    std::filesystem::create_directories(data, ec);
    struct stat st{};
    if (::stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return core::fail("no_data_folder", "the Helper's data folder could not be made");
  }
  // 2-4. The lock. 0666 before the mask: another copy of this user's must
  // be able to open it to find it taken.
  core::Fd lock(::open(in_data(data, kLockFileName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid()) return core::fail("data_folder_unusable", "the Helper's data folder could not be used");
  {
    struct stat st{};
    const bool hold = ::stat(in_data(data, kHoldFileName).c_str(), &st) == 0;
    // A hold file means the earlier copy was refused or switched off and may be about to leave, so
    // its lock gets 15 seconds. Without the file the deadline is already reached, and the first
    // failed try ends this copy.
    const auto deadline = env.clock.monotonic() + (hold ? std::chrono::seconds(15) : std::chrono::seconds(0));
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (env.clock.monotonic() >= deadline) {
        pclog::info("Corvane Helper already running: this second copy stops");
        std::fputs("already running\n", stdout);
        std::fflush(stdout);
        return core::Done{};
      }
      env.clock.sleep_for(std::chrono::milliseconds(100), env.stop);
    }
  }
  // 5-6.
  remove_hold_file(data, true);
  pclog::info("Corvane Helper " + std::string(constants::kVersion) + " starting on macos aarch64");

  // 7. Signals go to the signal thread alone.
  if (env.signal_thread) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // New threads inherit the mask, so it has to be set before any thread is started here. A
    // thread started earlier could still be hit by SIGTERM and would end the process without the
    // clean-up.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    core::start_thread("signals", [set, data](std::stop_token) { signal_thread_body(set, data); }).detach();
  }

  // 8. A bridge an earlier Helper left running.
  bridgepid::stop_stale_bridge(env.spawner, env.clock, data);

  // 9-10.
  auto settings = load_settings(data);
  if (!settings) return settings.error();
  const std::string pc_id = update_pc_id(in.proof_key.public_key);

  // 11. The replay ledger.
  auto opened = ledger::open(in_data(data, "ledger.db"));
  if (!opened) return core::fail("ledger_unavailable", ledger_open_failure(opened.error().text));

  // 12. The server link.
  auto link = brain::new_client(settings->server, in.device_token, settings->directory_key, env.clock);
  if (!link) return link.error();

  // 13-14.
  pclog::add_private_word(in.device_token);
  // A view into in.proof_key, not a copy, so the key has to stay unchanged until the last use of
  // the seed below.
  auto seed = crypto::ByteView(in.proof_key.secret_key.data(), crypto::kEd25519SeedBytes);
  core::Secret loop_seal_key = jobseal::derive_seal_key(seed);
  brain::set_seal_key(*link, jobseal::derive_seal_key(seed));

  // The shared state's own copy of the proof key.
  auto shared_key = crypto::ed25519_from_seed(seed);
  if (!shared_key) return shared_key.error();

  // 15. The private-temp wipe thread; detached when the run ends.
  std::optional<std::jthread> wipe_thread = privtemp::start_wipe_thread(data);

  // 16. The shared state and the trust-bundle store.
  auto shared = std::make_shared<ServiceShared>(settings->server, in.device_token, data,
                                                std::move(*shared_key), std::move(*opened), env.clock,
                                                env.random, env.workers);
  // The callback holds only a weak pointer, so the link does not keep the shared state and its
  // ledger alive. Once that state is gone, storing an epoch fails with an error.
  brain::set_bundle_store(*link, [weak = std::weak_ptr<ServiceShared>(shared)](
                                     const std::string& device, std::int64_t epoch,
                                     std::int64_t generation) -> core::Result<bool> {
    auto s = weak.lock();
    if (!s) return core::fail("ledger_unavailable", std::string(ledger::kNotAvailableText));
    return ledger::bundle_epoch_store(*s->ledger, device, epoch, generation);
  });

  // 17.
  quiet::set_state(quiet::ServiceState::kConnecting);
  // 18-19. The panel's door and the Premiere lane come with their subsystem.

  // 20.
  std::fputs("ready\n", stdout);
  // Without the flush the line could sit in the buffer when stdout is a pipe, and a waiting parent
  // process would not see it.
  std::fflush(stdout);
  pclog::info("ready");

  // 21-22.
  core::Result<core::Done> result = core::Done{};
  {
    // The inner block destroys the Service, and with it its share of the state, the link and its
    // sealing key, before the steps below.
    Service service(in, env, shared, std::move(*link), std::move(loop_seal_key), pc_id);
    result = service.loop();
  }
  // The way out: the main loop's share goes, the keys are wiped as their
  // holders go, the lock is released last.
  shared.reset();
  // The destructor of a jthread asks it to stop and joins it, so without the detach the return
  // could wait for the wipe thread.
  if (wipe_thread && wipe_thread->joinable()) wipe_thread->detach();
  lock.reset();
  return result;
}

}  // namespace runner
