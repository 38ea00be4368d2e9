#pragma once
// tastewalk: the Taste walk over chosen folders and drives. It crawls for
// Premiere projects and Photoshop files, turns each into a Taste scan record,
// and hands the records in batches to a TasteSink: the brain
// (BrainTasteSink) or the dry-run records file (DryRunSink). What it found
// and what became of each file lives in "taste scan/state.json" of the data
// folder, so a later walk resumes and never sends an unchanged file twice;
// the control file "taste scan/control" pauses or stops it from outside.
//
// The walk runs on its caller's thread, creates no thread and holds no
// lock; it shares only the process-wide atomic flags (the stop/pause gate
// and AutoScansOff) with other threads. Files that other processes read
// (state.json, the control file) are replaced whole through a unique
// temporary name. Only regular files are candidates and every file is
// opened non-blocking, so a FIFO or a device in the tree cannot hang it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/taste.h"
#include "core/json.h"
#include "core/result.h"
#include "pipeline/http.h"
#include "platform/platform.h"

namespace tastewalk {

// --- Flags, state, control and status ---------------------------------------

// AutoScansOff: set by the automatic-scan poller while the brain has
// automatic scans off; read_control then answers "pause".
void set_auto_scans_off(bool off);
bool auto_scans_off();

// "<data>/taste scan".
std::string scan_folder(const std::string& data_folder);

// state.json as parsed; an empty object when missing, not UTF-8 or not JSON.
core::Json read_state(const std::string& data_folder);
// Writes state.json (two-space indent, keys in byte order) streamed into a
// fresh temporary file that is renamed into place. Failures are ignored.
void write_state(const std::string& data_folder, const core::Json& state);
// Turns a stored phase "stopped" into "paused"; anything else is left as is.
void stopped_to_paused(const std::string& data_folder);
// "" or "resume" removes the control file; any other word becomes its whole
// content. Fails with "io_error", the text being the system's error text.
core::Status write_control(const std::string& data_folder, std::string_view word);
// "pause", "stop" or none. "pause" while AutoScansOff is set.
std::optional<std::string> read_control(const std::string& data_folder);
// A control word, or the gate's stop or pause flag.
bool should_stop(const std::string& data_folder);
// The WalkStatus summary of a state.
core::Json status_of(const core::Json& state);

// --- Sinks ----------------------------------------------------------------------

struct BrainError {
  std::uint16_t status = 0;  // 0: no HTTP answer
  std::string message;
};

// A JSON answer or a BrainError.
struct BrainAnswer {
  std::optional<core::Json> json;
  BrainError error;
  bool ok() const { return json.has_value(); }
};

// What a walk needs of the brain. Records travel as their compact JSON
// texts: each record is serialised once, and that text is both what the
// size limits measure and what the batch carries. Used from one thread.
class TasteSink {
 public:
  virtual ~TasteSink() = default;
  // Fails with the sink's text.
  virtual core::Result<taste::ScanSwitches> switches() = 0;
  virtual core::Status hold_job(const std::string& job_id) = 0;
  virtual std::optional<BrainError> send_records(const std::optional<std::string>& job_id,
                                                 const std::vector<std::string>& record_texts) = 0;
  virtual void report_used(const std::string& job_id) = 0;
  virtual BrainAnswer send_shots(const std::string& job_id, const std::string& project_id,
                                 const std::vector<core::Json>& shots) = 0;
};

// All four switches on; records appended to one file, one line each.
class DryRunSink : public TasteSink {
 public:
  explicit DryRunSink(std::string records_file) : file_(std::move(records_file)) {}
  core::Result<taste::ScanSwitches> switches() override;
  core::Status hold_job(const std::string&) override { return core::Done{}; }
  std::optional<BrainError> send_records(const std::optional<std::string>& job_id,
                                         const std::vector<std::string>& record_texts) override;
  void report_used(const std::string&) override {}
  BrainAnswer send_shots(const std::string&, const std::string&, const std::vector<core::Json>&) override;

 private:
  std::string file_;
};

// The brain's Taste client: one HTTPS request per operation with the device
// token, refused at once while the stop/pause gate is closed.
class BrainTasteSink : public TasteSink {
 public:
  // `base` as check_server_address gives it (no trailing "/").
  BrainTasteSink(std::string base, std::string token, http::AgentOptions options = {});
  core::Result<taste::ScanSwitches> switches() override;
  core::Status hold_job(const std::string& job_id) override;
  std::optional<BrainError> send_records(const std::optional<std::string>& job_id,
                                         const std::vector<std::string>& record_texts) override;
  void report_used(const std::string& job_id) override;
  BrainAnswer send_shots(const std::string& job_id, const std::string& project_id,
                         const std::vector<core::Json>& shots) override;

  // One request: the gate, the client header, the job header when given, a
  // compact JSON body when given; answers the JSON of a success, or the
  // BrainError (an error status with the answer's "error" text).
  BrainAnswer request(std::string_view method, std::string_view path, const std::optional<std::string>& job_id,
                      const std::optional<std::string>& body, http::Agent* agent = nullptr);

  // The shots request's options: the agent's own, but 240 s for the whole
  // request. The connect limit stays the agent's (its whole-request limit
  // when it has none of its own), so a brain that cannot be reached is given
  // up as soon as for every other request.
  static http::AgentOptions shots_options(const http::AgentOptions& agent);

 private:
  std::string base_;
  std::string token_;
  http::Agent agent_;
};

// --- The record outbox -------------------------------------------------------------

struct PendingRecord {
  std::string path;
  std::uint64_t modified = 0;
  core::Json record;
  std::string text;  // compact JSON of `record`, made once
};

inline constexpr std::size_t kMaxRecordBytes = 245'760;
inline constexpr std::size_t kMaxBatchBytes = 921'600;
inline constexpr std::size_t kMaxBatchRecords = 20;

// A PendingRecord of a record (its text made here).
PendingRecord make_pending(std::string path, std::uint64_t modified, core::Json record);

// Sends the outbox in one batch, or one by one after a 400, 413 or 422, and
// empties it; `done` is the state's "done" object. Answers the error that
// stopped sending, or none.
std::optional<BrainError> flush_outbox(const std::string& job_id, std::vector<PendingRecord>& outbox,
                                       core::Json& done, std::vector<PendingRecord>& pending, TasteSink& sink,
                                       std::uint64_t now);
// Marks the records "waiting to send" and moves them to the end of `pending`.
void mark_waiting(std::vector<PendingRecord> records, core::Json& done, std::vector<PendingRecord>& pending);
core::Json pending_to_json(const std::vector<PendingRecord>& pending);
// The stored "pending" list read back; malformed entries are dropped.
std::vector<PendingRecord> read_pending(const core::Json& list);

// --- Footage of a project ------------------------------------------------------------------

// Receives the walk's events (JSON objects).
using EventFn = std::function<void(const core::Json&)>;

// The footage mode of one walk: full, motion only after a 429 to a shots
// request, off after a 403. It only ever narrows.
enum class FootageMode { kOff, kMotionOnly, kFull };

inline constexpr std::size_t kMostStillsPerBatch = 40;
inline constexpr std::size_t kMostBatchChars = 3'500'000;

// The stills grouped into shots requests, in still order: a request holds at
// most 40 stills and at most 3,500,000 characters of "jpeg_b64" text (a
// missing or non-text member counts 0), except that a still longer than that
// alone goes in a request of its own.
std::vector<std::vector<core::Json>> still_batches(std::vector<core::Json> stills);

// What a project's footage gave before anything is sent.
struct FootageTaken {
  std::vector<core::Json> stills;    // StillShot objects, in request order
  std::size_t strips = 0;            // how many of them are three-frame strips
  std::optional<core::Json> motion;  // the motion summary, when a clip was measured
};

struct ShotsOutcome {
  bool footage_written = false;     // "footage" was added to the record
  std::optional<BrainError> fatal;  // ends the walk; the record got nothing
};

// Sends the stills in batches through send_shots (the first failure ends the
// sending) and writes into `values` (the record's "data"."values") the
// "motion" block and, when shots came back or an answer was a dry run, the
// "footage" block; emits the "footage" event then. A 403 or 429 before any
// shot came back narrows `mode` and emits "footage stopped" (a 403 also keeps
// the motion block out); 400, 413 and 422 keep what there is. Any other
// failure is answered as `fatal` and nothing is written.
ShotsOutcome send_footage(TasteSink& sink, const std::string& job, const std::string& project_id,
                          FootageTaken taken, core::Json& values, FootageMode& mode, const EventFn& on_event);

// --- The walk ---------------------------------------------------------------------------

struct WalkOptions {
  std::vector<std::string> roots;
  std::uint64_t pause_ms = 0;
  bool rescan = false;
};

// Walks, answering the final WalkStatus or an error text ("walk_failed").
core::Result<core::Json> walk(const std::string& data_folder, const WalkOptions& options,
                              const std::optional<std::string>& ffmpeg, TasteSink& sink, const EventFn& on_event,
                              platform::Platform& platform);

// The folder that names the client: the nearest ancestor whose lower-cased
// name is not a project-kind folder ("premiere", "edits", "psd" ...).
std::string client_folder_of(std::string_view path);
// The file name before its last "." (the whole name when it has none or
// only a leading one), as text.
std::string file_stem_text(std::string_view path);
// True when the path (links followed) names a regular file.
bool is_file(const std::string& path);
// True when a folder name is one the crawl never enters.
bool skipped_folder(std::string_view name);

// The records file of the dry run and its data folder.
std::string dry_run_data_folder(const std::string& data_folder);

}  // namespace tastewalk
