#pragma once
// runner: the `run` service. It takes the Helper's lock, checks in with the
// server, announces its keys, polls for steps, admits each envelope through
// the replay ledger, hands every admitted step to its worker and turns each
// outcome into a signed result record that it stores and sends.
//
// This header holds the service's vocabulary, in the order a step meets it:
// the run settings, step outcomes, the shared state of the service's
// threads, the job slots, the signed results, the step workers, the service
// states' waits, and the service itself with its main loop.
//
// Threads: the main loop owns the server link and its own loop state; it
// shares ServiceShared (reference-counted) with the step workers, the
// Premiere lane and the result sender. See each section for its locks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "pipeline/http.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "premiere/bridge.h"

namespace ledger {
class ReplayLedger;
}

namespace runner {

// ===================================================================
// Run settings: what one service run (and every step) reads of helper.json.
// ===================================================================

struct RegisteredProject {
  std::string root;                               // the project's folder
  std::map<std::string, std::string> read_roots;  // extra folders file commands may read
};

struct HelperSettings {
  std::string server;               // the accepted server address
  crypto::PublicKey directory_key{};  // the server's Ed25519 key
  std::string tools_root;           // "" when absent
  std::map<std::string, RegisteredProject> projects;  // by project id
  std::optional<bridge::BridgeLaunch> bridge;
};

inline constexpr std::string_view kSettingsMissing = "this PC's Helper settings are missing";
inline constexpr std::string_view kSettingsKeyDamaged =
    "the server's key in the Helper settings is damaged";

// Reads the merged Helper settings of `data_folder` and scans the projects
// folder. Fails with kSettingsMissing, kSettingsKeyDamaged, a reading failure
// of the settings file, or the server address rule's text.
core::Result<HelperSettings> load_settings(const std::string& data_folder);
// As above, from an already merged settings object; `program_path` is the
// running program (for the default bridge launch), "" when unknown.
core::Result<HelperSettings> settings_from_json(const core::Json& merged,
                                                const std::string& program_path);
// Every shoot folder below `projects_root` by project id. Never fails.
std::map<std::string, RegisteredProject> scan_projects_root(const std::string& projects_root);
// The sub-folders of `folder` (links to folders included), sorted by path;
// empty when it cannot be read.
std::vector<std::string> list_subfolders(const std::string& folder);

// ===================================================================
// Step outcomes
// ===================================================================

inline constexpr std::size_t kMessageChars = 300;

struct StepOutcome {
  std::string message;  // for the editor and the server
  std::string body;     // the step's output text, often empty
  core::Json data = core::Json::object();
  std::string status;   // "succeeded", "failed", "refused" or "interrupted"
  std::string code;     // "ok", "timed_out", "tool_failed", ...
};

// The message cut to its first 300 Unicode scalar values; empty body and data.
StepOutcome error_outcome(std::string_view status, std::string_view message, std::string_view code);
// Data {"body_sha256": hex SHA-256 of the body}; the message is not cut.
StepOutcome body_outcome(std::string_view status, std::string_view code, std::string_view message,
                         std::string body);
// "interrupted" / "interrupted" with the paused text.
StepOutcome switched_off_outcome();
// The first 300 Unicode scalar values of `text` (invalid UTF-8 counts byte by byte).
std::string cut_message(std::string_view text);

// ===================================================================
// Shared state of the service's threads
// ===================================================================

struct ServiceShared;

// One finished record waiting to be sent. With an envelope, the stored
// outcome is shrunk to the result alone once the server took it.
struct PendingResult {
  std::string result_text;
  std::string body;
  std::optional<core::Json> envelope;
  // The answer to a step the server offered again: not sent when the server
  // took a record of its command after the poll that offered it began (the
  // offer was made before the server had it).
  bool reoffer = false;
};

// The most records the sender holds at once, the one being sent included.
// The main loop admits a step only while a place is free for its record
// (see StepRoom), so a finished step's record always finds one.
inline constexpr std::size_t kMaxQueuedResults = 256;

// The command a result record or an envelope is about: the compact JSON of
// its device id, epoch and command id.
std::string command_key(const core::Json& record_or_envelope);

// The result road's sender: one thread that takes finished records from a
// queue and sends them one after another, so that a slow server delays
// results only, never check-in and polling. It holds at most one record per
// command (device id, epoch and command id of the record). Thread-safe.
class ResultSender {
 public:
  explicit ResultSender(ServiceShared& shared);
  ~ResultSender();  // stop()
  // Stops the thread and waits for it: a wait between tries ends at once,
  // a request under way within a second. What is still queued is dropped;
  // the ledger holds every finished step's record for the server's re-offer.
  void stop();
  // False (and nothing queued) when a record of the same command is queued
  // or being sent already, when kMaxQueuedResults are held, or for a
  // re-offer whose command's record was taken since note_poll.
  bool enqueue(PendingResult item);
  // The records held now: queued and being sent.
  std::size_t held();
  // True while a record of the command (command_key) is queued or being sent.
  bool holds(const std::string& key);
  // Called just before each poll: forgets which commands' records were
  // taken before it.
  void note_poll();
  // Waits until the queue is empty and no send is under way (tests, shutdown).
  void wait_idle();

 private:
  void run(std::stop_token st);
  ServiceShared& shared_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PendingResult> queue_;  // guarded by mu_
  // The command keys of the queued records and of the one being sent.
  std::set<std::string> pending_;  // guarded by mu_
  // The command keys whose records the server took since the last poll began.
  std::set<std::string> taken_;  // guarded by mu_
  bool busy_ = false;                // guarded by mu_
  std::jthread thread_;
};

// Where a step does its work, for the room the main loop keeps for it.
enum class StepKind {
  kAtOnce,       // answered on the main loop's thread: version.report, refusals
  kJob,          // media.job: a job slot
  kFileCommand,  // file.*: the one file-command turn, then a job slot
  kPremiere,     // premiere.call: the Premiere lane
};
StepKind step_kind(const core::Json& envelope);

// The most steps of each kind that may be admitted and not yet finished:
// those the workers run and one waiting behind each worker. A step admitted
// beyond them would only wait in memory, and be cut off by a crash.
inline constexpr unsigned kJobSteps = 8;          // 4 job slots, 4 waiting
inline constexpr unsigned kFileCommandSteps = 2;  // one turn, one waiting
inline constexpr unsigned kPremiereSteps = 2;     // the lane, one waiting

// The steps handed to workers and not finished yet, by command key, and a
// count of the changes that free room (a step finished, a record sent), so
// that the main loop polls again only when there is room. Thread-safe; its
// mutex is taken alone.
class StepRoom {
 public:
  struct Free {
    unsigned jobs = 0;           // media jobs and file commands together
    unsigned file_commands = 0;  // of which file commands
    unsigned premiere = 0;
  };
  // Counts a step from its dispatch until finished() with its key.
  void started(const std::string& key, StepKind kind);
  void finished(const std::string& key);  // a key not counted is ignored
  bool holds(const std::string& key);
  Free free();
  // A change that frees room (the result sender's).
  void changed();
  std::uint64_t changes();
  // Waits until changes() differs from `seen`, at most `limit`; false when
  // stopped or out of time first.
  bool wait_change(std::uint64_t seen, std::stop_token st, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, StepKind> steps_;  // guarded by mu_
  std::uint64_t changes_ = 0;              // guarded by mu_
};

// The size and modified time a tool had when it last passed its check.
struct ToolStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
};

// What a file command gives: an answer (a JSON object and a body text) or
// an error (a code word such as "path_denied" and a message).
struct FileAnswer {
  core::Json object = core::Json::object();
  std::string body;
};
struct FileError {
  std::string code;
  std::string message;
};
using FileCommandResult = std::variant<FileAnswer, FileError>;

// A registered project as a file command sees it.
struct ProjectRef {
  std::string id;
  const RegisteredProject* project = nullptr;
};

// The work of the subsystems that run steps. An empty function means the
// command is not available in this build: its steps are refused with
// "unsupported_command".
struct Workers {
  // Runs one media.job on its job thread, between taking and freeing a slot;
  // every failure is an outcome.
  std::function<StepOutcome(ServiceShared&, const HelperSettings&, const core::Json& envelope)>
      media_job;
  // Runs one file command: the command name ("" when not text), the
  // envelope's `arguments`, the project named by `project_id` (none when
  // not registered) and the backups folder.
  std::function<FileCommandResult(const std::string& command, const core::Json& arguments,
                                  const std::optional<ProjectRef>& project,
                                  const std::string& backups_folder, ServiceShared& shared)>
      file_command;
};

// The outcome of a file command's result: an error is "refused" for
// "path_denied" and "invalid_arguments", else "failed"; an answer is
// "succeeded" with its object as data (plus `body_sha256` when the body is
// not empty) and its body.
StepOutcome file_command_outcome(FileCommandResult result);

struct LaneStep {
  std::string envelope_text;
  HelperSettings settings;
  core::Json envelope;
};

// The Premiere lane channel: unbounded, one sender, one receiver.
class LaneChannel {
 public:
  // False when the receiving side has ended.
  bool send(LaneStep step);
  // The next step; none once the sender closed and the channel is empty.
  std::optional<LaneStep> receive();
  void close_sender();
  void close_receiver();
  // True once the sender closed (the service is ending).
  bool sender_closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LaneStep> queue_;  // guarded by mu_
  bool sender_closed_ = false;  // guarded by mu_
  bool receiver_closed_ = false;  // guarded by mu_
};

// The state one service run shares with its step workers, the Premiere lane
// and the result sender. Created once the ledger and the server link exist;
// reference-counted. The first fields are fixed at creation and only read.
struct ServiceShared {
  ServiceShared(std::string server, std::string device_token, std::string data_folder,
                crypto::Ed25519Key proof_key, std::shared_ptr<ledger::ReplayLedger> ledger,
                platform::Clock& clock, platform::Random& random, Workers workers);
  ~ServiceShared();
  ServiceShared(const ServiceShared&) = delete;
  ServiceShared& operator=(const ServiceShared&) = delete;

  const std::string server;
  const std::string device_token;
  const std::string data_folder;
  const crypto::Ed25519Key proof_key;  // signs results
  platform::Clock& clock;
  platform::Random& random;
  const Workers workers;
  // The replay ledger; it takes its own mutex for every operation.
  const std::shared_ptr<ledger::ReplayLedger> ledger;
  // For result requests and the step workers' requests: 120 s per request.
  http::Agent transfer_agent;

  // Lock order of the step workers, one for media jobs and file commands:
  // a job slot, then the project's lock (held for the whole work), then,
  // inside a media job, the tool cache mutex briefly. A file command takes
  // the file-command mutex (runner.cpp) before its slot. Never the other way
  // round: a worker that held a project's lock while it waited for a slot
  // could wait for ever behind slot holders that wait for that lock.
  // project_locks_mu is held only while the map is read or changed; the
  // ledger's mutex only after the slot is given back (finish_step).
  std::mutex project_locks_mu;
  std::map<std::string, std::shared_ptr<std::shared_mutex>> project_locks;  // guarded by project_locks_mu
  std::mutex tool_cache_mu;
  std::map<std::string, ToolStamp> tool_cache;  // guarded by tool_cache_mu

  // Dispatched steps whose outcome is not finished yet (until its record is
  // queued).
  std::atomic<std::uint64_t> running_steps{0};
  // The workers' steps not finished yet; it bounds what the loop admits.
  StepRoom room;

  // Set while the lane thread runs; steps are sent through it.
  std::shared_ptr<LaneChannel> lane;

  // Last: its thread uses the fields above and is stopped first.
  ResultSender results;
};

// ===================================================================
// Job slots: at most 4 media jobs and file commands do their work at once.
// ===================================================================

inline constexpr unsigned kJobSlots = 4;

// Returns once the caller holds a slot.
void acquire_job_slot();
// Gives one slot back (never below 0) and wakes one waiter.
void release_job_slot();
// The slots held now (tests).
unsigned job_slots_held();

// Holds a slot from construction to destruction.
class JobSlot {
 public:
  JobSlot() { acquire_job_slot(); }
  ~JobSlot() { release_job_slot(); }
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
};

// The threads that step workers run on: a bounded pool, so a steps answer
// with hundreds of jobs does not start hundreds of threads. Its size leaves
// room beside the 4 slot holders for threads that finish their steps.
inline constexpr unsigned kWorkerThreads = 8;
// Runs `work` on a pool thread (started on first need, kept for the process).
void run_on_worker(std::function<void()> work);

// ===================================================================
// Signed results
// ===================================================================

inline constexpr std::string_view kResultLabel = "Corvane.result.v1.0";

// "pk_" and the hex of the first 16 bytes of the SHA-256 of the public key's
// base64url text.
std::string proof_key_id(std::string_view public_key_b64url);

// The canonical text of the 16-member result record of a step, signed with
// the proof key. Fails with the canonical encoder's word, or "not valid text".
core::Result<std::string> sign_result(const core::Json& envelope, std::string_view envelope_text,
                                      const crypto::Ed25519Key& proof_key, std::string_view status,
                                      std::string_view code, std::string_view message,
                                      const core::Json& data, std::int64_t finished_at);

// Sends one result, at most 5 tries with waits of 0, 1, 2, 4 and 8 s before
// them; true when the server took it. Gives up at once when paused or
// stopped (logged) or on a 4xx answer (logged). A stop request ends a wait.
bool send_result(ServiceShared& shared, std::string_view result_text, std::string_view body,
                 std::stop_token st = {});

// Ends a step: signs the outcome (or the fallback "the answer could not be
// signed"), saves it in the ledger, hands it to the result sender, and then
// lowers the running-steps counter and frees the step's room. A result that
// could not be saved is still sent: the step's work is done.
void finish_step(ServiceShared& shared, const core::Json& envelope, std::string_view envelope_text,
                 StepOutcome outcome);

// ===================================================================
// Step workers
// ===================================================================

// The work of one job or file-command step.
struct StepWork {
  HelperSettings settings;
  core::Json envelope;
  std::string envelope_text;
  std::shared_ptr<ServiceShared> shared;
};

// Runs one media job: takes a job slot, then (inside the job) the
// project's lock.
void job_thread(StepWork work);
// Runs one file command: one at a time, and never beside a media job of the
// same project: it takes a job slot, then the project's lock exclusively.
void file_command_thread(StepWork work);
// The lock of one project (made on first use); held for the whole work of a
// media job or a file command of the project.
std::shared_ptr<std::shared_mutex> project_lock(ServiceShared& shared, const std::string& project_id);

// Hands one step that the ledger answered "execute" to where it runs: raises
// the running-steps counter once, counts the step in the room of its kind,
// loads the settings afresh and dispatches by command name (a worker
// thread, the lane, or answered at once).
void dispatch_step(const std::shared_ptr<ServiceShared>& shared, const core::Json& envelope,
                   std::string_view envelope_text);

// The data of a version.report answer.
core::Json version_report_data();

// ===================================================================
// The service
// ===================================================================

struct SignInSource {
  bool from_stdin = false;
  std::string given_token;  // the token given on standard input
  std::string service;      // the keystore service name
};

// The current device token: the given one, or the keystore entry read
// afresh (none when it is missing). Fails with the keystore's text.
core::Result<std::optional<std::string>> current_device_token(const SignInSource& source);

struct ServiceInputs {
  std::string data_folder;
  std::string device_token;
  crypto::Ed25519Key proof_key;
  bool stop_with_premiere = false;
  SignInSource sign_in;
};

// What the service takes from the system. The verb `run` gives the real
// pieces; tests give fakes and may stop the loop.
struct ServiceEnv {
  platform::Clock& clock;
  platform::Random& random;
  platform::Spawner& spawner;
  Workers workers;
  // Answers whether Premiere runs (the Premiere watch with --stop-with-premiere).
  std::function<bool()> premiere_running;
  // Off in tests that run the service inside the test process: no signal
  // thread and the signal mask is left alone.
  bool signal_thread = true;
  // A stop request ends the main loop at its next pass with success (tests).
  std::stop_token stop;
  // Starts the updater thread (data folder, server, device token, update PC
  // id); empty: no updater (tests that run the service in their process).
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>
      start_updater;
};

// The real environment of the verb `run`.
ServiceEnv system_env();

// The service of the verb `run`. Success when it ended normally (also when
// another copy runs: it prints "already running"), else the error text. The
// proof key's secret is wiped on every way out.
core::Result<core::Done> run_service(ServiceInputs inputs, ServiceEnv& env);

// Deletes door.json in the data folder, ignoring every failure.
void remove_door_file(const std::string& data_folder);
// When `when` is true, deletes switched-off.hold, ignoring failures.
void remove_hold_file(const std::string& data_folder, bool when);

// The first 32 hex digits of the SHA-256 of the proof key's public key.
std::string update_pc_id(const crypto::PublicKey& public_key);

// True when the text of a server error means a refusal.
bool classify_refusal(std::string_view error_text);

struct PremiereWatch {
  std::chrono::nanoseconds start{};
  std::chrono::nanoseconds last_check{};
  bool seen = false;
};
PremiereWatch start_premiere_watch(platform::Clock& clock);
// True when a line of `ps -axo comm=`, trimmed of white space, shows Adobe
// Premiere Pro.
bool is_premiere_line(std::string_view line);
bool is_premiere_running();
bool premiere_absent();

// `text` without Unicode white space at both ends (the text is UTF-8).
std::string trim_white_space(std::string_view text);

inline constexpr std::string_view kLockFileName = "helper.lock";
inline constexpr std::string_view kHoldFileName = "switched-off.hold";
inline constexpr std::string_view kDoorFileName = "door.json";

}  // namespace runner
