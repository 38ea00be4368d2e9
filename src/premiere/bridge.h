#pragma once
// bridge: how the Premiere bridge is started. A BridgeLaunch comes from the
// `bridge` member of the Helper settings when that is usable, otherwise from
// the default layout next to the Helper's own program (default_launch).
//
// A BridgeProcess is one running bridge child: the Helper speaks MCP with it,
// one JSON-RPC 2.0 message per line on its standard input and output, after
// an `initialize` handshake. Two detached reader threads take its standard
// output (every line goes to the answers channel; log notifications and
// plain text lines also to the PC log) and its standard error (to the PC
// log).
//
// Threads: a BridgeProcess belongs to the Premiere lane's thread alone; its
// readers share only the answers channel (its own lock) and the PC log. The
// other functions read only their arguments and the environment.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/atrest.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/spawn.h"
#include "premiere/bridgepid.h"

namespace runner {
struct ServiceShared;
class LaneChannel;
struct LaneStep;
struct StepOutcome;
}  // namespace runner

namespace bridge {

inline constexpr std::uint64_t kDefaultLimitS = 1800;
inline constexpr const char* kTempDirVariable = "PREMIERE_TEMP_DIR";

struct BridgeLaunch {
  std::string program;                                     // the program to run
  std::vector<std::string> args;                           // its arguments, in order
  std::vector<std::pair<std::string, std::string>> env;    // added to the child's environment
  std::uint64_t limit_s = kDefaultLimitS;                  // how long a call may stay silent
  bool operator==(const BridgeLaunch&) const = default;
};

// The launch of a settings `bridge` member: an object whose `program` is a
// text and whose `args` is an array. The text elements of `args` in order;
// the text members of `env` in byte order of their names; `limit_s` when it
// is a whole number of 0 or more, else 1800. None for any other member,
// including a present but incomplete one.
std::optional<BridgeLaunch> launch_from_settings(const core::Json& member);

// Reads one environment variable: none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// This process's environment.
std::optional<std::string> process_env(std::string_view name);

// The default launch below `root` (the folder two levels above the Helper's
// program): node at node/node.exe, node/bin/node or node/node (the first
// regular file wins) running bridge/node_modules/premiere-pro-mcp/dist/
// index.js, with PREMIERE_TEMP_DIR set to this process's own value when it
// is valid UTF-8 and not blank, else to the bridge folder in the Corvane
// support folder of HOME. None when the program, the script or a value for
// PREMIERE_TEMP_DIR is missing.
std::optional<BridgeLaunch> default_launch(const std::filesystem::path& root,
                                           const EnvLookup& env = process_env);

// ---------------------------------------------------------------- the bridge process

// The kinds of bridge failure, as the reason word of a core::Error whose
// text is the bridge's or the tool's own words (PremiereSaidNo), the
// operation key (CutOff, made by the lane only) or what went wrong
// (Unreachable).
inline constexpr std::string_view kPremiereSaidNo = "premiere_said_no";
inline constexpr std::string_view kCutOff = "cut_off";
inline constexpr std::string_view kUnreachable = "unreachable";

inline constexpr std::string_view kNotSetUp = "Corvane Bridge is not set up on this PC";
inline constexpr std::string_view kCouldNotStart = "Corvane Bridge could not start: ";
inline constexpr std::string_view kPipeBroke = "the bridge pipe broke: ";
inline constexpr std::string_view kStopped = "the bridge stopped";
inline constexpr std::string_view kNoAnswerInTime = "Premiere did not answer in time";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::size_t kBridgeTextChars = 500;
// A longer line from the bridge ends its reader.
inline constexpr std::size_t kMaxLineBytes = std::size_t(64) << 20;
// Once the service stops, a call still waits this long before the child is
// killed.
inline constexpr std::chrono::seconds kStopGrace{10};

// The word of a failure kind in the lane's log lines: "Premiere said no",
// "cut off before it finished" or "Corvane Bridge could not be reached".
std::string_view kind_word(const core::Error& e);
// A failure as a user reads it: its text, except a CutOff, which asks to
// check Premiere before running the step again.
std::string shown_to_user(const core::Error& e);
core::Error said_no(std::string text);
core::Error unreachable(std::string text);
core::Error cut_off(std::string key);

// An unbounded channel of lines from one reader thread to the lane.
class LineChannel {
 public:
  // False once the receiver has gone.
  bool send(std::string line);
  void close_sender();    // the sender has ended
  void close_receiver();  // later sends fail
  enum class Got { kLine, kClosed, kTimedOut };
  // The next line, waiting until `deadline` at the latest.
  Got receive(std::string& line, std::chrono::steady_clock::time_point deadline);
  // Throws away the lines waiting now.
  void drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool sender_ = true;             // guarded by mu_
  bool receiver_ = true;           // guarded by mu_
};

struct BridgeProcess {
  BridgeProcess() = default;
  BridgeProcess(BridgeProcess&&) = default;
  BridgeProcess& operator=(BridgeProcess&&) = default;
  ~BridgeProcess();

  std::shared_ptr<LineChannel> answers;
  platform::Child child;
  std::optional<platform::ExitStatus> exit_status;  // once seen to exit
  core::Fd request_pipe;
  std::chrono::seconds limit{kDefaultLimitS};
  std::uint64_t next_id = 1;
  std::uint32_t pid = 0;
  std::chrono::milliseconds stop_grace = kStopGrace;  // tests shorten it
};

// True while a call should give up waiting (the service stops); none never.
using StopCheck = std::function<bool()>;

// Starts the bridge of `launch` and completes the handshake. Fails with
// Unreachable when there is no launch or the child cannot start, or with the
// handshake's failure (the child is killed then).
core::Result<BridgeProcess> start_bridge(platform::Spawner& spawner,
                                         const std::optional<BridgeLaunch>& launch,
                                         const StopCheck& stopping = {});
// The child's environment: this process's `env` without the POSTHOG*
// variables (any case), with TOLVERA_NO_TELEMETRY and DO_NOT_TRACK set to 1
// and then the launch's own pairs.
std::vector<std::string> child_environment(std::vector<std::string> env, const BridgeLaunch& launch);
// Writes one message as compact JSON and "\n". Fails with Unreachable.
core::Status write_message(BridgeProcess& process, const core::Json& message);
// Sends one request and waits for the answer with its id: every line from
// the bridge restarts the wait of `limit`; once `stopping` holds, the wait
// ends at most kStopGrace later. Lines that came in before the request are
// thrown away first. Answers the `result` (null when absent) or fails with
// PremiereSaidNo (the answer's `error`) or Unreachable.
core::Result<core::Json> call_and_wait(BridgeProcess& process, std::string_view method,
                                       const core::Json& params, const StopCheck& stopping = {});
core::Result<core::Json> call_tool(BridgeProcess& process, std::string_view tool,
                                   const core::Json& arguments, const StopCheck& stopping = {});
// The answer object of a `tools/call` result, or PremiereSaidNo.
core::Result<core::Json> read_tool_result(const core::Json& result);
// Busy or timed-out texts worth another attempt.
bool is_transient_error(std::string_view text);
// True when the child has exited (its status is then kept).
bool has_exited(BridgeProcess& process);
// SIGKILL unless it has exited, then waits up to 2 s for it to be reaped.
void kill_bridge(BridgeProcess& process);
// Kills the child and closes everything the process holds.
void drop_bridge_process(BridgeProcess& process);

// The reader thread bodies (detached by start_bridge).
void read_bridge_stdout(core::Fd pipe, std::shared_ptr<LineChannel> answers);
void read_bridge_stderr(core::Fd pipe);

// ---------------------------------------------------------------- the journal
//
// "premiere journal.jsonl" in the data folder remembers for every Premiere
// operation whether it was started, finished or failed, and the answer.
// Each line is "s1:" and the unpadded base64url of the line's JSON text
// sealed at rest under "premiere-journal" ({"answer", "op", "state"}, compact);
// plain JSON lines are read too. A later line for a key replaces an earlier.

inline constexpr const char* kJournalName = "premiere journal.jsonl";
inline constexpr std::string_view kJournalItem = "premiere-journal";
inline constexpr std::size_t kJournalRewriteLines = 4000;
inline constexpr std::size_t kJournalKeepKeys = 2000;

struct JournalEntry {
  std::string state;  // "started", "done" or "failed"
  core::Json answer;  // null, the answer, or the error text
};

struct PremiereJournal {
  std::string path;
  atrest::AtRestKey key;
  std::unordered_map<std::string, JournalEntry> entries;
};

// Opens, checks and when needed compacts the journal of `data_folder`. An
// untrusted journal (a damaged sealed line before the last, plain lines in a
// sealed journal, text that is not UTF-8) is kept aside and an empty one
// started. Fails with a text when the key, the rewrite or the kept-aside
// move fails.
core::Result<PremiereJournal> open_journal(const std::string& data_folder,
                                           platform::Clock& clock = platform::system_clock());
// 32 hex digits from the command id, the tool and the resolved arguments.
std::string operation_key(std::string_view command_id, std::string_view tool, const core::Json& args);
// One sealed stored line, without its "\n".
std::string journal_line_text(const PremiereJournal& journal, std::string_view key,
                              std::string_view state, const core::Json& answer);
// Appends one line, forced to the storage device before it returns, then
// records it in `entries` (unchanged on failure).
core::Status append_journal_line(PremiereJournal& journal, const std::string& key,
                                 const std::string& state, const core::Json& answer);

// ---------------------------------------------------------------- the lane
//
// The Premiere lane runs `premiere.call` steps one after another on its own
// thread: it checks the tool and its arguments against the built-in command
// list and the path rules, resolves file placeholders, keeps one bridge
// child running, consults the journal so that no operation runs twice
// blindly, makes up to 4 attempts (3, 8 and 15 s apart) while Premiere is
// busy, and finishes every step with exactly one outcome.

// What the lane needs of the service.
struct LaneWorld {
  std::string data_folder;
  platform::Spawner& spawner;
  platform::Clock& clock;
  // Ends one step with its outcome (signed, stored and sent by the service).
  std::function<void(const runner::LaneStep&, runner::StepOutcome)> finish;
  // True once the service is stopping: a call in flight then gets
  // kStopGrace more before the bridge is killed.
  StopCheck stopping;
  std::chrono::milliseconds stop_grace = kStopGrace;
};

inline constexpr int kLaneAttempts = 4;
inline constexpr std::chrono::seconds kRetryPauses[] = {std::chrono::seconds(3), std::chrono::seconds(8),
                                                        std::chrono::seconds(15)};

// Runs the steps of `channel` until it is closed and drained.
void run_lane(runner::LaneChannel& channel, LaneWorld& world);
// The lane thread body of the service.
void run_premiere_lane(std::shared_ptr<runner::ServiceShared> shared,
                       std::shared_ptr<runner::LaneChannel> channel);

// Writes `bridge.pid` for the bridge child `pid` started from `program` and
// answers the guard that removes it again (see bridgepid).
bridgepid::PidFileGuard record_bridge_pid(platform::Spawner& spawner,
                                          const std::string& data_folder, std::uint32_t pid,
                                          std::string_view program);

}  // namespace bridge
