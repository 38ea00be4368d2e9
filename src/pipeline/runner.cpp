// runner: the `run` service. In the order a step meets it: the run
// settings, step outcomes, the shared state of the service's threads, the
// job slots and the worker pool, signed results and their sender, the step
// workers, and the service itself with its start-up, main loop, refused and
// switched-off waits and the way the run ends.
#include "pipeline/runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/canonjson.h"
#include "core/constants.h"
#include "core/crash.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/keystore.h"
#include "core/pclog.h"
#include "core/pclogsend.h"
#include "core/privtemp.h"
#include "core/settings.h"
#include "core/sync.h"
#include "core/textfmt.h"
#include "jobs/files.h"
#include "jobs/jobs.h"
#include "lifecycle/autoupdate.h"
#include "lifecycle/signin.h"
#include "pipeline/brain.h"
#include "pipeline/jobseal.h"
#include "pipeline/ledger.h"
#include "pipeline/liveline.h"
#include "pipeline/quiet.h"
#include "taste/tasteauto.h"
#include "platform/host.h"
#include "platform/procinfo.h"
#include "premiere/bridge.h"
#include "premiere/bridgepid.h"
#include "premiere/door.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// --- Run settings ----------------------------------------------------------

namespace fs = std::filesystem;

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);  // links followed
}

// The path with every link and dot-segment resolved; none when it cannot be.
std::optional<fs::path> resolved(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}

// True when `inner` is `outer` or lies below it (both resolved).
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string name_text(const std::string& path) {
  auto name = fsutil::file_name(path);
  return textfmt::lossy_utf8(name ? *name : std::string_view());
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The client named by 00_brief/settings.json of a shoot, when acceptable.
std::optional<std::string> client_name(const std::string& shoot) {
  const std::string path = fsutil::join(fsutil::join(shoot, "00_brief"), "settings.json");
  auto bytes = fsutil::read_file(path, 1000000);
  if (!bytes) return std::nullopt;
  auto json = core::parse_json(*bytes);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("client");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  std::string name = trim_white_space(it->get<std::string>());
  if (name.empty() || name.size() > 200 || name == "." || name == ".." || name[0] == '_')
    return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = p[i];
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return std::nullopt;
  }
  return name;
}

std::string project_id(const std::string& client, const std::string& shoot) {
  auto digest = crypto::sha256(crypto::view(client + "/" + shoot));
  return "p_" + textfmt::to_hex(digest).substr(0, 40);
}

std::string parent_twice(const std::string& program) {
  auto one = fsutil::parent_path(program);
  if (!one || one->empty()) return "";
  auto two = fsutil::parent_path(*one);
  return two ? *two : "";
}

// --- Step outcomes and signed results --------------------------------------

std::string sha256_hex(std::string_view bytes) {
  return textfmt::to_hex(crypto::sha256(crypto::view(bytes)));
}

core::Json member_or_null(const core::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? core::Json() : *it;
}

// --- Shared state ----------------------------------------------------------

http::AgentOptions transfer_options() {
  http::AgentOptions o;
  o.overall_limit = std::chrono::seconds(120);
  return o;
}

// --- Job slots and the worker pool -----------------------------------------

// One process-wide object, created on first use and never freed. Its lock
// is never held together with any other lock of the service.
struct JobSlots {
  std::mutex mu;
  std::condition_variable wakeup;
  unsigned count = 0;  // slots held now; guarded by mu
};

JobSlots& slots() {
  static JobSlots* s = new JobSlots;
  return *s;
}

// The worker pool: threads are started when work waits and none is idle, up
// to kWorkerThreads, and then kept. Work waits in order of arrival.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  unsigned threads = 0;                     // guarded by mu
  unsigned idle = 0;                        // guarded by mu
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void pool_thread(std::stop_token) {
  Pool& p = pool();
  std::unique_lock<std::mutex> l(p.mu);
  for (;;) {
    ++p.idle;
    p.cv.wait(l, [&] { return !p.queue.empty(); });
    --p.idle;
    auto work = std::move(p.queue.front());
    p.queue.pop_front();
    l.unlock();
    // A failure escaping one step's work is reported and the thread goes on
    // with the next step, so the pool never shrinks.
    try {
      work();
    } catch (const core::ThreadCrash&) {
      // reported by core::crash already
    } catch (const std::exception& e) {
      core::report_crash(e.what(), __FILE__, __LINE__);
    } catch (...) {
      core::report_crash("", __FILE__, __LINE__);
    }
    l.lock();
  }
}

// --- Step workers ----------------------------------------------------------

bool is_file_command(std::string_view c) {
  return c == "file.list" || c == "file.hash" || c == "file.send" || c == "file.backup" ||
         c == "file.upload" || c == "file.receive";
}

std::string command_of(const core::Json& envelope) {
  auto it = envelope.find("command");
  return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool command_is_text(const core::Json& envelope) {
  auto it = envelope.find("command");
  return it != envelope.end() && it->is_string();
}

StepOutcome unsupported() {
  return error_outcome("refused", "this command is not available", "unsupported_command");
}

// --- The service -----------------------------------------------------------

constexpr std::string_view kCv1002 = signin::kRefusedProgramText;  // "CV-1002: Can't reach ..."
constexpr std::string_view kCv1007 = signin::kSwitchedOffText;

std::string in_data(const std::string& data_folder, std::string_view name) {
  return fsutil::join(data_folder, name);
}

void write_hold_file(const std::string& data_folder) {
  // O_NONBLOCK: a FIFO in its place fails the open instead of hanging it.
  core::Fd fd(::open(in_data(data_folder, kHoldFileName).c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
}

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
  std::fflush(stdout);
  ::_exit(0);
}

// The Premiere lane of one run: the sending side of its channel and its
// thread. Closing it lets the lane finish its queue; the run waits about 10 s
// for that and then leaves a lane still busy in a call to end with the
// process (the lane kills a silent bridge 10 s after the close).
struct LaneGuard {
  std::shared_ptr<LaneChannel> channel;
  std::shared_ptr<std::atomic<bool>> finished;
  std::jthread thread;
};

LaneGuard start_lane(const std::shared_ptr<ServiceShared>& shared) {
  LaneGuard guard;
  guard.channel = std::make_shared<LaneChannel>();
  guard.finished = std::make_shared<std::atomic<bool>>(false);
  guard.thread = core::start_thread(
      "premiere lane", [shared, channel = guard.channel, finished = guard.finished](std::stop_token) {
        bridge::run_premiere_lane(shared, channel);
        finished->store(true);
      });
  return guard;
}

void drop_lane_guard(LaneGuard& guard) {
  if (!guard.channel) return;
  guard.channel->close_sender();
  if (guard.thread.joinable()) {
    const auto start = std::chrono::steady_clock::now();
    while (!guard.finished->load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (guard.finished->load()) {
      guard.thread.join();
    } else {
      guard.thread.detach();
    }
  }
  guard.channel.reset();
}

// Deletes door.json when the run ends.
struct DoorFileGuard {
  explicit DoorFileGuard(std::string folder) : data_folder(std::move(folder)) {}
  ~DoorFileGuard() { remove_door_file(data_folder); }
  DoorFileGuard(const DoorFileGuard&) = delete;
  DoorFileGuard& operator=(const DoorFileGuard&) = delete;
  std::string data_folder;
};

// Everything the main loop owns.
class Service {
 public:
  Service(ServiceInputs& in, ServiceEnv& env, std::shared_ptr<ServiceShared> shared,
          liveline::Liveline link, core::Secret seal_key, std::string update_pc_id)
      : in_(in), env_(env), shared_(std::move(shared)), link_(std::move(link)),
        seal_key_(std::move(seal_key)), update_pc_id_(std::move(update_pc_id)),
        update_client_(autoupdate::update_client(shared_->server, shared_->device_token)) {
    last_update_check_ = env_.clock.monotonic();
    watch_ = start_premiere_watch(env_.clock);
  }

  core::Result<core::Done> loop();

 private:
  enum class Route { kRetry, kRefused, kEnd };
  struct Routed {
    Route route;
    std::string end_text;  // for kEnd
  };

  bool stop_requested() const { return env_.stop.stop_requested(); }
  static core::Error end_of_run(const Routed& r) {
    return core::fail(r.end_text == ledger::kWriteFailedText ? "ledger_unavailable" : "service_ended",
                      r.end_text);
  }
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
  // Signs a record the loop answers itself and hands it to the sender.
  void sign_and_queue(const core::Json& envelope, const std::string& text, const StepOutcome& o, bool reoffer);
  void note_bundle_identity();
  // The places free for more records: the sender's, less one for each step
  // that is running and will queue its record.
  std::size_t results_room() const;
  // True when a poll can take something: a place for a record, and, after a
  // poll that left steps for want of room, a change of the room since. Else
  // waits for a change (at most a second, or until stopped) and gives false.
  bool wait_for_room();
  // Polls the steps, admitting only what the room holds.
  core::Result<std::vector<liveline::AdmittedStep>> poll_within_room();

  ServiceInputs& in_;
  ServiceEnv& env_;
  std::shared_ptr<ServiceShared> shared_;
  liveline::Liveline link_;
  core::Secret seal_key_;  // the loop's copy, for the announcements
  std::string update_pc_id_;
  autoupdate::UpdateClient update_client_;

  // Loop state.
  bool checkin_done_ = false;
  bool key_announced_ = false;
  std::optional<nanoseconds> bundle_time_;
  std::int64_t backoff_ = 1;
  nanoseconds last_update_check_{};
  std::optional<nanoseconds> refused_since_;
  bool sender_updater_pending_ = true;
  bool poller_pending_ = true;
  PremiereWatch watch_;
  // The device id and epoch the sealing key was last announced for.
  std::optional<std::pair<std::string, std::int64_t>> announced_for_;
  // Set when the last poll left steps for want of room: the room's change
  // count before that poll.
  std::optional<std::uint64_t> left_at_;
};

void Service::pause_after_error() {
  std::uint8_t b[4];
  env_.random.fill(b);
  std::uint32_t r = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                    std::uint32_t(b[3]) << 24;
  std::uint64_t ms = std::uint64_t(r) % std::uint64_t(backoff_ * 1000 + 1);
  env_.clock.sleep_for(std::chrono::milliseconds(ms), env_.stop);
  backoff_ = std::min<std::int64_t>(backoff_ * 2, 30);
}

Service::Routed Service::route_error(const std::string& text, bool log_offline) {
  // A ledger that can no longer be written admits nothing again in this
  // run, and would leave the service offline for good: end the run with
  // its text, so that a restart can bring the ledger back. Whichever call
  // found it (the bundle store of an announcement or a poll), the end is
  // the same.
  if (ledger::is_broken(*shared_->ledger)) return {Route::kEnd, std::string(ledger::kWriteFailedText)};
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
  if (!sender_updater_pending_) return;
  sender_updater_pending_ = false;
  pclog::start_sender(shared_->server, shared_->device_token);
  if (env_.start_updater) env_.start_updater(in_.data_folder, shared_->server, shared_->device_token, update_pc_id_);
}

void Service::enter_refused_state() {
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
  if (!*current || **current != in_.device_token) return std::string("changed");
  return std::nullopt;
}

bool Service::premiere_watch_says_end() {
  if (!in_.stop_with_premiere || running_steps()) return false;
  if (now() - watch_.last_check < 20s) return false;
  watch_.last_check = now();
  if (env_.premiere_running && env_.premiere_running()) {
    watch_.seen = true;
    return false;
  }
  if (watch_.seen) return true;
  return whole_seconds(now() - watch_.start) > 599;
}

std::string Service::enter_switched_off_state(const std::string& message) {
  const bool holds = message.size() == kCv1007.size() ? message == kCv1007
                                                      : message.find(kCv1007) != std::string::npos;
  if (!holds) return message;
  quiet::set_paused();
  quiet::set_state(quiet::ServiceState::kSwitchedOff);
  write_hold_file(in_.data_folder);
  pclog::warn(message + ": the door stays open and says so until this PC signs in again or out");
  nanoseconds last_recheck = now();
  for (;;) {
    if (stop_requested()) break;
    auto answer = signin::TokenCheck::kUndecided;
    if (now() - last_recheck >= 300s) {
      last_recheck = now();
      answer = signin::get_with_token(shared_->server, shared_->device_token);
    }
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
    if (watch_end || answer == signin::TokenCheck::kReached) break;
    if (current && (!*current || **current != in_.device_token)) break;
    env_.clock.sleep_for(1s, env_.stop);
  }
  quiet::set_state(quiet::ServiceState::kStopping);
  remove_door_file(in_.data_folder);
  return message;
}

void Service::sign_and_queue(const core::Json& envelope, const std::string& text, const StepOutcome& o,
                             bool reoffer) {
  auto record = sign_result(envelope, text, shared_->proof_key, o.status, o.code, o.message, o.data,
                            env_.clock.wall_ms() / 1000);
  if (record) (void)shared_->results.enqueue(PendingResult{std::move(*record), "", std::nullopt, reoffer});
}

// A record the sender turns away is no error: a record of that command is on
// its way already, or the server took one since it made this offer.
void Service::handle_steps(std::vector<liveline::AdmittedStep>& steps) {
  for (auto& step : steps) {
    if (step.left) break;  // not admitted: offered again later
    const core::Json& answer = step.answer;
    std::string status;
    if (answer.is_object() && answer.contains("status") && answer["status"].is_string())
      status = answer["status"].get<std::string>();
    const bool readable = step.envelope.has_value() && step.envelope->is_object();
    if (status == "execute") {
      if (readable) dispatch_step(shared_, *step.envelope, step.envelope_text);
    } else if (status == "running") {
      // running in this run: nothing to do
    } else if (status == "interrupted") {
      if (readable)
        sign_and_queue(*step.envelope, step.envelope_text,
                       error_outcome("interrupted", "this step was cut off before it finished", "interrupted"),
                       true);
    } else if (status == "done") {
      auto outcome = answer.find("outcome");
      if (outcome == answer.end() || !outcome->is_object()) continue;
      auto result = outcome->find("result");
      if (result == outcome->end() || !result->is_string()) continue;  // a skipped command
      auto body = outcome->find("body");
      PendingResult item{result->get<std::string>(),
                         body != outcome->end() && body->is_string() ? body->get<std::string>() : "",
                         std::nullopt, true};
      if (readable) item.envelope = *step.envelope;
      (void)shared_->results.enqueue(std::move(item));
    } else {
      std::string reason = "unknown";
      if (answer.is_object() && answer.contains("reason") && answer["reason"].is_string())
        reason = answer["reason"].get<std::string>();
      pclog::warn("a step was refused: " + reason);
      // A refusal answers this envelope, not an earlier offer of its command.
      if ((reason == "CV-1008" || reason == "command_conflict") && readable)
        sign_and_queue(*step.envelope, step.envelope_text,
                       error_outcome("refused", "this PC refused the step: " + reason, "refused"), false);
    }
  }
}

std::size_t Service::results_room() const {
  const std::uint64_t used = shared_->results.held() + shared_->running_steps.load();
  return used >= kMaxQueuedResults ? 0 : std::size_t(kMaxQueuedResults - used);
}

bool Service::wait_for_room() {
  const std::uint64_t seen = shared_->room.changes();
  if ((!left_at_ || *left_at_ != seen) && results_room() > 0) {
    left_at_.reset();
    return true;
  }
  // At most a second, so that the pass's other duties (the update hand-over,
  // the Premiere watch) still come round while the room stays full.
  (void)shared_->room.wait_change(seen, env_.stop, 1s);
  return false;
}

core::Result<std::vector<liveline::AdmittedStep>> Service::poll_within_room() {
  const std::uint64_t changes = shared_->room.changes();
  StepRoom::Free free = shared_->room.free();
  std::size_t places = results_room();
  bool left = false;
  // Each step the loop admits takes a place for its record, and a worker's
  // step one of its kind as well; a re-offered step that is running or whose
  // record is on its way takes nothing.
  auto room = [&](const core::Json& envelope) {
    const std::string key = command_key(envelope);
    if (shared_->room.holds(key) || shared_->results.holds(key)) return true;
    const StepKind kind = step_kind(envelope);
    const bool job = kind == StepKind::kJob || kind == StepKind::kFileCommand;
    const bool fits = places > 0 && (!job || free.jobs > 0) &&
                      (kind != StepKind::kFileCommand || free.file_commands > 0) &&
                      (kind != StepKind::kPremiere || free.premiere > 0);
    if (!fits) {
      left = true;
      return false;
    }
    --places;
    free.jobs -= job;
    free.file_commands -= kind == StepKind::kFileCommand;
    free.premiere -= kind == StepKind::kPremiere;
    return true;
  };
  shared_->results.note_poll();
  auto polled = liveline::poll_steps(link_, *shared_->ledger, room);
  if (left) left_at_ = changes;
  return polled;
}

// A refreshed bundle for another device id or epoch needs the sealing key
// announced again: the server keys the announcement by both.
void Service::note_bundle_identity() {
  if (!key_announced_ || !link_.bundle || !announced_for_) return;
  if (link_.bundle->device_id != announced_for_->first ||
      link_.bundle->device_epoch != announced_for_->second)
    key_announced_ = false;
}

core::Result<core::Done> Service::loop() {
  const std::string public_b64 = crypto::base64url_encode(crypto::ByteView(in_.proof_key.public_key));
  for (;;) {
    if (stop_requested()) return core::Done{};
    // A failed write of the ledger in any thread (an admission, the bundle
    // store, a finished step's save) ends the run at the next pass.
    if (ledger::is_broken(*shared_->ledger))
      return core::fail("ledger_unavailable", std::string(ledger::kWriteFailedText));
    // 1. Update hand-over.
    if (now() - last_update_check_ >= 60s && !running_steps()) {
      last_update_check_ = now();
      const std::function<bool()> premiere = env_.premiere_running ? env_.premiere_running : is_premiere_running;
      if (autoupdate::hand_over_to_updater(in_.data_folder, shared_->running_steps, update_client_, premiere)) {
        remove_hold_file(in_.data_folder, refused_since_.has_value());
        return core::Done{};
      }
    }

    // 2. Premiere watch.
    if (premiere_watch_says_end()) {
      (void)autoupdate::hand_over_to_updater(in_.data_folder, shared_->running_steps, update_client_,
                                             premiere_absent);
      remove_hold_file(in_.data_folder, refused_since_.has_value());
      return core::Done{};
    }

    // 3. Refused wait.
    bool recheck = false;
    if (refused_since_) {
      if (token_changed()) {
        pclog::info("the sign-in changed: the refused Helper ends");
        quiet::set_paused();
        quiet::set_state(quiet::ServiceState::kStopping);
        remove_door_file(in_.data_folder);
        return core::fail("refused", std::string(kCv1002));
      }
      if (whole_seconds(now() - *refused_since_) > 299) {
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
        if (routed.route == Route::kEnd) return end_of_run(routed);
        continue;
      }
      refused_since_.reset();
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
        tasteauto::start_poller(in_.data_folder, shared_->server, shared_->device_token);
      }
      backoff_ = 1;
      checkin_done_ = true;
    }

    // 6. Key announcement.
    if (!key_announced_) {
      std::string error;
      bool seal_key_refused = false;
      auto fetched = liveline::fetch_trust_bundle(link_);
      if (!fetched) {
        error = fetched.error().text;
      } else if (!link_.bundle) {
        error = "no trust bundle";
      } else {
        auto text = jobseal::sign_seal_key_announcement(seal_key_, in_.proof_key, link_.bundle->device_id,
                                                        link_.bundle->device_epoch, proof_key_id(public_b64));
        if (!text) {
          error = text.error().text;
        } else if (auto sent = brain::announce_seal_key(shared_->server, shared_->device_token, *text); !sent) {
          error = sent.error().text;
          seal_key_refused = error.find("status code 4") != std::string::npos;
        }
      }
      if (!error.empty()) {
        key_announced_ = false;
        if (!classify_refusal(error) && !ledger::is_broken(*shared_->ledger))
          pclog::warn("the sealing key could not be announced (retrying): " + error);
        // A server that turns the sealing key away does not know the proof
        // key it is signed with (it lost it, or its answer to the check-in
        // was not what it meant): check in again before the next try, or
        // the service would announce in vain until the server recovered.
        if (seal_key_refused && !classify_refusal(error)) checkin_done_ = false;
        auto routed = route_error(error, false);
        if (routed.route == Route::kEnd) return end_of_run(routed);
        continue;
      }
      bundle_time_ = now();
      key_announced_ = true;
      announced_for_ = std::make_pair(link_.bundle->device_id, link_.bundle->device_epoch);
    }

    // 7. Poll, or refresh the bundle once an hour.
    std::vector<liveline::AdmittedStep> steps;
    std::string error;
    if (bundle_time_ && whole_seconds(now() - *bundle_time_) <= 3599) {
      // Poll only when there is room: what the loop cannot start soon it
      // leaves with the server.
      if (!wait_for_room()) continue;  // the next pass looks again
      auto polled = poll_within_room();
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
    note_bundle_identity();
    if (!error.empty()) {
      auto routed = route_error(error, true);
      if (routed.route == Route::kEnd) return end_of_run(routed);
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
  if (at != std::string::npos && at + 7 <= text.size()) {
    bool digits = true;
    for (std::size_t i = at + 3; i < at + 7; ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
    if (digits) return "the Helper's ledger could not be opened (" + text.substr(at, 7) + ")";
  }
  return "the Helper's ledger could not be opened";
}

}  // namespace

// ===================================================================
// Run settings
// ===================================================================

std::string trim_white_space(std::string_view s) {
  // Each step reads one UTF-8 sequence; a byte that starts none counts alone
  // and is kept.
  auto next = [](std::string_view t, std::size_t at, char32_t* cp) -> std::size_t {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data() + at),
                              utf8proc_ssize_t(t.size() - at), &c);
    *cp = n > 0 ? char32_t(c) : char32_t(0xFFFD);
    return n > 0 ? std::size_t(n) : 1;
  };
  std::size_t begin = 0, keep_end = 0;
  bool seen = false;
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp = 0;
    std::size_t n = next(s, at, &cp);
    if (!is_white(cp)) {
      if (!seen) begin = at;
      seen = true;
      keep_end = at + n;
    }
    at += n;
  }
  return seen ? std::string(s.substr(begin, keep_end - begin)) : std::string();
}

std::vector<std::string> list_subfolders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& item : fsutil::list_folder(folder)) {
    if (auto p = fsutil::keep_folders(item)) out.push_back(*p);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return fsutil::path_less(a, b); });
  return out;
}

std::map<std::string, RegisteredProject> scan_projects_root(const std::string& projects_root) {
  std::map<std::string, RegisteredProject> found;
  const auto root_resolved = resolved(projects_root);
  for (const auto& client : list_subfolders(projects_root)) {
    for (const auto& shoot : list_subfolders(client)) {
      if (!is_folder(fsutil::join(shoot, "08_logs")) && !is_folder(fsutil::join(shoot, "01_raw_video")) &&
          !is_folder(fsutil::join(shoot, "00_brief")))
        continue;
      RegisteredProject project;
      project.root = shoot;

      const auto shoot_resolved = resolved(shoot);
      if (auto footage = resolved(fsutil::join(shoot, "01_raw_video")); footage && shoot_resolved &&
                                                                         !inside(*footage, *shoot_resolved))
        project.read_roots["_footage"] = footage->string();

      std::optional<std::string> brand;
      if (auto name = client_name(shoot); name && root_resolved) {
        std::string candidate = fsutil::join(fsutil::join(projects_root, *name), "_Brand");
        auto r = resolved(candidate);
        if (is_folder(candidate) && r && inside(*r, *root_resolved)) brand = candidate;
      }
      if (!brand) brand = fsutil::join(client, "_Brand");

      std::string library = fsutil::join(projects_root, "_Library");
      if (auto r = resolved(library); r && is_folder(r->string()))
        project.read_roots["_library"] = r->string();
      if (auto r = resolved(*brand); r && is_folder(r->string()))
        project.read_roots["_client"] = r->string();

      found[project_id(name_text(client), name_text(shoot))] = std::move(project);
    }
  }
  return found;
}

core::Result<HelperSettings> settings_from_json(const core::Json& merged,
                                                const std::string& program_path) {
  HelperSettings s;
  auto key = merged.find("directory_key");
  if (key == merged.end() || !key->is_string())
    return core::fail("settings_damaged", std::string(kSettingsKeyDamaged));
  auto decoded = canonjson::decode_base64url(key->get<std::string>(), 32);
  if (!decoded || !crypto::ed25519_valid_public_key(*decoded))
    return core::fail("settings_damaged", std::string(kSettingsKeyDamaged));
  std::copy(decoded->begin(), decoded->end(), s.directory_key.begin());

  auto bridge_member = merged.find("bridge");
  if (bridge_member != merged.end()) s.bridge = bridge::launch_from_settings(*bridge_member);
  if (!s.bridge) {
    std::string base = parent_twice(program_path);
    if (!base.empty()) s.bridge = bridge::default_launch(base);
  }

  auto projects = merged.find("projects");
  if (projects != merged.end() && projects->is_object()) {
    for (auto it = projects->begin(); it != projects->end(); ++it) {
      const core::Json& v = it.value();
      if (!v.is_object()) continue;
      auto root = v.find("root");
      if (root == v.end() || !root->is_string()) continue;
      RegisteredProject p;
      p.root = root->get<std::string>();
      auto reads = v.find("read_roots");
      if (reads != v.end() && reads->is_object()) {
        for (auto r = reads->begin(); r != reads->end(); ++r)
          if (r.value().is_string()) p.read_roots[r.key()] = r.value().get<std::string>();
      }
      s.projects[it.key()] = std::move(p);
    }
  }
  auto projects_root = merged.find("projects_root");
  if (projects_root != merged.end() && projects_root->is_string() &&
      !projects_root->get<std::string>().empty()) {
    for (auto& [id, p] : scan_projects_root(projects_root->get<std::string>()))
      s.projects.emplace(id, std::move(p));  // ids listed under `projects` win
  }

  auto server = merged.find("server");
  auto accepted = brain::check_server_address(
      server != merged.end() && server->is_string() ? server->get<std::string>() : std::string());
  if (!accepted) return accepted.error();
  s.server = *accepted;

  auto tools = merged.find("tools_root");
  if (tools != merged.end() && tools->is_string()) s.tools_root = tools->get<std::string>();
  return s;
}

core::Result<HelperSettings> load_settings(const std::string& data_folder) {
  auto merged = settings::read_helper_json(data_folder);
  if (!merged) return merged.error();
  if (!*merged) return core::fail("settings_missing", std::string(kSettingsMissing));
  auto program = platform::program_path();
  return settings_from_json(**merged, program ? *program : std::string());
}

// ===================================================================
// Step outcomes
// ===================================================================

std::string cut_message(std::string_view text) { return textfmt::first_chars(text, kMessageChars); }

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
  o.data = core::Json{{"body_sha256", sha256_hex(body)}};
  o.body = std::move(body);
  o.status = std::string(status);
  o.code = std::string(code);
  return o;
}

StepOutcome switched_off_outcome() {
  return error_outcome("interrupted", quiet::kPausedText, "interrupted");
}

StepOutcome file_command_outcome(FileCommandResult result) {
  if (auto* err = std::get_if<FileError>(&result)) {
    bool refused = err->code == "path_denied" || err->code == "invalid_arguments";
    return error_outcome(refused ? "refused" : "failed", err->message, err->code);
  }
  auto& answer = std::get<FileAnswer>(result);
  StepOutcome o = error_outcome("succeeded", "", "ok");
  o.data = std::move(answer.object);
  if (!answer.body.empty()) {
    if (!o.data.is_object()) o.data = core::Json::object();
    o.data["body_sha256"] = textfmt::to_hex(crypto::sha256(crypto::view(answer.body)));
  }
  o.body = std::move(answer.body);
  return o;
}

core::Json version_report_data() {
  return core::Json{{"arch", "aarch64"}, {"helper", std::string(constants::kVersion)}, {"os", "macos"}};
}

// ===================================================================
// Shared state of the service's threads
// ===================================================================

bool LaneChannel::send(LaneStep step) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (receiver_closed_ || sender_closed_) return false;
    queue_.push_back(std::move(step));
  }
  cv_.notify_one();
  return true;
}

std::optional<LaneStep> LaneChannel::receive() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !queue_.empty() || sender_closed_; });
  if (queue_.empty()) return std::nullopt;
  LaneStep step = std::move(queue_.front());
  queue_.pop_front();
  return step;
}

void LaneChannel::close_sender() {
  {
    std::lock_guard<std::mutex> l(mu_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

bool LaneChannel::sender_closed() {
  std::lock_guard<std::mutex> l(mu_);
  return sender_closed_;
}

void LaneChannel::close_receiver() {
  std::lock_guard<std::mutex> l(mu_);
  receiver_closed_ = true;
  queue_.clear();
}

ServiceShared::ServiceShared(std::string server_, std::string device_token_, std::string data_folder_,
                             crypto::Ed25519Key proof_key_, std::shared_ptr<ledger::ReplayLedger> ledger_,
                             platform::Clock& clock_, platform::Random& random_, Workers workers_)
    : server(std::move(server_)),
      device_token(std::move(device_token_)),
      data_folder(std::move(data_folder_)),
      proof_key(std::move(proof_key_)),
      clock(clock_),
      random(random_),
      workers(std::move(workers_)),
      ledger(std::move(ledger_)),
      transfer_agent(transfer_options()),
      results(*this) {}

ServiceShared::~ServiceShared() = default;

// ===================================================================
// Job slots and the worker pool
// ===================================================================

void acquire_job_slot() {
  JobSlots& s = slots();
  std::unique_lock<std::mutex> l(s.mu);
  s.wakeup.wait(l, [&] { return s.count < kJobSlots; });
  ++s.count;
}

void release_job_slot() {
  JobSlots& s = slots();
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.count > 0) --s.count;
  }
  s.wakeup.notify_one();
}

unsigned job_slots_held() {
  JobSlots& s = slots();
  std::lock_guard<std::mutex> l(s.mu);
  return s.count;
}

void run_on_worker(std::function<void()> work) {
  Pool& p = pool();
  bool start = false;
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.queue.push_back(std::move(work));
    // Idle threads take the queued work first; start one more only when
    // more work waits than there are idle threads.
    if (p.queue.size() > p.idle && p.threads < kWorkerThreads) {
      ++p.threads;
      start = true;
    }
  }
  if (start) {
    // The thread lives as long as the process.
    core::start_thread("step worker", pool_thread).detach();
  }
  p.cv.notify_one();
}

// ===================================================================
// Signed results
// ===================================================================

std::string proof_key_id(std::string_view public_key_b64url) {
  auto digest = crypto::sha256(crypto::view(public_key_b64url));
  return "pk_" + textfmt::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

core::Result<std::string> sign_result(const core::Json& envelope, std::string_view envelope_text,
                                      const crypto::Ed25519Key& proof_key, std::string_view status,
                                      std::string_view code, std::string_view message,
                                      const core::Json& data, std::int64_t finished_at) {
  core::Json record = core::Json::object();
  record["version"] = "1.0";
  for (const char* name : {"device_id", "device_epoch", "job_id", "command_id", "sequence"})
    record[name] = member_or_null(envelope, name);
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

bool send_result(ServiceShared& shared, std::string_view result_text, std::string_view body,
                 std::stop_token st) {
  static constexpr std::array<int, 5> kWaitSeconds = {0, 1, 2, 4, 8};
  http::Request req;
  req.method = "POST";
  req.url = shared.server + std::string(constants::kPathResults);
  brain::client_header(req, "Bearer " + shared.device_token);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = core::compact(core::Json{{"body", std::string(body)}, {"result", std::string(result_text)}});
  http::StreamOptions options;
  // A redirect would turn the post into a GET whose success says nothing
  // about the result: it is a failed try.
  options.follow_redirects = false;
  // A stop ends a request under way (libcurl asks at least once a second),
  // so the end of a run never waits for a slow server.
  options.on_progress = [&st](const http::Progress&) -> core::Status {
    if (st.stop_requested()) return core::fail("stopped", "the service is ending");
    return core::Done{};
  };
  for (int wait : kWaitSeconds) {
    if (wait > 0 && !shared.clock.sleep_for(std::chrono::seconds(wait), st)) return false;
    if (quiet::paused()) {
      pclog::warn(quiet::kPausedText);
      return false;
    }
    if (quiet::stopped()) {
      pclog::warn(quiet::kStoppedText);
      return false;
    }
    auto answer = shared.transfer_agent.stream(req, options);
    if (st.stop_requested()) return false;
    if (!answer) continue;  // no answer: try again
    if (answer->status >= 300 && answer->status < 400) continue;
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
  // The step counts as running, and keeps its room, until its record is
  // queued: the main loop must never see a place free that this record is
  // about to take. On every way out.
  struct Finished {
    ServiceShared& shared;
    const core::Json& envelope;
    ~Finished() {
      shared.running_steps.fetch_sub(1);
      shared.room.finished(command_key(envelope));
    }
  } finished{shared, envelope};
  const std::int64_t now = shared.clock.wall_ms() / 1000;
  auto result = sign_result(envelope, envelope_text, shared.proof_key, outcome.status, outcome.code,
                            outcome.message, outcome.data, now);
  if (!result) {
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
  // The loop admitted the step only with a place free for this record; one
  // turned away all the same is in the ledger for the server's next offer.
  if (!shared.results.enqueue(std::move(item)))
    pclog::warn("a result waits in the ledger for the server to offer its step again");
}

ResultSender::ResultSender(ServiceShared& shared)
    : shared_(shared),
      thread_(core::start_thread("result sender", [this](std::stop_token st) { run(st); })) {}

ResultSender::~ResultSender() { stop(); }

void ResultSender::stop() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string command_key(const core::Json& object) {
  return core::compact(core::Json::array({member_or_null(object, "device_id"),
                                          member_or_null(object, "device_epoch"),
                                          member_or_null(object, "command_id")}));
}

namespace {
// The command a record answers; a text that is no record is its own key.
std::string record_key(const std::string& result_text) {
  auto record = core::parse_json(result_text);
  if (!record || !record->is_object()) return result_text;
  return command_key(*record);
}
}  // namespace

bool ResultSender::enqueue(PendingResult item) {
  std::string key = record_key(item.result_text);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.size() + (busy_ ? 1 : 0) >= kMaxQueuedResults || pending_.count(key) != 0) return false;
    if (item.reoffer && taken_.count(key) != 0) return false;
    pending_.insert(std::move(key));
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
  return true;
}

std::size_t ResultSender::held() {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size() + (busy_ ? 1 : 0);
}

bool ResultSender::holds(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  return pending_.count(key) != 0;
}

void ResultSender::note_poll() {
  std::lock_guard<std::mutex> l(mu_);
  taken_.clear();
}

void ResultSender::wait_idle() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return queue_.empty() && !busy_; });
}

void ResultSender::run(std::stop_token st) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!cv_.wait(l, st, [&] { return !queue_.empty(); })) return;  // stopped
    PendingResult item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    l.unlock();
    const std::string key = record_key(item.result_text);
    bool taken = false;
    // Whichever way the send ends, the record's place is free again; the
    // room's mutex is taken after this one is given up, never inside it.
    auto done = [&] {
      l.lock();
      if (taken) taken_.insert(key);
      pending_.erase(key);
      busy_ = false;
      cv_.notify_all();
      l.unlock();
      shared_.room.changed();
      l.lock();
    };
    try {
      taken = send_result(shared_, item.result_text, item.body, st);
      if (taken && item.envelope) {
        // The server has it: keep only the record, the body is no longer needed.
        (void)ledger::resave_outcome(*shared_.ledger, *item.envelope,
                                     core::Json{{"result", item.result_text}});
      }
    } catch (...) {
      // This thread ends alone (its starter reports the failure); the
      // service goes on, and the record stays in the ledger for a re-offer.
      done();
      throw;
    }
    done();
  }
}

// ===================================================================
// The room of the workers' steps
// ===================================================================

StepKind step_kind(const core::Json& envelope) {
  if (!command_is_text(envelope)) return StepKind::kAtOnce;
  const std::string command = command_of(envelope);
  if (command == "media.job") return StepKind::kJob;
  if (is_file_command(command)) return StepKind::kFileCommand;
  if (command == "premiere.call") return StepKind::kPremiere;
  return StepKind::kAtOnce;
}

void StepRoom::started(const std::string& key, StepKind kind) {
  std::lock_guard<std::mutex> l(mu_);
  steps_[key] = kind;
}

void StepRoom::finished(const std::string& key) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (steps_.erase(key) == 0) return;
    ++changes_;
  }
  cv_.notify_all();
}

bool StepRoom::holds(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  return steps_.count(key) != 0;
}

StepRoom::Free StepRoom::free() {
  unsigned jobs = 0, files = 0, premiere = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [key, kind] : steps_) {
      jobs += kind == StepKind::kJob || kind == StepKind::kFileCommand;
      files += kind == StepKind::kFileCommand;
      premiere += kind == StepKind::kPremiere;
    }
  }
  auto left = [](unsigned limit, unsigned used) { return used >= limit ? 0u : limit - used; };
  return Free{left(kJobSteps, jobs), left(kFileCommandSteps, files), left(kPremiereSteps, premiere)};
}

void StepRoom::changed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++changes_;
  }
  cv_.notify_all();
}

std::uint64_t StepRoom::changes() {
  std::lock_guard<std::mutex> l(mu_);
  return changes_;
}

bool StepRoom::wait_change(std::uint64_t seen, std::stop_token st, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, st, limit, [&] { return changes_ != seen; });
}

// ===================================================================
// Step workers
// ===================================================================

void job_thread(StepWork work) {
  StepOutcome outcome;
  {
    JobSlot slot;  // freed on every way out of the work
    outcome = work.shared->workers.media_job
                  ? work.shared->workers.media_job(*work.shared, work.settings, work.envelope)
                  : unsupported();
  }
  finish_step(*work.shared, work.envelope, work.envelope_text, std::move(outcome));
}

std::shared_ptr<std::shared_mutex> project_lock(ServiceShared& shared, const std::string& project_id) {
  std::lock_guard<std::mutex> l(shared.project_locks_mu);
  auto& lock = shared.project_locks[project_id];
  if (!lock) lock = std::make_shared<std::shared_mutex>();
  return lock;
}

namespace {
// File commands run one at a time, whatever their project. Taken before the
// job slot, so that file commands waiting for their turn hold no slot.
std::mutex g_file_commands_mu;
}  // namespace

void file_command_thread(StepWork work) {
  StepOutcome outcome;
  {
    // One file command at a time, then a job slot, then the project's own
    // lock, held exclusively, so that it waits for a running media job of
    // the project (and a job waits for it). The slot before the project's
    // lock, as in a media job: see ServiceShared::project_locks.
    std::lock_guard<std::mutex> one_at_a_time(g_file_commands_mu);
    JobSlot slot;
    std::unique_lock<std::shared_mutex> project;
    if (auto pid = work.envelope.find("project_id"); pid != work.envelope.end() && pid->is_string())
      project = std::unique_lock<std::shared_mutex>(*project_lock(*work.shared, pid->get<std::string>()));
    if (quiet::paused() || quiet::stopped()) {
      outcome = error_outcome("interrupted", quiet::kPausedText, "interrupted");
    } else if (work.shared->workers.file_command) {
      const core::Json& env = work.envelope;
      std::optional<ProjectRef> project;
      auto pid = env.find("project_id");
      if (pid != env.end() && pid->is_string()) {
        auto found = work.settings.projects.find(pid->get<std::string>());
        if (found != work.settings.projects.end()) project = ProjectRef{found->first, &found->second};
      }
      auto args = env.find("arguments");
      outcome = file_command_outcome(work.shared->workers.file_command(
          command_of(env), args != env.end() ? *args : core::Json(), project,
          fsutil::join(work.shared->data_folder, "backups"), *work.shared));
    } else {
      outcome = unsupported();
    }
  }
  finish_step(*work.shared, work.envelope, work.envelope_text, std::move(outcome));
}

void dispatch_step(const std::shared_ptr<ServiceShared>& shared, const core::Json& envelope,
                   std::string_view envelope_text) {
  // Raised here once per step; finish_step lowers it and frees the room.
  shared->running_steps.fetch_add(1);
  if (const StepKind kind = step_kind(envelope); kind != StepKind::kAtOnce)
    shared->room.started(command_key(envelope), kind);
  auto settings = load_settings(shared->data_folder);
  if (!settings) {
    finish_step(*shared, envelope, envelope_text,
                error_outcome("refused", settings.error().text, "ledger_unavailable"));
    return;
  }
  const std::string command = command_of(envelope);
  const bool text = command_is_text(envelope);
  // A step whose work ends abnormally never reaches finish_step; its pool
  // thread goes on with the next step, so its room is free again.
  struct RoomBack {
    std::shared_ptr<ServiceShared> shared;
    std::string key;
    ~RoomBack() { shared->room.finished(key); }
  };
  if (text && command == "media.job" && shared->workers.media_job) {
    run_on_worker([work = StepWork{std::move(*settings), envelope, std::string(envelope_text), shared},
                   key = command_key(envelope)]() mutable {
      RoomBack back{work.shared, key};
      job_thread(std::move(work));
    });
  } else if (text && is_file_command(command) && shared->workers.file_command) {
    run_on_worker([work = StepWork{std::move(*settings), envelope, std::string(envelope_text), shared},
                   key = command_key(envelope)]() mutable {
      RoomBack back{work.shared, key};
      file_command_thread(std::move(work));
    });
  } else if (text && command == "premiere.call" && shared->lane) {
    if (!shared->lane->send(LaneStep{std::string(envelope_text), std::move(*settings), envelope})) {
      finish_step(*shared, envelope, envelope_text,
                  error_outcome("failed", "the Premiere lane has stopped: restart the Helper",
                                "tool_failed"));
    }
  } else if (text && command == "version.report") {
    StepOutcome o = error_outcome("succeeded", "", "ok");
    o.data = version_report_data();
    finish_step(*shared, envelope, envelope_text, std::move(o));
  } else {
    finish_step(*shared, envelope, envelope_text, unsupported());
  }
}

// ===================================================================
// The service
// ===================================================================

void remove_door_file(const std::string& data_folder) {
  ::unlink(in_data(data_folder, kDoorFileName).c_str());
}

void remove_hold_file(const std::string& data_folder, bool when) {
  if (when) ::unlink(in_data(data_folder, kHoldFileName).c_str());
}

std::string update_pc_id(const crypto::PublicKey& public_key) {
  return textfmt::to_hex(crypto::sha256(crypto::ByteView(public_key))).substr(0, 32);
}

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
  w.last_check = w.start - 20s;
  return w;
}

bool is_premiere_line(std::string_view line) {
  constexpr std::string_view kMarker = ".app/Contents/MacOS/";
  constexpr std::string_view kName = "Adobe Premiere Pro";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return false;
  auto rest = line.substr(at + kMarker.size());
  if (!rest.starts_with(kName)) return false;
  rest.remove_prefix(kName.size());
  // The caller trims the line, so trimming both ends here is the same as
  // trimming the start.
  const std::string tail = trim_white_space(rest);
  rest = tail;
  if (rest == "(Beta)") return true;
  if (rest.size() != 4) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_premiere_running() {
  auto out = platform::run_ps(platform::system_spawner(), {"-axo", "comm="});
  if (!out) return false;
  std::string text = textfmt::lossy_utf8(*out);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (is_premiere_line(trim_white_space(line))) return true;  // "\r" is white space too
  }
  return false;
}

bool premiere_absent() { return false; }

core::Result<std::optional<std::string>> current_device_token(const SignInSource& source) {
  if (source.from_stdin) return std::optional<std::string>(source.given_token);
  auto entry = keystore::read_signin_entry(source.service, keystore::kDeviceToken);
  if (!entry) return entry.error();
  if (!*entry) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*entry)->text()));
}

ServiceEnv system_env() {
  Workers workers;
  workers.file_command = files::service_worker;
  workers.media_job = [](ServiceShared& shared, const HelperSettings& settings, const core::Json& envelope) {
    return jobs::run_media_job(shared, settings, envelope, platform::system_spawner());
  };
  return ServiceEnv{platform::system_clock(), platform::system_random(), platform::system_spawner(),
                    std::move(workers), is_premiere_running, true, {}, autoupdate::start_update_thread};
}

core::Result<core::Done> run_service(ServiceInputs in, ServiceEnv& env) {
  const std::string& data = in.data_folder;
  // 1. The data folder.
  {
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    struct stat st{};
    if (::stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return core::fail("no_data_folder", "the Helper's data folder could not be made");
  }
  // 2-4. The lock. 0666 before the mask: another copy of this user's must
  // be able to open it to find it taken.
  // O_NONBLOCK and a regular file only: a FIFO or a device planted as the
  // lock must not hang the start.
  core::Fd lock(::open(in_data(data, kLockFileName).c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  struct stat lock_st{};
  if (!lock.valid() || ::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode))
    return core::fail("data_folder_unusable", "the Helper's data folder could not be used");
  {
    struct stat st{};
    const bool hold = ::stat(in_data(data, kHoldFileName).c_str(), &st) == 0;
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
  auto seed = crypto::ByteView(in.proof_key.secret_key.data(), crypto::kEd25519SeedBytes);
  core::Secret loop_seal_key = jobseal::derive_seal_key(seed);
  brain::set_seal_key(*link, jobseal::derive_seal_key(seed));

  // The shared state's own copy of the proof key.
  auto shared_key = crypto::ed25519_from_seed(seed);
  if (!shared_key) return shared_key.error();

  // 15. The private-temp wipe thread. Detached at once: it shares nothing
  // with the run but the log, and its handle must not outlive the run on any
  // way out (the signal thread ends the process with _exit, past every
  // handle of this frame; a finished thread never joined is a leak).
  if (std::optional<std::jthread> wipe = privtemp::start_wipe_thread(data); wipe && wipe->joinable())
    wipe->detach();

  // 16. The shared state and the trust-bundle store.
  auto shared = std::make_shared<ServiceShared>(settings->server, in.device_token, data,
                                                std::move(*shared_key), std::move(*opened), env.clock,
                                                env.random, env.workers);
  brain::set_bundle_store(*link, [weak = std::weak_ptr<ServiceShared>(shared)](
                                     const std::string& device, std::int64_t epoch,
                                     std::int64_t generation) -> core::Result<bool> {
    auto s = weak.lock();
    if (!s) return core::fail("ledger_unavailable", std::string(ledger::kNotAvailableText));
    return ledger::bundle_epoch_store(*s->ledger, device, epoch, generation);
  });

  // 17.
  quiet::set_state(quiet::ServiceState::kConnecting);
  // 18. The panel's door. It lives as long as the process (its threads read
  // the clock and the random source), so it gets the system's; the service
  // runs on without a door that cannot open.
  std::optional<DoorFileGuard> door_guard;
  if (auto opened = door::open_door(data, settings->server, in.device_token, platform::system_clock(),
                                    platform::system_random())) {
    door_guard.emplace(data);
  } else {
    pclog::error(opened.error().text);
  }
  // 19. The Premiere lane.
  LaneGuard lane = start_lane(shared);
  shared->lane = lane.channel;

  // 20.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  pclog::info("ready");

  // 21-22.
  core::Result<core::Done> result = core::Done{};
  {
    Service service(in, env, shared, std::move(*link), std::move(loop_seal_key), pc_id);
    result = service.loop();
  }
  drop_lane_guard(lane);
  door_guard.reset();  // door.json goes
  // The way out: the lock is released before anything can wait on the
  // network; then the main loop's share goes (with the last share the
  // result sender stops, cutting off a request under way within a second)
  // and the keys are wiped as their holders go.
  lock.reset();
  shared.reset();
  return result;
}

}  // namespace runner
