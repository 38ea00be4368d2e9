/*
 * Runs Premiere steps through a long-lived child, the bridge, that exchanges one JSON-RPC message
 * per line over its pipes. Lane takes steps one at a time, checks them, resolves their
 * placeholders and calls the bridge; a reader thread puts the bridge's lines into a LineChannel,
 * where call_and_wait looks for the answer with its id. Around each call a sealed journal records
 * "started" before and "done" or "failed" after, so a repeated operation can be answered or
 * reported as cut off without a second call. An unreachable or cut-off error drops the bridge, and
 * a later step starts another.
 */
#include "premiere/bridge.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fcntl.h>

#include "core/constants.h"
#include "core/crypto.h"
#include "platform/files.h"
#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/pyjson.h"
#include "core/sync.h"
#include "core/textfmt.h"
#include "core/privtemp.h"
#include "jobs/bridgelist.h"
#include "jobs/jobs.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"
#include "platform/platform.h"

namespace bridge {
namespace {

// Blank after trimming Unicode white space (the text is valid UTF-8).
bool blank(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Bytes that are not valid UTF-8 count as not blank. Leaving here also matters because a
    // result of 0 or less would not move p forward.
    if (n <= 0) return false;
    if (!textfmt::is_white_space(static_cast<char32_t>(cp))) return false;
    p += n;
    left -= n;
  }
  return true;
}

// The error_code form makes a missing or unreachable path answer false where the other form would
// throw.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);  // links followed
}

}  // namespace

// Only a missing or mistyped program or args makes the setting unusable. Single args or env values
// that are not strings are skipped, and an unfit limit_s leaves the default of BridgeLaunch in
// place.
std::optional<BridgeLaunch> launch_from_settings(const core::Json& member) {
  if (!member.is_object()) return std::nullopt;
  auto program = member.find("program");
  auto args = member.find("args");
  if (program == member.end() || !program->is_string() || args == member.end() || !args->is_array())
    return std::nullopt;
  BridgeLaunch launch;
  launch.program = program->get<std::string>();
  for (const auto& a : *args)
    if (a.is_string()) launch.args.push_back(a.get<std::string>());
  auto env = member.find("env");
  if (env != member.end() && env->is_object()) {
    // The JSON object keeps its members in byte order of their names.
    for (auto it = env->begin(); it != env->end(); ++it)
      if (it.value().is_string()) launch.env.emplace_back(it.key(), it.value().get<std::string>());
  }
  auto limit = member.find("limit_s");
  if (limit != member.end()) {
    // The JSON type stores unsigned and signed integers as different kinds, so both are looked at.
    // 30 is taken from either; -5 and 2.5 are ignored.
    if (limit->is_number_unsigned()) {
      launch.limit_s = limit->get<std::uint64_t>();
    } else if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
      launch.limit_s = std::uint64_t(limit->get<std::int64_t>());
    }
  }
  return launch;
}

// The name is copied to get the terminating null that getenv needs and a string_view does not
// promise; the value is copied because a later change of the environment may overwrite it.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Answers a launch only when a node program and the script are both regular files under root and a
// temp folder can be named. The first of the three node locations that exists wins.
std::optional<BridgeLaunch> default_launch(const std::filesystem::path& root, const EnvLookup& env) {
  const std::filesystem::path script =
      root / "bridge" / "node_modules" / "premiere-pro-mcp" / "dist" / "index.js";
  std::optional<std::filesystem::path> program;
  for (const char* rel : {"node/node.exe", "node/bin/node", "node/node"}) {
    if (regular_file(root / rel)) {
      program = root / rel;
      break;
    }
  }
  if (!program || !regular_file(script)) return std::nullopt;

  std::optional<std::string> temp_dir;
  // A value that is blank or not UTF-8 counts as not set, and HOME is tried next. With HOME
  // unusable as well there is no launch at all.
  if (auto own = env(kTempDirVariable); own && textfmt::is_utf8(*own) && !blank(*own)) {
    temp_dir = *own;  // taken as given, not trimmed
  } else if (auto home = env("HOME"); home && !home->empty() && textfmt::is_utf8(*home)) {
    temp_dir = (std::filesystem::path(*home) / "Library/Application Support/Corvane/premiere-mcp-bridge")
                   .string();
  }
  if (!temp_dir) return std::nullopt;

  BridgeLaunch launch;
  launch.program = program->string();
  launch.args = {script.string()};
  launch.env = {{kTempDirVariable, *temp_dir}};
  launch.limit_s = kDefaultLimitS;
  return launch;
}

bridgepid::PidFileGuard record_bridge_pid(platform::Spawner& spawner,
                                          const std::string& data_folder, std::uint32_t pid,
                                          std::string_view program) {
  return bridgepid::write_pid_file(spawner, data_folder, pid, program);
}

}  // namespace bridge

// ===================================================================
// The bridge process
// ===================================================================

namespace bridge {
namespace {

// Reads lines of at most kMaxLineBytes from a pipe: each without its "\n"
// or "\r\n". Answers none at the end, on a read error or on a longer line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // The newline may stand one byte past the limit because a "\r" before it is still to be
        // removed. With a limit of 10, ten bytes and "\r" pass here and below; eleven bytes
        // without "\r" pass here and are refused below.
        if (nl > kMaxLineBytes + 1) return std::nullopt;  // "\r" may still go
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxLineBytes) return std::nullopt;
        return line;
      }
      // Everything up to here is known to hold no newline, so a long line that arrives in many
      // chunks is searched once and not from its start after every read.
      scanned_ = buf_.size();
      // Keeps a peer that never sends a newline from filling memory: buf_ holds at most
      // kMaxLineBytes plus one chunk.
      if (buf_.size() > kMaxLineBytes) return std::nullopt;
      char chunk[8192];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0 && !buf_.empty()) {  // a last line without "\n"
          std::string line = std::move(buf_);
          buf_.clear();
          scanned_ = 0;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.size() > kMaxLineBytes) return std::nullopt;
          return line;
        }
        return std::nullopt;
      }
      buf_.append(chunk, std::size_t(got));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

void log_bridge(std::string_view level, std::string_view text) {
  pclog::log(platform::system_clock().wall_ms(), "bridge", level, text);
}

}  // namespace

// Short words for the log. Any reason other than the two tested counts as an unreachable bridge,
// journal failures included, since journal_failure gives them that reason.
std::string_view kind_word(const core::Error& e) {
  if (e.reason == kPremiereSaidNo) return "Premiere said no";
  if (e.reason == kCutOff) return "cut off before it finished";
  return "Corvane Bridge could not be reached";
}

// The text of a cut-off error is just the operation key that cut_off was given, so the sentence is
// built here; other errors bring a text that can be shown as it is.
std::string shown_to_user(const core::Error& e) {
  if (e.reason == kCutOff)
    return "step " + e.text + " was cut off before it finished: check Premiere, then run it again";
  return e.text;
}

core::Error said_no(std::string text) { return core::fail(kPremiereSaidNo, std::move(text)); }
core::Error unreachable(std::string text) { return core::fail(kUnreachable, std::move(text)); }
core::Error cut_off(std::string key) { return core::fail(kCutOff, std::move(key)); }

// False means that the receiver is closed and the line was dropped; read_bridge_stdout takes it as
// the sign to stop reading.
bool LineChannel::send(std::string line) {
  std::lock_guard<std::mutex> l(mu_);
  if (!receiver_) return false;
  lines_.push_back(std::move(line));
  cv_.notify_one();
  return true;
}

// Lines queued before this call can still be received. A receiver that waits on an empty queue
// wakes up and gets kClosed without sitting out its deadline.
void LineChannel::close_sender() {
  std::lock_guard<std::mutex> l(mu_);
  sender_ = false;
  cv_.notify_all();
}

void LineChannel::close_receiver() {
  std::lock_guard<std::mutex> l(mu_);
  receiver_ = false;
  lines_.clear();
}

LineChannel::Got LineChannel::receive(std::string& line,
                                      std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_until(l, deadline, [&] { return !lines_.empty() || !sender_; }))
    return Got::kTimedOut;
  // Reached with an empty queue only when the sender is closed. Because queued lines go first, an
  // answer sent right before the bridge ended is still delivered.
  if (lines_.empty()) return Got::kClosed;
  line = std::move(lines_.front());
  lines_.pop_front();
  return Got::kLine;
}

void LineChannel::drain() {
  std::lock_guard<std::mutex> l(mu_);
  lines_.clear();
}

BridgeProcess::~BridgeProcess() { drop_bridge_process(*this); }

// The order decides who wins: inherited entries are filtered, the two opt-out variables are set
// over them, and the launch's own variables come last, so they can replace any of these.
std::vector<std::string> child_environment(std::vector<std::string> env, const BridgeLaunch& launch) {
  std::vector<std::string> out;
  for (auto& entry : env) {
    std::string name = entry.substr(0, entry.find('='));
    // Compares the first seven letters of the name without regard to case: PostHog_Host=x is
    // dropped, POST=1 stays.
    if (textfmt::ascii_iequals(std::string_view(name).substr(0, 7), "POSTHOG")) continue;
    out.push_back(std::move(entry));
  }
  out = platform::with_variable(std::move(out), "TOLVERA_NO_TELEMETRY", "1");
  out = platform::with_variable(std::move(out), "DO_NOT_TRACK", "1");
  for (const auto& [name, value] : launch.env) out = platform::with_variable(std::move(out), name, value);
  return out;
}

// Starts the child and its two reader threads, then does the handshake: "initialize" has to be
// answered before the "initialized" notification goes out, and only then is the process handed to
// the caller. The stdout thread must run before that first call, or its answer would never reach
// the channel.
core::Result<BridgeProcess> start_bridge(platform::Spawner& spawner,
                                         const std::optional<BridgeLaunch>& launch,
                                         const StopCheck& stopping) {
  if (!launch) return unreachable(std::string(kNotSetUp));
  platform::ChildPlan plan;
  plan.program = launch->program;
  plan.args = launch->args;
  plan.env = child_environment(platform::current_environment(), *launch);
  plan.stdin_mode = platform::Stream::kPipe;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kPipe;
  auto child = spawner.start(plan);
  if (!child) return unreachable(std::string(kCouldNotStart) + child.error().text);

  BridgeProcess p;
  p.answers = std::make_shared<LineChannel>();
  // Taken before the child is moved into p, because a moved-from Child has pid -1; the pipe ends
  // are taken out for the same reason.
  p.pid = std::uint32_t(child->pid());
  p.request_pipe = std::move(child->stdin_pipe());
  core::Fd out = std::move(child->stdout_pipe());
  core::Fd err = std::move(child->stderr_pipe());
  p.child = std::move(*child);
  // The cap keeps now + limit in call_and_wait from overflowing a clock that counts nanoseconds in
  // 64 bits: 2^32 s is about 4.3e18 ns, and the range ends near 9.2e18.
  p.limit = std::chrono::seconds(std::min<std::uint64_t>(launch->limit_s, 1ull << 32));
  // Detached, so it may outlive p: it owns its pipe end and shares the channel, and touches
  // nothing else of p.
  core::start_thread("bridge stdout", [fd = std::make_shared<core::Fd>(std::move(out)),
                                       ch = p.answers](std::stop_token) mutable {
    read_bridge_stdout(std::move(*fd), std::move(ch));
  }).detach();
  // Standard error has to be read all the time even though it is only logged: once that pipe was
  // full, the bridge would block on its next write to it.
  core::start_thread("bridge stderr", [fd = std::make_shared<core::Fd>(std::move(err))](std::stop_token) {
    read_bridge_stderr(std::move(*fd));
  }).detach();

  core::Json params = {{"capabilities", core::Json::object()},
                       {"clientInfo", {{"name", "Corvane Helper"}, {"version", constants::kVersion}}},
                       {"protocolVersion", kProtocolVersion}};
  auto hello = call_and_wait(p, "initialize", params, stopping);
  if (!hello) return std::move(hello).error();  // p is dropped: the child is killed
  auto sent = write_message(p, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  if (!sent) return std::move(sent).error();
  return p;
}

core::Status write_message(BridgeProcess& process, const core::Json& message) {
  std::string line = core::compact(message) + "\n";
  // drop_bridge_process closes this pipe. Writing after that is reported as EPIPE, so callers meet
  // the same failure as when the bridge itself has closed its end.
  if (!process.request_pipe.valid()) return unreachable(std::string(kPipeBroke) + core::os_error_text(EPIPE));
  if (int e = fsutil::write_all(process.request_pipe.get(), line); e != 0)
    return unreachable(std::string(kPipeBroke) + core::os_error_text(e));
  return core::Done{};
}

// Sends one request under a fresh id and takes lines from the channel until one carries that id;
// log messages and other ids are passed over. An "error" member becomes said_no, a closed channel
// or a passed deadline becomes unreachable, and an answer without "result" yields null. One call
// at a time per process: the drain below would throw away the answer another call waits for.
core::Result<core::Json> call_and_wait(BridgeProcess& process, std::string_view method,
                                       const core::Json& params, const StopCheck& stopping) {
  const std::uint64_t id = process.next_id++;
  process.answers->drain();  // lines of earlier calls answer nothing now
  core::Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (auto sent = write_message(process, request); !sent) return std::move(sent).error();

  using Steady = std::chrono::steady_clock;
  // Set once, when stopping() first answers true, and kept across the lines that follow, so a
  // bridge that goes on sending cannot put the stop off.
  std::optional<Steady::time_point> stop_deadline;
  for (;;) {
    // Set anew after every line, so the limit bounds the silence between lines and not the whole
    // call. With a limit of 60 s, a log line after 50 s moves the deadline to 110 s.
    const auto deadline = Steady::now() + process.limit;
    std::string line;
    LineChannel::Got got;
    for (;;) {
      // With a stop check, look at it every 100 ms while waiting.
      auto until = deadline;
      if (stopping) {
        if (!stop_deadline && stopping()) stop_deadline = Steady::now() + process.stop_grace;
        if (stop_deadline) until = std::min(until, *stop_deadline);
        until = std::min(until, Steady::now() + std::chrono::milliseconds(100));
      }
      got = process.answers->receive(line, until);
      if (got != LineChannel::Got::kTimedOut) break;
      // A timeout of receive may only mean that a 100 ms slice is over; the wait ends when one of
      // the two real deadlines has passed.
      const auto now = Steady::now();
      if (now >= deadline || (stop_deadline && now >= *stop_deadline)) break;
    }
    if (got == LineChannel::Got::kClosed) return unreachable(std::string(kStopped));
    if (got == LineChannel::Got::kTimedOut) {
      // Only signalled here: reaping is left to has_exited or drop_bridge_process. A status that
      // is already known means the child was reaped and there is nothing to signal.
      if (!process.exit_status) process.child.signal(SIGKILL);
      return unreachable(std::string(kNoAnswerInTime));
    }
    auto parsed = core::parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    auto found = parsed->find("id");
    // Only an integer can match: "7", 7.0 and null are passed over like a message that has no id.
    if (found == parsed->end() || !found->is_number_integer() || found->is_number_float()) continue;
    // A negative id is ruled out before the conversion, since -1 would turn into
    // 18446744073709551615.
    const bool same = found->is_number_unsigned() ? found->get<std::uint64_t>() == id
                                                  : found->get<std::int64_t>() >= 0 &&
                                                        std::uint64_t(found->get<std::int64_t>()) == id;
    if (!same) continue;
    // Looked at before "result", so an answer that has both counts as an error. Without a string
    // message the fixed text stands in.
    if (auto error = parsed->find("error"); error != parsed->end()) {
      std::string text = "bridge error";
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) text = message->get<std::string>();
      }
      return said_no(textfmt::first_chars(text, kBridgeTextChars));
    }
    auto result = parsed->find("result");
    return result == parsed->end() ? core::Json() : *result;
  }
}

core::Result<core::Json> call_tool(BridgeProcess& process, std::string_view tool,
                                   const core::Json& arguments, const StopCheck& stopping) {
  core::Json params = {{"arguments", arguments}, {"name", tool}};
  return call_and_wait(process, "tools/call", params, stopping);
}

// Reduces a tool's answer to one JSON object or a said_no error. Structured "data" comes first,
// then the joined text parts read as JSON. Whatever is no object gets wrapped: data 5 becomes
// {"value":5}, the text 12 becomes {"value":12}, and the text done, which does not parse, becomes
// {"text":"done"}.
core::Result<core::Json> read_tool_result(const core::Json& result) {
  const core::Json* structured = nullptr;
  if (result.is_object()) {
    auto s = result.find("structuredContent");
    if (s != result.end()) structured = &*s;
  }
  std::string text;
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto t = item.find("text");
        if (t != item.end() && t->is_string()) text += t->get_ref<const std::string&>();
      }
    }
  }
  bool is_error = false;
  if (result.is_object()) {
    auto e = result.find("isError");
    is_error = e != result.end() && e->is_boolean() && e->get<bool>();
  }
  if (structured && structured->is_object()) {
    auto ok = structured->find("ok");
    // An "ok" of false makes it an error even when "isError" is absent or false; an "ok" of true
    // does not undo "isError".
    if (ok != structured->end() && ok->is_boolean() && !ok->get<bool>()) is_error = true;
  }
  if (is_error) {
    // Falls back from the text to the whole structured content and then to the word null, so the
    // error has a message in each case.
    std::string message = !text.empty() ? text : structured ? pyjson::dumps_line(*structured) : "null";
    return said_no(textfmt::first_chars(message, kBridgeTextChars));
  }
  if (structured && structured->is_object()) {
    auto data = structured->find("data");
    if (data != structured->end()) {
      if (data->is_object()) return *data;
      return core::Json{{"value", *data}};
    }
  }
  auto parsed = core::parse_json(text);
  if (!parsed) return core::Json{{"text", text}};
  if (parsed->is_object()) return *parsed;
  return core::Json{{"value", *parsed}};
}

// Finds the words anywhere in the text and in any ASCII case, so "Error: EBUSY, file in use"
// counts. A true answer makes answer_of send the same operation again, which is what adding a word
// here brings about.
bool is_transient_error(std::string_view text) {
  const std::string lower = textfmt::ascii_lower(text);
  for (std::string_view word : {"could not verify the windows acl", "etimedout", "heartbeat is stale", "ebusy"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool has_exited(BridgeProcess& process) {
  if (process.exit_status) return true;
  if (process.child.pid() < 0) return true;  // reaped already: nothing runs
  auto st = process.child.try_wait();
  if (!st) return true;  // it cannot be watched: a new bridge is started
  if (*st) {
    // try_wait has reaped the child, so its status cannot be asked for again; it is kept here, and
    // later calls answer from it.
    process.exit_status = **st;
    return true;
  }
  return false;
}

// Polls for up to 2 s after the signal. If the child has not ended by then, exit_status stays
// empty and the Child still holds the pid.
void kill_bridge(BridgeProcess& process) {
  if (process.exit_status || process.child.pid() < 0) return;
  process.child.signal(SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    auto st = process.child.try_wait();
    if (!st) return;  // it cannot be watched (and is no longer signalled)
    if (*st) {
      process.exit_status = **st;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Leaves the process empty, so a second call finds pid -1 and no channel and changes nothing.
// Assigning an empty Child kills and reaps one that outlasted kill_bridge, this time without a
// time limit. Closing the receiver makes the stdout thread stop at its next line.
void drop_bridge_process(BridgeProcess& process) {
  if (process.child.pid() >= 0) kill_bridge(process);
  process.request_pipe.reset();
  process.child = platform::Child();
  if (process.answers) process.answers->close_receiver();
  process.answers.reset();
}

// Runs until the pipe ends, a line is too long or not UTF-8, or the receiver is closed. Each line
// read is passed on, also those logged here, since picking the right answer is left to
// call_and_wait.
void read_bridge_stdout(core::Fd pipe, std::shared_ptr<LineChannel> answers) {
  LineReader reader(pipe.get());
  while (auto line = reader.next()) {
    if (!textfmt::is_utf8(*line)) break;
    auto parsed = core::parse_json(*line);
    if (parsed) {
      if (parsed->is_object()) {
        auto method = parsed->find("method");
        if (method != parsed->end() && method->is_string() && *method == "notifications/message") {
          // All the fields are optional: logger "x" with data {"a":1} is logged as x: {"a":1} at
          // level info, and missing data is logged as null.
          core::Json params = parsed->value("params", core::Json::object());
          if (!params.is_object()) params = core::Json::object();
          auto data = params.find("data");
          std::string text = data == params.end() ? "null"
                             : data->is_string()  ? data->get<std::string>()
                                                  : core::compact(*data);
          auto logger = params.find("logger");
          if (logger != params.end() && logger->is_string()) text = logger->get<std::string>() + ": " + text;
          auto level = params.find("level");
          log_bridge(level != params.end() && level->is_string() ? level->get<std::string>() : "info", text);
        }
      }
    } else if (!blank(*line)) {
      log_bridge(pclog::level_of_premiere_line(*line), *line);
    }
    if (!answers->send(std::move(*line))) break;
  }
  // Reached however the loop ends. It lets a waiting call fail at once with kStopped, where it
  // would otherwise sit out its whole limit.
  answers->close_sender();
}

void read_bridge_stderr(core::Fd pipe) {
  LineReader reader(pipe.get());
  while (auto line = reader.next()) {
    if (!textfmt::is_utf8(*line)) break;
    if (!blank(*line)) log_bridge(pclog::level_of_premiere_line(*line), *line);
  }
}

}  // namespace bridge

// ===================================================================
// The journal
// ===================================================================

namespace bridge {
namespace {

// Tells a sealed line from a plain one. open_journal accepts plain lines only in a journal that
// holds no sealed line and was not marked as sealed before.
constexpr std::string_view kSealedPrefix = "s1:";
constexpr const char* kUntrusted = "CV-1008";

// Succeeds only when the bytes are written and flushed; a flush interrupted by a signal is
// repeated. answer_of depends on this: "started" has to be on disk before the bridge is called.
core::Status write_synced(int fd, std::string_view bytes, const std::string& path) {
  if (int e = fsutil::write_all(fd, bytes); e != 0) return core::sys_fail("io_error", path + " could not be written", e);
  int e;
  while ((e = platform::full_sync(fd)) == EINTR) {
  }
  if (e != 0) return core::sys_fail("io_error", path + " could not be flushed", e);
  return core::Done{};
}

void journal_log(std::string_view source, std::string_view level, std::string_view text) {
  pclog::log(platform::system_clock().wall_ms(), source, level, text);
}

}  // namespace

// Names an operation by command id, tool and resolved arguments: the hex hash of the id, "0", the
// tool and the compact arguments, each ended by a null byte, are hashed again and cut to 16 bytes,
// which gives 32 hex digits. Without the null bytes "ab" + "c" and "a" + "bc" would hash alike.
// Any change to this recipe makes the keys already in a journal unfindable.
std::string operation_key(std::string_view command_id, std::string_view tool, const core::Json& args) {
  auto h = crypto::sha256(crypto::view(command_id));
  std::string material = textfmt::to_hex(std::span<const std::uint8_t>(h.data(), h.size()));
  material.push_back('\0');
  material += "0";
  material.push_back('\0');
  material += tool;
  material.push_back('\0');
  material += core::compact(args);
  material.push_back('\0');
  auto d = crypto::sha256(crypto::view(material));
  return textfmt::to_hex(std::span<const std::uint8_t>(d.data(), 16));
}

// Answers the line without its newline, which the callers add. The base64url form keeps the sealed
// bytes free of newlines, so one entry is always one line.
std::string journal_line_text(const PremiereJournal& journal, std::string_view key,
                              std::string_view state, const core::Json& answer) {
  core::Json line = {{"answer", answer}, {"op", key}, {"state", state}};
  std::string text = core::compact(line);
  auto sealed = atrest::seal(journal.key, kJournalItem, crypto::view(text));
  return std::string(kSealedPrefix) + crypto::base64url_encode(sealed);
}

// Adds a line and leaves the older ones of the same key in place: open_journal lets the last one
// win, so "started" followed by "done" reads as done.
core::Status append_journal_line(PremiereJournal& journal, const std::string& key,
                                 const std::string& state, const core::Json& answer) {
  if (auto parent = fsutil::parent_path(journal.path)) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return core::sys_fail("io_error", *parent + " could not be made", ec.value());
  }
  const std::string line = journal_line_text(journal, key, state, answer) + "\n";
  // Never through a link, never waiting on a FIFO: only a plain file is appended to.
  core::Fd fd(::open(journal.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.valid()) return core::sys_fail("io_error", journal.path + " could not be opened", errno);
  // Asks the opened descriptor and not the path, so what was checked is what gets written.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::sys_fail("io_error", journal.path + " is not a plain file", EINVAL);
  if (auto w = write_synced(fd.get(), line, journal.path); !w) return w;
  fd.reset();
  journal_log("premiere", state == "failed" ? "error" : "info", "journal " + key + " " + state);
  // Comes after the flush, so a failed write leaves the entry in memory as it was.
  journal.entries[key] = JournalEntry{state, answer};
  return core::Done{};
}

// Loads the journal's entries, decides whether the file can be trusted and rewrites it when
// needed. An untrusted file is kept aside and an empty journal begun; if it cannot be kept aside
// the call fails, and Lane::run then answers each step with that failure.
core::Result<PremiereJournal> open_journal(const std::string& data_folder, platform::Clock& clock) {
  PremiereJournal journal;
  journal.path = fsutil::join(data_folder, kJournalName);
  auto key = atrest::load_or_make_key(data_folder, clock);
  if (!key) return key.error();
  journal.key = std::move(*key);
  // Has to be asked before mark_sealed at the end of this function sets the mark: it tells whether
  // an earlier open already went through.
  const bool sealed_before = atrest::is_sealed(data_folder, kJournalItem);

  std::string content;
  bool untrusted = false;
  {
    // A link or anything but a plain file under the journal's name is not
    // trusted (kept aside below); a FIFO is never waited on. The journal is
    // read whole, as big as it has grown: it is compacted only here.
    auto read = fsutil::read_file(journal.path, std::numeric_limits<std::size_t>::max(), fsutil::Links::kRefuse);
    if (read) {
      content = std::move(*read);
    } else if (const core::Error& e = read.error(); e.sys_errno == ELOOP) {
      untrusted = true;  // a link
    } else if (e.sys_errno == EINVAL) {  // no regular file
      struct stat st{};
      if (::lstat(journal.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return core::sys_fail("io_error", journal.path + " could not be read", EISDIR);
      untrusted = true;
    } else if (e.sys_errno == EIO) {
      return e;  // the only way a read of an opened regular file fails
    }
    // Otherwise the file could not be opened (a missing one included): the
    // journal starts empty.
  }
  // Text that is not UTF-8 is not trusted either (kept aside below).
  if (!untrusted && !textfmt::is_utf8(content)) untrusted = true;

  // An append writes its newline last, so a missing one points to an append that was cut short.
  const bool ends_cleanly = content.empty() || content.back() == '\n';
  std::size_t seen = 0, plain = 0, sealed = 0;
  bool torn_tail = false;
  std::vector<std::string> order;
  if (!untrusted) {
    std::vector<std::string_view> lines;
    std::string_view rest(content);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
      lines.push_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      ++seen;
      std::string text;
      if (line.substr(0, kSealedPrefix.size()) == kSealedPrefix) {
        auto bytes = crypto::base64url_decode(line.substr(kSealedPrefix.size()));
        std::optional<crypto::Bytes> opened;
        if (bytes) opened = atrest::open(journal.key, kJournalItem, *bytes);
        if (opened) text = crypto::to_string(*opened);
        if (!opened || !textfmt::is_utf8(text)) {
          // Only a last line without its newline is excused when it does not open: it is dropped
          // and the file rewritten. A sealed line that fails anywhere else, or with its newline
          // present, makes the whole journal untrusted.
          if (i + 1 == lines.size() && !ends_cleanly) {
            torn_tail = true;
            continue;
          }
          untrusted = true;
          break;
        }
        ++sealed;
      } else {
        if (blank(line)) continue;
        ++plain;
        text = std::string(line);
      }
      auto parsed = core::parse_json(text);
      // A line that can be read but has no string "op" and "state" is passed over without
      // distrusting the rest; it still counts in seen.
      if (!parsed || !parsed->is_object()) continue;
      auto op = parsed->find("op");
      auto state = parsed->find("state");
      if (op == parsed->end() || !op->is_string() || state == parsed->end() || !state->is_string()) continue;
      auto answer = parsed->find("answer");
      const std::string k = op->get<std::string>();
      // The last line of a key sets its state, while its place in order stays that of its first
      // line: A started, B started, A done gives the order A, B with A done.
      auto [it, fresh] = journal.entries.insert_or_assign(
          k, JournalEntry{state->get<std::string>(), answer == parsed->end() ? core::Json() : *answer});
      if (fresh) order.push_back(k);
    }
    // Plain lines next to sealed ones, or in a journal once marked as sealed, cannot have come
    // from append_journal_line, which only writes sealed ones.
    if (plain > 0 && (sealed_before || sealed > 0)) untrusted = true;
  }

  bool rewrite = false;
  if (untrusted) {
    if (atrest::keep_aside(journal.path, clock)) {
      journal_log("helper", "error",
                  std::string(kUntrusted) +
                      ": the Premiere journal could not be trusted: it was kept aside and a new one started");
      // Nothing read from the distrusted file may answer an operation. rewrite stays false here;
      // the next append creates the new file.
      journal.entries.clear();
      order.clear();
      seen = 0;
    } else {
      journal_log("helper", "error",
                  std::string(kUntrusted) + ": the Premiere journal could not be trusted and could not be kept aside");
      return core::fail("journal_untrusted", std::string(kUntrusted) + ": the Premiere journal could not be trusted");
    }
  } else {
    // Rewrites a journal that has grown long, that holds plain lines still to be sealed, or whose
    // end is damaged: the next append would otherwise be joined to the unfinished line.
    rewrite = seen > kJournalRewriteLines || !ends_cleanly || torn_tail || plain > 0;
  }

  if (rewrite) {
    const std::string fresh = journal.path + ".new";
    // Made new: a file or link left under this name is never written through.
    ::unlink(fresh.c_str());
    core::Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return core::sys_fail("io_error", fresh + " could not be opened", errno);
    // Keeps the keys whose first lines are the latest; the comparison keeps the subtraction from
    // wrapping below zero. If kJournalKeepKeys were 3, five keys would give first = 2 and keep the
    // last three.
    const std::size_t first = order.size() > kJournalKeepKeys ? order.size() - kJournalKeepKeys : 0;
    std::string out;
    std::unordered_map<std::string, JournalEntry> kept;
    for (std::size_t i = first; i < order.size(); ++i) {
      auto& entry = journal.entries[order[i]];
      out += journal_line_text(journal, order[i], entry.state, entry.answer);
      out += "\n";
      kept.emplace(order[i], std::move(entry));
    }
    // Flushed before the rename puts it in place, so an interruption leaves the old journal or the
    // complete new one under the name.
    if (auto w = write_synced(fd.get(), out, fresh); !w) return w.error();
    fd.reset();
    if (::rename(fresh.c_str(), journal.path.c_str()) != 0)
      return core::sys_fail("io_error", fresh + " could not be renamed", errno);
    journal.entries = std::move(kept);
  }

  // Set only now that plain lines have been rewritten as sealed. Marked any earlier, an
  // interruption in between would leave a plain journal that the next open distrusts.
  if (auto marked = atrest::mark_sealed(journal.key, kJournalItem); !marked) return marked.error();
  return journal;
}

}  // namespace bridge

// ===================================================================
// The lane
// ===================================================================

namespace bridge {
namespace {

struct PathArg {
  std::string_view tool, arg;
};
// Arguments that name files. run_step refuses one of these unless each string in it is a
// placeholder, so a literal path does not get through.
constexpr PathArg kPathArgs[] = {
    {"close_project", "project_path"},        {"create_project", "path"},
    {"export_sequence", "output_path"},       {"export_sequence", "preset_path"},
    {"import_media", "file_paths"},           {"import_mogrt", "mogrt_path"},
    {"manage_proxies", "output_path"},        {"manage_proxies", "preset_path"},
    {"manage_proxies", "proxy_path"},         {"open_project", "path"},
    {"set_project_scratch_disk", "captured_video"}, {"set_project_scratch_disk", "video_previews"},
    {"set_project_scratch_disk", "audio_previews"}, {"set_project_scratch_disk", "captured_audio"},
};
// Arguments whose files are only read. An argument missing from this table counts as written and
// meets the stricter checks in run_step, so leaving one out refuses more, not less.
constexpr PathArg kReadArgs[] = {
    {"import_media", "file_paths"},      {"import_mogrt", "mogrt_path"},
    {"manage_proxies", "preset_path"},   {"export_sequence", "preset_path"},
    {"find_items_by_media_path", "path_search"},
};
// Written arguments that may name the project file all the same, because these commands work on
// the project itself.
constexpr PathArg kProjectFileArgs[] = {
    {"open_project", "path"}, {"close_project", "project_path"}, {"create_project", "path"}};

template <std::size_t N>
bool listed(const PathArg (&table)[N], std::string_view tool, std::string_view arg) {
  for (const auto& row : table)
    if (row.tool == tool && row.arg == arg) return true;
  return false;
}

runner::StepOutcome refused(std::string_view message, std::string_view code) {
  return runner::error_outcome("refused", message, code);
}

std::string fill2(std::string_view a, std::string_view b, std::string_view c) {
  return std::string(a) + ": " + std::string(b) + " (operation " + std::string(c) + ")";
}

// Holds what lives from step to step: the journal, the bridge with its pid guard, and the private
// folder. The bridge and the folder are made by the first step that needs them and then reused.
// Steps run one after another, so none of this is locked.
class Lane {
 public:
  explicit Lane(LaneWorld& world) : world_(world) {}
  ~Lane() { end(); }

  void run(runner::LaneChannel& channel) {
    auto journal = open_journal(world_.data_folder, world_.clock);
    if (!journal) {
      log("helper", "error", "the operation journal could not be opened: " + journal.error().text);
      const std::string message = "the Premiere journal could not be opened: " + journal.error().text;
      // Without the journal a repeated operation could not be recognised, so no step is run: each
      // gets this failure until the channel ends.
      while (auto step = channel.receive())
        world_.finish(*step, runner::error_outcome("failed", message, "tool_failed"));
      channel.close_receiver();
      return;
    }
    journal_ = std::move(*journal);
    while (auto step = channel.receive()) world_.finish(*step, run_step(*step));
    channel.close_receiver();
  }

 private:
  void log(std::string_view source, std::string_view level, std::string_view text) {
    pclog::log(world_.clock.wall_ms(), source, level, text);
  }

  void drop_bridge() {
    bridge_.reset();  // kills and reaps the child
    guard_.reset();   // then removes bridge.pid while it names that child
  }

  void end() {
    folder_.reset();  // dropping it wipes the folder (privtemp::remove_folder)
    drop_bridge();
    journal_.reset();
  }

  bool gate_closed() const { return quiet::paused() || quiet::stopped(); }

  // Sleeps `pause` in short slices; false when the gate closed meanwhile.
  bool pause_between_attempts(std::chrono::milliseconds pause) {
    // Short slices let a stop or a closed gate end the pause early: 250 ms is slept as 100, 100
    // and 50, with a look before each slice.
    const auto slice = std::chrono::milliseconds(100);
    while (pause.count() > 0) {
      if (gate_closed() || (world_.stopping && world_.stopping())) return false;
      const auto d = std::min(pause, slice);
      world_.clock.sleep_for(d, {});
      pause -= d;
    }
    return !gate_closed();
  }

  // Every refusal comes before the bridge is started and before the journal is written, so a
  // refused step leaves no trace in either and can be sent again once corrected. The order of the
  // checks also decides which error a step with several faults gets.
  runner::StepOutcome run_step(const runner::LaneStep& step) {
    // 1. The gate.
    if (gate_closed()) return runner::switched_off_outcome();
    // 2. The private folder.
    if (!folder_) {
      auto root = privtemp::check_root(world_.data_folder, fsutil::join(world_.data_folder, privtemp::kRootName));
      std::optional<privtemp::PrivateTemp> made;
      if (root) {
        auto f = privtemp::make_folder(*root);
        if (f) made.emplace(std::move(*f));
      }
      // folder_ stays empty after a failure, so the next step tries again.
      if (!made) {
        log("premiere", "error", "the private Premiere folder could not be made");
        return runner::error_outcome("failed", "the private Premiere folder could not be made", "tool_failed");
      }
      folder_.emplace(std::move(*made));
    }
    const std::string scratch = folder_->scratch();
    // 3. The project.
    const core::Json& command = step.envelope;
    std::string project_id;
    if (auto p = command.find("project_id"); p != command.end() && p->is_string()) project_id = p->get<std::string>();
    // Stays null when the settings hold no project of this id; the step still goes on to its
    // argument checks.
    const runner::RegisteredProject* project = nullptr;
    if (auto found = step.settings.projects.find(project_id); found != step.settings.projects.end())
      project = &found->second;
    // 4. The arguments.
    core::Json arguments = core::Json::object();
    if (auto a = command.find("arguments"); a != command.end() && a->is_object()) arguments = *a;
    for (const auto& [name, _] : arguments.items())
      if (name != "tool" && name != "args") return refused("a command field is not allowed", "invalid_arguments");
    // 5. The tool.
    std::string tool;
    if (auto t = arguments.find("tool"); t != arguments.end() && t->is_string()) tool = t->get<std::string>();
    const auto& commands = jobs::builtin_bridge_commands();
    auto known = commands.find(tool);
    if (known == commands.end()) return refused("this Premiere command is not allowed", "unsupported_command");
    // 6-7. The arguments object and its names.
    auto args = arguments.find("args");
    if (args == arguments.end() || !args->is_object()) return refused("bad command arguments", "invalid_arguments");
    for (const auto& [name, _] : args->items())
      if (!known->second.count(name)) return refused(tool + ": no parameter " + name, "invalid_arguments");
    // 8. Resolve each argument.
    core::Json resolved = core::Json::object();
    for (const auto& [name, value] : args->items()) {
      if (listed(kPathArgs, tool, name) && !jobs::all_strings_placeholders(value))
        return refused("a Premiere file must be named by a placeholder", "path_denied");
      const bool written = !listed(kReadArgs, tool, name);
      auto r = jobs::resolve_premiere_placeholders(value, project, scratch, written);
      if (!r) return refused(r.error().text, r.error().reason);
      if (written && !listed(kProjectFileArgs, tool, name)) {
        // Looks at the value before and after resolving: a placeholder may name the project file
        // outright, or a harmless looking one may resolve to its path. Single strings and arrays
        // are both covered.
        const bool names_project = jobs::any_names_project_file(value) || jobs::any_names_project_file(*r) ||
                                   (r->is_string() && jobs::is_project_file_path(r->get<std::string>())) ||
                                   (r->is_array() && jobs::any_project_file_path(*r));
        if (names_project) return refused("a Premiere command may never write the project file", "path_denied");
      }
      // A dangling link passes the place checks as a file still to be made,
      // but Premiere would write wherever it points (media jobs and received
      // files refuse links as outputs too).
      if (written && jobs::any_placeholder_through_dangling_link(value, *r))
        return refused(jobs::kPremiereThroughLink, "path_denied");
      resolved[name] = std::move(*r);
    }
    // 9. Keep the step's local paths out of the PC log.
    pclog::set_private_words(resolved);
    // 10. The bridge.
    if (bridge_ && has_exited(*bridge_)) drop_bridge();
    if (!bridge_) {
      auto started = start_bridge(world_.spawner, step.settings.bridge, world_.stopping);
      if (!started) {
        const std::string shown = shown_to_user(started.error());
        log("bridge", "error", "Corvane Bridge could not be used: " + shown);
        return runner::error_outcome("failed", shown, "tool_failed");
      }
      started->stop_grace = world_.stop_grace;
      // settings.bridge has a value here, because start_bridge fails without one; that is what
      // permits the dereference in this call.
      auto guard = record_bridge_pid(world_.spawner, world_.data_folder, started->pid,
                                     step.settings.bridge->program);
      guard_.reset();
      bridge_.emplace(std::move(*started));
      guard_.emplace(std::move(guard));
    }
    // 11-13.
    std::string command_id;
    if (auto c = command.find("command_id"); c != command.end() && c->is_string()) command_id = c->get<std::string>();
    // Uses the resolved arguments, so the same command whose placeholder now leads to another path
    // is a different operation with its own journal entry.
    const std::string key = operation_key(command_id, tool, resolved);
    auto answer = answer_of(tool, resolved, key);
    // 14. The end of the step.
    if (answer) {
      log("premiere", "info", tool + ": done (operation " + key + ")");
      std::string body = core::compact(jobs::placeholders_from_paths(*answer, project));
      return runner::body_outcome("succeeded", "ok", "", std::move(body));
    }
    const core::Error& e = answer.error();
    if (e.reason == quiet::kGated) return runner::switched_off_outcome();
    log("premiere", "error", fill2(tool, kind_word(e), key));
    if (e.reason == kPremiereSaidNo) return runner::error_outcome("failed", e.text, "tool_failed");
    // Reached when the bridge could not be reached, did not answer or left an operation cut off.
    // What it is still doing is unknown, so it is ended. After a refusal by Premiere, or with the
    // gate closed, it is kept for the next step.
    drop_bridge();
    return runner::error_outcome(e.reason == kCutOff ? "interrupted" : "failed", shown_to_user(e), "interrupted");
  }

  // The answer of the operation `key`: from the journal, or from Premiere.
  core::Result<core::Json> answer_of(const std::string& tool, const core::Json& resolved, const std::string& key) {
    // "done" is answered without a call. "started" means that an earlier run never learned the
    // outcome, so it is reported as cut off and not risked twice. "failed" falls through and runs
    // again.
    if (auto found = journal_->entries.find(key); found != journal_->entries.end()) {
      if (found->second.state == "done") return found->second.answer;
      if (found->second.state == "started") return cut_off(key);
    }
    // Asked once more because starting the bridge may have taken long since the first look in
    // run_step.
    if (gate_closed()) return core::fail(quiet::kGated, std::string(quiet::kPausedText));
    // Must come before the call: if this process ends while Premiere works, the next open_journal
    // finds "started" and the operation is not repeated blindly.
    if (auto w = append_journal_line(*journal_, key, "started", nullptr); !w) return journal_failure(w.error());
    for (int attempt = 1;; ++attempt) {
      auto raw = call_tool(*bridge_, tool, resolved, world_.stopping);
      core::Result<core::Json> got = raw ? read_tool_result(*raw) : core::Result<core::Json>(std::move(raw).error());
      if (got) {
        // An answer that could not be recorded is not given out; the key stays "started", so a
        // repeat is reported as cut off.
        if (auto w = append_journal_line(*journal_, key, "done", *got); !w) return journal_failure(w.error());
        return got;
      }
      const core::Error& e = got.error();
      if (e.reason != kPremiereSaidNo) return got;  // "started" stays: the call was cut off
      const bool transient = is_transient_error(e.text);
      // attempt counts from 1 and the pauses from 0, so the first refusal waits kRetryPauses[0].
      // The last attempt has no pause after it: the table needs kLaneAttempts - 1 entries.
      if (transient && attempt < kLaneAttempts) {
        // The gate is looked at before every attempt and during the pauses;
        // Premiere refused the last attempt, so the operation may run again.
        if (!pause_between_attempts(kRetryPauses[attempt - 1])) {
          if (auto w = append_journal_line(*journal_, key, "failed", e.text); !w) return journal_failure(w.error());
          return core::fail(quiet::kGated, std::string(quiet::kPausedText));
        }
        continue;
      }
      // A refusal is a known outcome, so "failed" replaces "started" and a later step may try the
      // same operation again. The journal keeps Premiere's own words even when the caller gets the
      // shorter busy text.
      if (auto w = append_journal_line(*journal_, key, "failed", e.text); !w) return journal_failure(w.error());
      if (transient) return said_no(tool + ": bridge stayed busy");
      return got;
    }
  }

  // The unreachable reason sends a journal failure into the branch of run_step that drops the
  // bridge.
  static core::Error journal_failure(const core::Error& e) {
    return unreachable("the operation journal could not be written: " + e.text);
  }

  LaneWorld& world_;
  std::optional<PremiereJournal> journal_;
  // Empty until a step needs it and again after drop_bridge. guard_ is filled right after it and
  // emptied right after it, so the pid file does not outlast the child it names.
  std::optional<BridgeProcess> bridge_;
  std::optional<bridgepid::PidFileGuard> guard_;
  std::optional<privtemp::PrivateTemp> folder_;
};

}  // namespace

// The Lane lives for this call only; its destructor wipes the private folder and ends the bridge
// however run returns.
void run_lane(runner::LaneChannel& channel, LaneWorld& world) {
  Lane lane(world);
  lane.run(channel);
}

void run_premiere_lane(std::shared_ptr<runner::ServiceShared> shared,
                       std::shared_ptr<runner::LaneChannel> channel) {
  // The finish callback holds shared by reference, which works because world is used only while
  // this function, the owner of that pointer, is still running. The stop check also answers true
  // once the sender has closed the channel, so a call in progress is given up after stop_grace.
  LaneWorld world{shared->data_folder, platform::system_spawner(), shared->clock,
                  [&shared](const runner::LaneStep& step, runner::StepOutcome outcome) {
                    runner::finish_step(*shared, step.envelope, step.envelope_text, std::move(outcome));
                  },
                  [channel] { return quiet::stopped() || channel->sender_closed(); }};
  run_lane(*channel, world);
}

}  // namespace bridge
