/*
 * Crawls the chosen folders for Photoshop files and .prproj projects, turns what it finds into
 * JSON records and hands them to a TasteSink, which posts them over HTTP or appends them to a
 * local file. Progress lives in one JSON state: the crawl fills "found", "done" holds the fate of
 * a path, and "pending" holds records still to be delivered. A walk must hold a job before records
 * go out, and sends old pending records before it reads new files. Between files it polls a
 * control file and the quiet gate, so a run can be cut short and resumed from the saved state.
 */
#include "taste/tastewalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <span>
#include <ostream>
#include <streambuf>

#include "analysis/prscan.h"
#include "core/constants.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "pipeline/brain.h"
#include "pipeline/quiet.h"
#include "platform/files.h"
#include "core/privtemp.h"
#include "taste/psd.h"
#include "taste/tastefootage.h"
#include "taste/tastemotion.h"
#include "taste/tasteflow.h"

namespace tastewalk {
namespace {

using core::Json;

// Process-wide switch: while it is set, read_control answers "pause" whatever the control file
// says. It is atomic, so one thread may flip it while another is walking.
std::atomic<bool> g_auto_scans_off{false};

using prscan::member;

const auto& unsigned_member = prscan::unsigned_field;

// Zero stands for an unusable clock; a negative time is mapped to it too, since casting it to
// unsigned would give a huge number of seconds.
std::uint64_t now_secs(platform::Clock& clock) {
  std::int64_t ms = clock.wall_ms();
  return ms > 0 ? std::uint64_t(ms / 1000) : 0;
}

// A streambuf that writes to a file descriptor in 64 KiB pieces and keeps
// the first error.
class FdBuf : public std::streambuf {
 public:
  // The put area spans the whole buffer, so overflow runs once it is full, and flush_some leaves
  // room for the character that did not fit.
  explicit FdBuf(int fd) : fd_(fd), buf_(65536) { setp(buf_.data(), buf_.data() + buf_.size()); }
  int error() const { return err_; }
  bool flush_all() { return flush_some() && err_ == 0; }

 protected:
  // Empties the buffer first and then stores the character that found it full. An eof argument
  // means flush without storing, and not_eof turns it into a success value, because returning eof
  // itself would tell the stream that the write failed.
  int_type overflow(int_type c) override {
    if (!flush_some()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = char(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flush_some() ? 0 : -1; }

 private:
  // After the first error the buffered bytes are dropped instead of written, while the put area is
  // reset either way. err_ is not cleared again, so flush_all still reports an early failure at
  // the end of a long dump.
  bool flush_some() {
    std::size_t n = std::size_t(pptr() - pbase());
    if (n && err_ == 0) err_ = fsutil::write_all(fd_, std::string_view(pbase(), n));
    setp(buf_.data(), buf_.data() + buf_.size());
    return err_ == 0;
  }
  int fd_;
  std::vector<char> buf_;
  int err_ = 0;
};

// Joined with the process id in the temporary file's name, so two writes in one process do not
// pick the same name.
std::atomic<std::uint64_t> g_temp_counter{0};

// Writes `state` pretty-printed straight into a fresh temporary file beside
// `target` (no copy of the whole text is made) and renames it into place.
bool write_json_streamed(const std::string& target, const Json& state) {
  auto folder = fsutil::parent_path(target);
  if (!folder) return false;
  // The temporary file lies in the target's own folder because rename works only within one file
  // system.
  std::string temp = target + "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter++) + ".tmp";
  // O_EXCL and O_NOFOLLOW make the open fail if the name is already there, even as a link, so an
  // existing file is not overwritten.
  core::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  bool ok = false;
  {
    FdBuf buf(fd.get());
    std::ostream os(&buf);
    try {
      // This is the class behind Json::dump. With the replace handler, invalid UTF-8 in a string
      // becomes the replacement character, where the strict default would throw and lose the whole
      // write.
      nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(os), ' ',
                                           Json::error_handler_t::replace);
      // The arguments ask for pretty printing, no escaping of non-ASCII characters and an indent
      // of two spaces.
      s.dump(state, true, false, 2);
      os.flush();
      ok = buf.flush_all();
    } catch (...) {
      ok = false;
    }
  }
  // The contents must reach the disk before the rename. In the other order a crash could leave the
  // target's name on an incomplete file; this way it holds the old text or the whole new one.
  if (ok) ok = platform::full_sync(fd.get()) == 0;
  fd.reset();
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  // Whichever step failed, the temporary file goes and the target keeps its former contents.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// The error code is ignored and the stat decides, so a folder that already exists counts as
// success, as does a link that leads to a folder.
bool make_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using textfmt::ascii_lower;

// False for a value that is not a string, so callers may pass JSON of any type.
bool begins(const Json& v, std::string_view prefix) {
  return v.is_string() && std::string_view(v.get_ref<const std::string&>()).starts_with(prefix);
}

}  // namespace

// --- Flags, state, control and status ---------------------------------------

void set_auto_scans_off(bool off) { g_auto_scans_off.store(off); }
bool auto_scans_off() { return g_auto_scans_off.load(); }

std::string scan_folder(const std::string& data_folder) { return fsutil::join(data_folder, "taste scan"); }

std::string dry_run_data_folder(const std::string& data_folder) {
  return fsutil::join(data_folder, "taste scan dry run");
}

// A state that is missing, not UTF-8 or not parsable comes back as an empty object, which callers
// treat as no earlier scan. Valid JSON is returned as it is, whatever its type, which is why walk
// checks for an object itself.
Json read_state(const std::string& data_folder) {
  // A regular file only, read without blocking; a state file beyond 256 MiB
  // is not ours (its parsed tree would take several times that).
  auto bytes = fsutil::read_file(fsutil::join(scan_folder(data_folder), "state.json"), 256ull << 20);
  if (!bytes || !textfmt::is_utf8(*bytes)) return Json::object();
  auto parsed = core::parse_json(*bytes);
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

// A failed write is not reported: the walk goes on with its state in memory, and the next
// checkpoint tries again.
void write_state(const std::string& data_folder, const Json& state) {
  std::string folder = scan_folder(data_folder);
  if (!make_folders(folder)) return;
  (void)write_json_streamed(fsutil::join(folder, "state.json"), state);
}

// Rewrites the file only when the phase is exactly "stopped". A stopped walk leaves no job id in
// its state, so a later resume takes a new one.
void stopped_to_paused(const std::string& data_folder) {
  Json state = read_state(data_folder);
  const Json* phase = member(state, "phase");
  if (!phase || !phase->is_string() || phase->get<std::string>() != "stopped") return;
  state["phase"] = "paused";
  write_state(data_folder, state);
}

// An absent control file means carry on, so an empty word or "resume" deletes it. Other words are
// stored as given, though read_control acts on "stop" and "pause" alone.
core::Status write_control(const std::string& data_folder, std::string_view word) {
  // The failure is the system's own text alone: the verb shows it as it is.
  auto system_text = [](int err) { return core::Error{std::string(fsutil::kIoError), core::os_error_text(err), err}; };
  std::string folder = scan_folder(data_folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return system_text(ec.value());
  std::string path = fsutil::join(folder, "control");
  if (word.empty() || word == "resume") {
    (void)::unlink(path.c_str());
    return core::Done{};
  }
  auto w = fsutil::write_atomic(path, word);
  if (!w) return w.error().sys_errno ? system_text(w.error().sys_errno) : w.error();
  return core::Done{};
}

// The process-wide switch comes before the file. The word is trimmed and lowered, so " Stop" with
// a line end reads as "stop"; a missing file, bad UTF-8 or an unknown word gives none, and the
// walk continues.
std::optional<std::string> read_control(const std::string& data_folder) {
  if (auto_scans_off()) return "pause";
  auto bytes = fsutil::read_file(fsutil::join(scan_folder(data_folder), "control"), 4096);
  if (!bytes || !textfmt::is_utf8(*bytes)) return std::nullopt;
  std::string word = ascii_lower(prscan::trim(*bytes));
  if (word == "stop" || word == "pause") return word;
  return std::nullopt;
}

// Asked during the long footage work. It does not say which cause applied; the walk finds that out
// with its own checks before the next file.
bool should_stop(const std::string& data_folder) {
  return read_control(data_folder).has_value() || quiet::paused() || quiet::stopped();
}

// Results are counted by their first word, so the text after it may vary. Entries such as "waiting
// to send" or "reading" count in "done" alone: "sent", "failed: x" and "waiting to send" give done
// 3, sent 1, failed 1.
Json status_of(const Json& state) {
  std::uint64_t done = 0, failed = 0, nothing = 0, sent = 0, skipped = 0, found = 0, projects = 0, psds = 0;
  if (const Json* d = member(state, "done"); d && d->is_object()) {
    done = d->size();
    for (const auto& [path, entry] : d->items()) {
      const Json* r = member(entry, "result");
      if (!r || !r->is_string()) continue;
      if (begins(*r, "failed")) ++failed;
      if (begins(*r, "nothing")) ++nothing;
      if (begins(*r, "sent")) ++sent;
      if (begins(*r, "skipped")) ++skipped;
    }
  }
  if (const Json* f = member(state, "found"); f && f->is_array()) {
    found = f->size();
    for (const Json& e : *f) {
      const Json* k = member(e, "kind");
      if (k && k->is_string() && *k == "project") ++projects;
      if (k && k->is_string() && *k == "psd") ++psds;
    }
  }
  // Members that are absent become null, so the status has the same keys for any state, an empty
  // one included.
  auto stored = [&](const char* key) {
    const Json* m = member(state, key);
    return m ? *m : Json(nullptr);
  };
  const Json* phase = member(state, "phase");
  Json s = Json::object();
  s["done"] = done;
  s["failed"] = failed;
  s["finished"] = stored("finished");
  s["footage_read"] = unsigned_member(state, "footage_read").value_or(0);
  s["found"] = found;
  s["message"] = stored("message");
  s["nothing_to_learn"] = nothing;
  s["phase"] = phase && phase->is_string() ? *phase : Json("not started");
  s["projects"] = projects;
  s["psds"] = psds;
  s["roots"] = stored("roots");
  s["sent"] = sent;
  s["skipped"] = skipped;
  s["updated"] = stored("updated");
  return s;
}

// --- Sinks ----------------------------------------------------------------------

core::Result<taste::ScanSwitches> DryRunSink::switches() {
  // With all four switches on, a dry run leaves nothing out because of a setting and needs no
  // server to ask.
  return Json{{"scan_audio", true}, {"scan_footage", true}, {"scan_graphics", true}, {"scan_text", true}};
}

// Writes one record per line in append mode, so batches, and the lines of earlier runs, gather in
// the same file. Errors carry status 0, which flush_outbox does not take as a refusal, so the
// batch is kept waiting.
std::optional<BrainError> DryRunSink::send_records(const std::optional<std::string>&,
                                                   const std::vector<std::string>& record_texts) {
  core::Fd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return BrainError{0, core::os_error_text(errno)};
  for (const auto& text : record_texts) {
    std::string line = text + "\n";
    if (int e = fsutil::write_all(fd.get(), line)) return BrainError{0, core::os_error_text(e)};
  }
  return std::nullopt;
}

// The dry_run mark makes send_footage write its footage block even though no shots came back.
BrainAnswer DryRunSink::send_shots(const std::string&, const std::string&, const std::vector<Json>&) {
  return BrainAnswer{Json{{"dry_run", true}, {"read", 0}, {"shots", Json::array()}}, {}};
}

BrainTasteSink::BrainTasteSink(std::string base, std::string token, http::AgentOptions options)
    : base_(std::move(base)), token_(std::move(token)), agent_(options) {}

// A status of 0 in the error means there was no usable answer: the gate was closed, the connection
// failed or a successful answer was not JSON. Otherwise it is the HTTP status, by which callers
// choose between refusing, waiting and giving up. A given agent replaces the sink's own for this
// one call.
BrainAnswer BrainTasteSink::request(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& job_id, const std::optional<std::string>& body,
                                    http::Agent* agent) {
  // Checked before the request is built, so nothing leaves the machine while the gate is closed.
  if (quiet::paused()) return BrainAnswer{std::nullopt, {0, std::string(quiet::kPausedText)}};
  if (quiet::stopped()) return BrainAnswer{std::nullopt, {0, std::string(quiet::kStoppedText)}};
  http::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  brain::client_header(req, "Bearer " + token_);
  if (job_id) req.headers.push_back({std::string(constants::kJobHeader), *job_id});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
  }
  http::Answer answer = (agent ? *agent : agent_).fetch(req);
  if (answer.ok()) {
    auto json = core::parse_json(answer.response().body);
    if (!json) return BrainAnswer{std::nullopt, {0, "the brain's answer: " + json.error().text}};
    return BrainAnswer{std::move(*json), {}};
  }
  const http::Failure& f = answer.failure();
  if (!f.answered) return BrainAnswer{std::nullopt, {0, f.text}};
  // Stays empty when the failure's body is not JSON with a text under "error"; the status then
  // carries all the information.
  std::string message;
  if (auto json = core::parse_json(f.body); json.ok()) {
    if (const Json* e = member(*json, "error"); e && e->is_string()) message = e->get<std::string>();
  }
  // Clamped because the error holds 16 bits: a larger or negative status would wrap round to some
  // other code.
  return BrainAnswer{std::nullopt, {std::uint16_t(std::clamp<long>(f.status, 0, 65535)), message}};
}

core::Result<taste::ScanSwitches> BrainTasteSink::switches() {
  BrainAnswer a = request("GET", constants::kPathTasteSwitches, std::nullopt, std::nullopt);
  if (!a.ok()) return core::fail("brain_failed", "the brain could not be reached: " + a.error.message);
  return tasteflow::switches_from_answer(*a.json);
}

// Only the state "held" counts as success. A successful answer with another state, or with none,
// is a failure too, and walk then tries once more under a new id.
core::Status BrainTasteSink::hold_job(const std::string& job_id) {
  std::string body = core::compact(Json{{"job_id", job_id}, {"lines", Json::array()}});
  BrainAnswer a = request("POST", constants::kPathTasteHold, std::nullopt, body);
  if (!a.ok())
    return core::fail("brain_failed",
                      "the job could not start (" + std::to_string(a.error.status) + "): " + a.error.message);
  const Json* state = member(*a.json, "state");
  if (state && state->is_string() && *state == "held") return core::Done{};
  return core::fail("brain_failed", "the job " + job_id + " is " + core::compact(state ? *state : Json(nullptr)));
}

namespace {

// {"records":[...],"schema_version":1} from the record texts as they are.
std::string records_body(const std::vector<std::string>& texts) {
  // The fixed text around the records takes 33 characters, so 40 covers it, and one more per
  // record covers the commas. The body is thus built in one allocation.
  std::size_t n = 40;
  for (const auto& t : texts) n += t.size() + 1;
  std::string body;
  body.reserve(n);
  body += "{\"records\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) body += ',';
    // The texts are compact JSON already and are joined without being parsed again, so the sizes
    // walk adds up for a batch are the sizes that go out.
    body += texts[i];
  }
  body += "],\"schema_version\":1}";
  return body;
}

}  // namespace

// The answer's contents are not looked at: any success that parses as JSON means the whole batch
// was taken.
std::optional<BrainError> BrainTasteSink::send_records(const std::optional<std::string>& job_id,
                                                       const std::vector<std::string>& record_texts) {
  BrainAnswer a = request("POST", constants::kPathTasteRecords, job_id, records_body(record_texts));
  if (!a.ok()) return a.error;
  return std::nullopt;
}

// The outcome is ignored, so the end of a walk does not depend on this report.
void BrainTasteSink::report_used(const std::string& job_id) {
  (void)request("POST", constants::kPathTasteUsed, std::nullopt,
                core::compact(Json{{"job_id", job_id}, {"used", Json::array()}}));
}

// Sending stills gets 240 seconds in all. If no connect limit was set, the former overall limit
// takes that place; otherwise a host that does not respond could use up the whole longer time.
http::AgentOptions BrainTasteSink::shots_options(const http::AgentOptions& agent) {
  http::AgentOptions long_one = agent;
  if (!long_one.connect_limit) long_one.connect_limit = agent.overall_limit;
  long_one.overall_limit = std::chrono::seconds(240);
  return long_one;
}

BrainAnswer BrainTasteSink::send_shots(const std::string& job_id, const std::string& project_id,
                                       const std::vector<Json>& shots) {
  http::Agent agent(shots_options(agent_.options()));
  std::string body = core::compact(Json{{"project_id", project_id}, {"shots", shots}});
  return request("POST", constants::kPathTasteShots, job_id, body, &agent);
}

// --- The record outbox -------------------------------------------------------------

PendingRecord make_pending(std::string path, std::uint64_t modified, Json record) {
  // The text is made once, here. The size checks, the batch totals and the request body all use
  // it, while the tree is kept for saving in the state.
  PendingRecord p{std::move(path), modified, std::move(record), {}};
  p.text = core::compact(p.record);
  return p;
}

namespace {

// Removes all entries of the path, which lets mark_waiting keep at most one waiting record per
// file.
void drop_pending_path(std::vector<PendingRecord>& pending, const std::string& path) {
  pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const PendingRecord& p) { return p.path == path; }),
                pending.end());
}

// These statuses object to the content, so sending the same record again would not help. Any other
// status, 0 included, leaves the records waiting.
bool is_refusal(std::uint16_t status) { return status == 400 || status == 413 || status == 422; }

// The record must not be an element of the pending list, because erasing its path there would
// destroy it before its fields are read. The stored time lets later walks pass over the file until
// it changes.
void mark_sent(const PendingRecord& r, Json& done, std::vector<PendingRecord>& pending) {
  drop_pending_path(pending, r.path);
  done[r.path] = Json{{"modified", r.modified}, {"result", "sent"}};
}

}  // namespace

// A newer record replaces an older one of the same path and goes to the end of the list. The path
// is used for the done entry and the erase before the record is moved away.
void mark_waiting(std::vector<PendingRecord> records, Json& done, std::vector<PendingRecord>& pending) {
  for (auto& r : records) {
    done[r.path] = Json{{"modified", r.modified}, {"result", "waiting to send"}};
    drop_pending_path(pending, r.path);
    pending.push_back(std::move(r));
  }
}

// Empties the outbox in every case: a record ends as sent, as refused or in the pending list. The
// returned error means that the sink cannot take records now; refusals are noted in the done map
// and are not returned.
std::optional<BrainError> flush_outbox(const std::string& job_id, std::vector<PendingRecord>& outbox, Json& done,
                                       std::vector<PendingRecord>& pending, TasteSink& sink, std::uint64_t now) {
  if (outbox.empty()) return std::nullopt;
  std::vector<PendingRecord> batch = std::move(outbox);
  outbox.clear();
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& r : batch) texts.push_back(r.text);
  auto err = sink.send_records(job_id, texts);
  if (!err) {
    for (const auto& r : batch) mark_sent(r, done, pending);
    return std::nullopt;
  }
  // The failure does not concern the content, so trying the records singly would meet it again;
  // the whole batch waits.
  if (!is_refusal(err->status)) {
    mark_waiting(std::move(batch), done, pending);
    return err;
  }
  // One bad record makes the whole batch fail, so they are sent singly to find it. With A, B and
  // C: A is taken and marked sent, B gets 422 and is marked refused, C gets 500, so C waits and
  // that error is returned.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto one = sink.send_records(job_id, {batch[i].text});
    if (!one) {
      mark_sent(batch[i], done, pending);
    } else if (is_refusal(one->status)) {
      drop_pending_path(pending, batch[i].path);
      // walk reads "at" and "refused" back: an unchanged refused file is tried again after seven
      // days, and then without footage.
      done[batch[i].path] = Json{{"at", now},
                                 {"modified", batch[i].modified},
                                 {"refused", true},
                                 {"result", "failed: the brain refused it (" + std::to_string(one->status) +
                                                "): " + one->message}};
    } else {
      // Records before this one are settled already, so just this one and those after it wait.
      mark_waiting(std::vector<PendingRecord>(std::make_move_iterator(batch.begin() + std::ptrdiff_t(i)),
                                              std::make_move_iterator(batch.end())),
                   done, pending);
      return one;
    }
  }
  return std::nullopt;
}

// The compact text is left out, since read_pending rebuilds it from the record.
Json pending_to_json(const std::vector<PendingRecord>& pending) {
  Json list = Json::array();
  for (const auto& p : pending) list.push_back(Json{{"modified", p.modified}, {"path", p.path}, {"record", p.record}});
  return list;
}

// Entries without a text path or an unsigned time are skipped, and a value that is not a list
// gives none. A missing record becomes null.
std::vector<PendingRecord> read_pending(const Json& list) {
  std::vector<PendingRecord> out;
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    const Json* path = member(e, "path");
    auto modified = unsigned_member(e, "modified");
    if (!path || !path->is_string() || !modified) continue;
    const Json* record = member(e, "record");
    out.push_back(make_pending(path->get<std::string>(), *modified, record ? *record : Json(nullptr)));
  }
  return out;
}

// --- Paths ------------------------------------------------------------------------------

namespace {

// Whole names are compared after lowering, so entries must be in lower case; "Cache" matches,
// "cache2" does not.
constexpr std::string_view kSkippedFolders[] = {
    "tmp", "temp", "cache", "system", "windows", "appdata", "library", "private", "volumes", "recovery",
    "auto-save", "peak files", "programdata", "media cache", "$recycle.bin", "node_modules", "applications",
    "program files", "media cache files", "program files (x86)", "system volume information",
    "adobe premiere pro auto-save", "adobe premiere pro preview files", "backups.backupdb"};

// Names that tell the kind of work and not whose it is; client_folder_of climbs past them. They
// must be in lower case too.
constexpr std::string_view kProjectKindFolders[] = {
    "psd", "edit", "edits", "design", "prproj", "designs", "project", "premiere", "projects", "photoshop",
    "premiere pro", "adobe premiere pro"};

std::string lower_text(std::string_view s) {
  // Folder names compare in lower case; ASCII covers every listed name, and
  // other letters never equal them.
  return ascii_lower(s);
}

}  // namespace

// Names that begin with a dot are skipped as well. The crawl asks this for folders below a root,
// not for the roots, so a root called "Library" is still read.
bool skipped_folder(std::string_view name) {
  std::string l = lower_text(name);
  if (l.starts_with('.')) return true;
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), l) != std::end(kSkippedFolders);
}

// Climbs from the file's folder to the nearest name that is not a kind of work:
// "/work/Blue/Projects/PSD/a.psd" gives "Blue". When all the names up to the top are such kinds,
// the folder nearest the file is used, so "/edit/psd/a.psd" gives "psd".
std::string client_folder_of(std::string_view path) {
  auto parent = fsutil::parent_path(path);
  std::string first;
  bool have_first = false;
  std::optional<std::string> folder = parent;
  while (folder && !folder->empty()) {
    auto name = fsutil::file_name(*folder);
    if (!name || name->empty()) break;
    std::string text = textfmt::lossy_utf8(*name);
    if (!have_first) first = text, have_first = true;
    std::string l = lower_text(text);
    if (std::find(std::begin(kProjectKindFolders), std::end(kProjectKindFolders), l) ==
        std::end(kProjectKindFolders))
      return text;
    auto up = fsutil::parent_path(*folder);
    // A path that is its own parent would keep the loop running for ever.
    if (!up || *up == *folder) break;
    folder = up;
  }
  return first;
}

// Cuts at the last dot, so "a.b.psd" gives "a.b". A leading dot does not begin an extension, so
// ".psd" stays whole.
std::string file_stem_text(std::string_view path) {
  auto name = fsutil::file_name(path);
  if (!name) return "";
  std::string_view n = *name;
  std::size_t dot = n.rfind('.');
  if (dot != std::string_view::npos && dot != 0) n = n.substr(0, dot);
  return textfmt::lossy_utf8(n);
}

// Follows links, unlike the crawl, so a link to a regular file passes.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// --- The walk ---------------------------------------------------------------------------

namespace {

// Reaching this number ends the crawl normally, and the walk goes on with the files found so far.
constexpr std::size_t kMaxFound = 100'000;
// Roots have depth 0. A folder at depth 40 is still read, but its subfolders are not entered.
constexpr int kMaxDepth = 40;

// Whole seconds, with times before 1970 as 0. The done entries are compared with this value, so a
// change to its unit would make known files look modified.
std::uint64_t mtime_secs(const struct stat& st) {
#if defined(__APPLE__)
  std::int64_t s = st.st_mtimespec.tv_sec;
#else
  std::int64_t s = st.st_mtim.tv_sec;
#endif
  return s > 0 ? std::uint64_t(s) : 0;
}

// Judges by the extension alone, in any case of letters. A name such as ".psd" has no stem and is
// not taken.
std::optional<std::string> kind_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = ascii_lower(name.substr(dot + 1));
  if (ext == "psd" || ext == "psb") return "psd";
  if (ext == "prproj") return "project";
  return std::nullopt;
}

struct Found {
  std::string path;  // bytes
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// The crawl: depth first from the roots, no links followed, only regular
// files. Answers the control word that cut it short, if any.
std::optional<std::string> crawl(const std::string& data_folder, const std::vector<std::string>& roots,
                                 std::vector<Found>& found) {
  // Seeded in the given order: the last pushed folder is taken next, so the
  // last root is crawled first.
  std::vector<std::pair<std::string, int>> stack;
  for (const auto& root : roots) stack.emplace_back(root, 0);
  std::uint64_t taken = 0;
  while (!stack.empty() && found.size() < kMaxFound) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (++taken % 500 == 0) {
      if (auto word = read_control(data_folder)) return word;
      // The gate ends the crawl as a pause even when it is stopped, so only the control word
      // "stop" gives the phase "stopped" here.
      if (quiet::paused() || quiet::stopped()) return std::string("pause");
    }
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened is passed over, and the rest of the crawl is not affected.
    if (!dir) continue;
    // A root spelt with trailing slashes ("/x/", "/x//") names its files as
    // "/x/a", not "/x//a".
    std::string_view base = folder;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    // Later lookups are made relative to the open folder. The descriptor belongs to dir and is
    // closed with it.
    int dfd = ::dirfd(dir);
    std::vector<std::pair<std::string, int>> subs;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Skipping links keeps the crawl inside its roots and out of loops.
      if (type == DT_LNK) continue;
      bool is_dir = type == DT_DIR;
      bool is_reg = type == DT_REG;
      struct stat st {};
      bool have_stat = false;
      // Some file systems do not fill in the type, so it is asked for here. NOFOLLOW makes a link
      // show as a link, neither folder nor regular file, and the is_reg check below drops it.
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        is_dir = S_ISDIR(st.st_mode);
        is_reg = S_ISREG(st.st_mode);
      }
      std::string path = fsutil::join(base, name);
      if (is_dir) {
        if (depth >= kMaxDepth || skipped_folder(name)) continue;
        struct stat git {};
        // A folder that holds a ".git" entry, file or folder, is left out with all below it. The
        // roots themselves are not tested.
        std::string probe = std::string(name) + "/.git";
        if (::fstatat(dfd, probe.c_str(), &git, 0) == 0) continue;
        subs.emplace_back(std::move(path), depth + 1);
        continue;
      }
      if (!is_reg) continue;
      auto kind = kind_of(name);
      if (!kind) continue;
      // Size and time are fetched only for names of a wanted kind, which saves a system call for
      // the other files.
      if (!have_stat && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Checked again because the entry may have been replaced since the folder was listed.
      if (!S_ISREG(st.st_mode)) continue;
      found.push_back(Found{std::move(path), *kind, std::uint64_t(st.st_size), mtime_secs(st)});
      if (found.size() >= kMaxFound) break;
    }
    ::closedir(dir);
    // Pushed once the folder is closed, so one folder at most is open however deep the tree goes.
    for (auto& s : subs) stack.push_back(std::move(s));
  }
  return std::nullopt;
}

// The random part keeps ids apart when two are made within one second, as happens when walk
// retries with a new job. The buffer holds eight hex digits and the closing zero.
std::string new_job_id(platform::Platform& p) {
  std::uint8_t r[4];
  p.random.fill(r);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", r[0], r[1], r[2], r[3]);
  return "taste scan " + std::to_string(now_secs(p.clock)) + " " + hex;
}

// Reads a Photoshop file into its record; an error text on failure, none
// when it is skipped (the text then says why).
struct FileOutcome {
  std::optional<Json> record;
  std::string result;  // "failed: ...", "nothing to learn: ...", "skipped: ..." when no record
  // Makes walk note the time of the attempt, so that an unchanged file is tried again after a day.
  // Other outcomes without a record stand until the file changes.
  bool failed = false;
};

using prscan::cut_chars;

FileOutcome read_psd(const std::string& path, const taste::ScanSwitches& switches, const std::string& client,
                     const std::string& folder, const std::string& stem) {
  // The reader opens the file itself (non-blocking, a regular file only), so
  // a file that cannot be opened fails with its own words.
  auto doc = psd::read_document(path);
  if (!doc) return {std::nullopt, "failed: " + doc.error().text, true};
  auto name = fsutil::file_name(path);
  Json summary = psd::summarize_layers(*doc, textfmt::lossy_utf8(name.value_or("")));
  // Tested after the document was read, so a file that cannot be read is reported as failed even
  // when graphics scanning is off.
  if (!taste::switch_on(switches, "scan_graphics")) return {std::nullopt, "skipped: graphics scanning is off", false};
  bool text_on = taste::switch_on(switches, "scan_text");
  if (Json* layers = summary.is_object() && summary.contains("layers") ? &summary["layers"] : nullptr;
      layers && layers->is_array()) {
    // The cap of 300 layers, with 500 characters of text in a layer, limits the record's size;
    // walk still checks the finished text against its own limit.
    if (layers->size() > 300) layers->erase(layers->begin() + 300, layers->end());
    for (Json& layer : *layers) {
      if (!layer.is_object() || !layer.contains("text")) continue;
      if (!text_on) {
        layer.erase("text");
      } else if (layer["text"].is_string()) {
        layer["text"] = cut_chars(layer["text"].get_ref<const std::string&>(), 500);
      }
    }
  }
  // The "psd/" prefix sets designs apart from projects, whose id is built from the same client,
  // folder and stem without it.
  std::string id = cut_chars("psd/" + client + "/" + folder + "/" + stem, 300);
  Json record = Json::object();
  record["data"] = Json{{"client", client}, {"reel_type", "design"}, {"values", {{"graphics", {{"psd", summary}}}}}};
  record["kind"] = "taste_scan";
  record["project_id"] = id;
  record["schema_version"] = 1;
  return {std::move(record), "", false};
}

// Full footage needs both the switch and the tool. The motion-only mode is not chosen here:
// send_footage sets it during a walk.
FootageMode footage_mode_for(const taste::ScanSwitches& switches, const std::optional<std::string>& ffmpeg) {
  return taste::switch_on(switches, "scan_footage") && ffmpeg ? FootageMode::kFull : FootageMode::kOff;
}

// Borrows everything for one project. The mode refers to the walker's own, so a change made while
// one project is sent holds for the projects after it, and results are written straight into the
// record.
struct FootageStep {
  const Json& scan;
  Json& record;
  const std::string& job;
  TasteSink& sink;
  const std::optional<std::string>& ffmpeg;
  const std::string& data_folder;
  FootageMode& mode;
  const EventFn& on_event;
  bool footage_read = false;  // set when the footage block was written
};

// The footage of one project's final cut; answers the error that ends the
// walk (the project then stays unvisited), or none.
std::optional<BrainError> run_footage(FootageStep& step);

// The working state of one walk. It keeps references to walk's arguments, so it must not outlive
// that call.
struct Walker {
  const std::string& data;
  const WalkOptions& options;
  const std::optional<std::string>& ffmpeg;
  TasteSink& sink;
  const EventFn& on_event;
  platform::Platform& platform;

  Walker(const std::string& d, const WalkOptions& o, const std::optional<std::string>& f, TasteSink& s,
         const EventFn& e, platform::Platform& p)
      : data(d), options(o), ffmpeg(f), sink(s), on_event(e), platform(p) {}

  Json state;
  // The done map lives inside the state, so a checkpoint writes it in place
  // (no copy of it is made).
  Json& done() { return state["done"]; }
  // Records whose sending failed or was put off; they are saved with the state. The outbox below
  // holds records built in this walk and not yet tried.
  std::vector<PendingRecord> pending;
  std::vector<PendingRecord> outbox;
  // Sum of the text sizes in the outbox. It must change together with the outbox, or the batch
  // limit would be applied at the wrong point.
  std::size_t outbox_bytes = 0;
  std::string job;
  // The first error that stops sending. Once it is set no further file is read, and records not
  // yet sent go to the pending list.
  std::optional<BrainError> send_error;
  taste::ScanSwitches switches;
  FootageMode footage = FootageMode::kOff;

  std::uint64_t now() { return now_secs(platform.clock); }
  void emit(const Json& e) {
    if (on_event) on_event(e);
  }

  void note_send_error(std::optional<BrainError> e) {
    if (e && !send_error) send_error = std::move(e);
  }

  // The byte count can be reset first because flush_outbox leaves the outbox empty whether or not
  // the sending works.
  void flush() {
    outbox_bytes = 0;
    note_send_error(flush_outbox(job, outbox, done(), pending, sink, now()));
  }

  // Saves the state as it stands and reports it, so changes to the state must be made before this
  // call.
  Json finish_with_phase(const std::string& phase) {
    state["phase"] = phase;
    state["updated"] = now();
    write_state(data, state);
    Json s = status_of(state);
    emit(s);
    return s;
  }
};

// The clip number, still number and strip flag of a still whose "n" names
// one of the requests; none otherwise.
std::optional<tastemotion::StillTaken> strip_flag_of(const Json& still,
                                                     std::span<const tastefootage::StillRequest> requests) {
  auto n = unsigned_member(still, "n");
  if (!n) return std::nullopt;
  for (const auto& r : requests) {
    // A still's "n" is the number of its request, while r.n is the clip it was taken from; mixing
    // them up would put the strip flag on the wrong clip.
    if (r.number != *n) continue;
    const Json* strip = member(still, "strip");
    return tastemotion::StillTaken{r.n, *n, strip && *strip == true};
  }
  return std::nullopt;
}

// Picks clips from the scan, measures their motion, then takes the stills, which need the motion
// results. Without footage mode or a tool it leaves the record as it is.
std::optional<BrainError> run_footage(FootageStep& step) {
  if (step.mode == FootageMode::kOff || !step.ffmpeg) return std::nullopt;
  Json& values = step.record["data"]["values"];
  auto facts = tastefootage::read_footage_facts(step.scan, [](const std::string& p) { return is_file(p); });
  auto pick = tastefootage::pick_still_clips(facts);
  auto requests = tastefootage::still_requests(pick);
  std::vector<std::uint64_t> first;
  for (const auto& r : requests) first.push_back(r.n);
  // The children's temporary files go to a private folder of their own.
  std::optional<privtemp::PrivateTemp> temp;
  if (auto root = privtemp::check_root(step.data_folder, fsutil::join(step.data_folder, privtemp::kRootName)); root)
    if (auto made = privtemp::make_folder(*root); made) temp.emplace(std::move(*made));
  // If the private folder cannot be made, the data folder serves instead and the footage is still
  // read. The private folder's owner lives until the function ends, so it outlasts the tool's
  // work.
  tastefootage::Tool tool{*step.ffmpeg, temp ? temp->path() : step.data_folder};
  const std::string& data = step.data_folder;
  // Asked between clips and between stills, so that a control word or the
  // gate does not wait for up to 40 children of 30 s each.
  auto stop = [&data]() { return should_stop(data); };

  // Nothing is sent in this mode, so no error can end the walk here. Without stills no strips are
  // known, hence the empty list.
  if (step.mode == FootageMode::kMotionOnly) {
    auto run = tastemotion::motion_of_clips(tool, facts, first, stop);
    if (!run.results.empty()) values["motion"] = tastemotion::summarize_motion(run, facts, {});
    return std::nullopt;
  }
  std::string project_id = prscan::text_field(step.record, "project_id");
  if (facts.empty()) return std::nullopt;
  auto run = tastemotion::motion_of_clips(tool, facts, first, stop);
  FootageTaken taken;
  taken.stills = tastefootage::take_stills(tool, requests, run, stop);
  std::vector<tastemotion::StillTaken> strips;
  for (const Json& still : taken.stills)
    if (auto s = strip_flag_of(still, requests)) strips.push_back(*s);
  taken.strips = std::size_t(std::count_if(strips.begin(), strips.end(), [](const auto& s) { return s.strip; }));
  if (!run.results.empty()) taken.motion = tastemotion::summarize_motion(run, facts, strips);
  ShotsOutcome out = send_footage(step.sink, step.job, project_id, std::move(taken), values, step.mode, step.on_event);
  step.footage_read = out.footage_written;
  return out.fatal;
}

}  // namespace

// Fills batches in order and opens a new one when the next still would break either limit. If the
// limit were 10 characters, lengths 6, 3 and 4 would give 6 and 3 together, then 4. A still longer
// than the limit gets a batch to itself. No stills give no batches.
std::vector<std::vector<Json>> still_batches(std::vector<Json> stills) {
  std::vector<std::vector<Json>> batches;
  std::size_t batch_chars = 0;
  for (Json& still : stills) {
    const Json* b64 = member(still, "jpeg_b64");
    std::size_t len = b64 && b64->is_string() ? b64->get_ref<const std::string&>().size() : 0;
    if (batches.empty() || batches.back().size() >= kMostStillsPerBatch || batch_chars + len > kMostBatchChars) {
      batches.emplace_back();
      batch_chars = 0;
    }
    batch_chars += len;
    batches.back().push_back(std::move(still));
  }
  return batches;
}

// Sends batches until one fails and keeps the shots received before that. It answers whether a
// footage block was written and, if the walk must end, the error.
ShotsOutcome send_footage(TasteSink& sink, const std::string& job, const std::string& project_id,
                          FootageTaken taken, Json& values, FootageMode& mode, const EventFn& on_event) {
  auto emit = [&](const Json& e) {
    if (on_event) on_event(e);
  };
  if (taken.stills.empty()) {
    if (taken.motion) values["motion"] = std::move(*taken.motion);
    return {};
  }
  // Counted now because the stills are moved into the batches below.
  const std::size_t still_count = taken.stills.size();
  Json shots = Json::array();
  bool dry_run = false;
  std::optional<BrainError> failed;
  for (const auto& batch : still_batches(std::move(taken.stills))) {
    BrainAnswer a = sink.send_shots(job, project_id, batch);
    if (!a.ok()) {
      failed = a.error;
      break;
    }
    if (const Json* d = member(*a.json, "dry_run"); d && *d == true) dry_run = true;
    if (const Json* got = member(*a.json, "shots"); got && got->is_array())
      for (const Json& shot : *got) shots.push_back(shot);
  }
  if (failed) {
    std::uint16_t st = failed->status;
    // With these statuses the server has answered about this request, so the project keeps what it
    // has and the walk goes on. Anything else, including 0 for no answer, ends the walk.
    bool known = st == 400 || st == 403 || st == 413 || st == 422 || st == 429;
    if (!known) return {false, std::move(failed)};  // the project stays unvisited; the walk ends
    // With no shots at all the status decides: 403 drops the motion too and turns footage off for
    // later projects, 429 keeps the motion and goes on with motion only, and the rest keep the
    // motion and the mode. If a first batch brought 3 shots before a 429, the block is written
    // with 3 and the mode stays.
    if (shots.empty()) {
      if (st != 403 && taken.motion) values["motion"] = std::move(*taken.motion);
      if (st == 403 || st == 429) {
        emit(Json{{"step", "footage stopped"}, {"why", failed->message}});
        mode = st == 403 ? FootageMode::kOff : FootageMode::kMotionOnly;
      }
      return {};
    }
  }
  if (taken.motion) values["motion"] = std::move(*taken.motion);
  if (shots.empty() && !dry_run) return {};
  // Taken before the shots are moved into the block below.
  std::size_t read = shots.size();
  values["footage"] = Json{{"read", read}, {"shots", std::move(shots)}, {"stills", still_count}, {"strips", taken.strips}};
  emit(Json{{"project", project_id}, {"read", read}, {"stills", still_count}, {"step", "footage"}});
  return {true, std::nullopt};
}

// Returns the final status when the walk is done, paused or stopped. It fails when the switches,
// the roots or the job cannot be had, or when records could not be sent; in that last case the
// state is saved first and the records wait in it.
core::Result<Json> walk(const std::string& data_folder, const WalkOptions& options,
                        const std::optional<std::string>& ffmpeg, TasteSink& sink, const EventFn& on_event,
                        platform::Platform& platform) {
  Walker w(data_folder, options, ffmpeg, sink, on_event, platform);
  Json old = read_state(data_folder);
  if (!old.is_object()) old = Json::object();
  // Asked before anything is written, so a failure here leaves the saved state untouched.
  auto sw = sink.switches();
  if (!sw) return core::fail("walk_failed", sw.error().text);
  w.switches = std::move(*sw);

  Json root_texts = Json::array();
  for (const auto& r : options.roots) root_texts.push_back(textfmt::lossy_utf8(r));
  const Json* old_found = member(old, "found");
  const Json* old_roots = member(old, "roots");
  // The old found list is used again when no rescan is asked and the roots are absent or the same
  // in the same order; "/b", "/a" after "/a", "/b" means a new crawl.
  bool resume = !options.rescan && old_found && old_found->is_array() &&
                (options.roots.empty() || (old_roots && *old_roots == root_texts));

  if (resume) {
    w.state = std::move(old);
  } else {
    if (options.roots.empty()) return core::fail("walk_failed", "choose the folders or drives to scan");
    Json fresh = Json::object();
    fresh["roots"] = root_texts;
    fresh["phase"] = "finding";
    fresh["started"] = w.now();
    fresh["updated"] = w.now();
    const Json* old_done = member(old, "done");
    // With the same roots the old results are kept, so unchanged files are not read again.
    fresh["done"] = old_roots && *old_roots == root_texts && old_done ? *old_done : Json::object();
    const Json* fin = member(old, "finished");
    fresh["finished"] = fin ? *fin : Json(nullptr);
    const Json* pend = member(old, "pending");
    // Carried over even when the roots differ, because these records are complete and still have
    // to be delivered.
    fresh["pending"] = pend ? *pend : Json(nullptr);
    w.state = std::move(fresh);
    // Saved without a "found" list, so a crawl that is interrupted is not mistaken for a finished
    // one.
    write_state(data_folder, w.state);
    w.emit(Json{{"roots", root_texts}, {"step", "finding"}});

    std::vector<Found> found;
    auto word = crawl(data_folder, options.roots, found);
    // Roots given twice, one inside another or spelt two ways ("/x" and
    // "/x/./") find a file more than once: paths that name the same
    // components are one file, the spelling found first is kept.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return fsutil::path_less(a.path, b.path); });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Found& a, const Found& b) { return !fsutil::path_less(a.path, b.path); }),
                found.end());
    if (!word) word = read_control(data_folder);
    // The partial list is discarded. With no "found" in the state the next walk cannot resume and
    // has to be given the roots.
    if (word) return w.finish_with_phase(*word == "stop" ? "stopped" : "paused");
    Json list = Json::array();
    std::set<std::string> paths;
    for (const auto& f : found) {
      std::string text = textfmt::lossy_utf8(f.path);
      paths.insert(text);
      list.push_back(Json{{"kind", f.kind}, {"modified", f.modified}, {"path", std::move(text)}, {"size", f.size}});
    }
    w.state["found"] = std::move(list);
    Json& done = w.state["done"];
    // Drops results of files that are no longer found, so the status counts match the list. Both
    // sides use the UTF-8 text of the path, which is also the key in the done map.
    if (done.is_object()) {
      for (auto it = done.begin(); it != done.end();) {
        if (!paths.count(it.key())) it = done.erase(it);
        else ++it;
      }
    }
  }

  // The job.
  const Json* stored_job = member(w.state, "job");
  // A paused walk, or one waiting for the brain, left its job id in the state and continues under
  // it; otherwise a new id is made.
  std::string job = resume && stored_job && stored_job->is_string() ? stored_job->get<std::string>() : new_job_id(platform);
  // A stored job may no longer be open, so one new id is tried before the walk gives up.
  if (auto held = sink.hold_job(job); !held) {
    job = new_job_id(platform);
    if (auto again = sink.hold_job(job); !again) return core::fail("walk_failed", again.error().text);
  }
  w.job = job;
  w.state["job"] = job;
  w.state["phase"] = "reading";
  w.state["message"] = nullptr;
  // The job id is on disk before any record is sent, so a run that breaks off can continue under
  // the same job.
  write_state(data_folder, w.state);
  std::size_t found_count = w.state["found"].is_array() ? w.state["found"].size() : 0;
  w.emit(Json{{"files", found_count}, {"step", "found"}});

  // Before the first file.
  if (!w.done().is_object()) w.done() = Json::object();
  w.pending = read_pending(w.state.contains("pending") ? w.state["pending"] : Json(nullptr));
  {
    // Each chunk stays in the pending list while it is on its way: a sent
    // record leaves it, a failed one moves to its end.
    const std::vector<PendingRecord> all = w.pending;
    // The loop goes over a copy because flush_outbox edits the pending list meanwhile. After the
    // first error the remaining chunks are marked as waiting without being sent.
    for (std::size_t i = 0; i < all.size(); i += kMaxBatchRecords) {
      std::vector<PendingRecord> chunk(all.begin() + std::ptrdiff_t(i),
                                       all.begin() + std::ptrdiff_t(std::min(all.size(), i + kMaxBatchRecords)));
      if (!w.send_error)
        w.note_send_error(flush_outbox(job, chunk, w.done(), w.pending, sink, w.now()));
      else
        mark_waiting(std::move(chunk), w.done(), w.pending);
    }
  }
  w.footage = footage_mode_for(w.switches, ffmpeg);

  // File by file.
  std::optional<std::string> word;
  std::uint64_t visited = 0;
  // A reference into the state: adding members to the state (a std::map)
  // never moves this one.
  static const Json kNoFiles = Json::array();
  const Json& found_list = w.state["found"].is_array() ? w.state["found"] : kNoFiles;
  for (const Json& entry : found_list) {
    if ((word = read_control(data_folder))) break;
    if (w.send_error) break;
    // A closed gate is recorded as a send error, so the walk ends as waiting for the brain and
    // returns a failure, not the phase "paused".
    if (quiet::paused()) {
      w.note_send_error(BrainError{0, std::string(quiet::kPausedText)});
      break;
    }
    if (quiet::stopped()) {
      w.note_send_error(BrainError{0, std::string(quiet::kStoppedText)});
      break;
    }
    std::string path = prscan::text_field(entry, "path");
    std::uint64_t modified = unsigned_member(entry, "modified").value_or(0);
    struct stat st {};
    // The present time replaces the crawl's, so a file saved since then counts as changed. If the
    // file cannot be examined, the stored time stands.
    if (::stat(path.c_str(), &st) == 0) modified = mtime_secs(st);
    ++visited;
    const Json* prior = member(w.done(), path);
    bool same = prior && prior->is_object() && unsigned_member(*prior, "modified") == modified;
    bool refused_before = same && member(*prior, "refused") && (*prior)["refused"] == true;
    if (same) {
      const Json* r = member(*prior, "result");
      bool failed = r && r->is_string() && r->get_ref<const std::string&>().size() >= 6 && begins(*r, "failed");
      // For an unchanged file any result but a failure is final.
      if (!failed) continue;
      // In seconds: seven days after a refusal, one day after another failure. A file that failed
      // at 1000 and is met again at 50000 has waited 49000 of 86400 and is passed over. Without an
      // "at" it is tried at once.
      std::uint64_t wait = refused_before ? 604'800 : 86'400;
      auto at = unsigned_member(*prior, "at");
      if (at) {
        std::int64_t ms = platform.clock.wall_ms();
        if (ms <= 0) continue;  // no clock: the time has not passed
        std::uint64_t t = std::uint64_t(ms / 1000);
        // A clock set back gives 0 elapsed, where a plain subtraction would wrap to a huge number
        // and end the wait.
        std::uint64_t elapsed = t > *at ? t - *at : 0;
        if (elapsed < wait) continue;
      }
    }
    if (std::any_of(w.pending.begin(), w.pending.end(), [&](const PendingRecord& p) { return p.path == path; }))
      continue;
    std::string kind = prscan::text_field(entry, "kind");
    // Reached by files that are really read, so passing over known ones is not slowed down.
    if (options.pause_ms) (void)platform.clock.sleep_for(std::chrono::milliseconds(options.pause_ms), {});
    std::string folder = client_folder_of(path);
    std::string client = taste::clean_name(folder);
    std::string stem = file_stem_text(path);
    FileOutcome outcome;
    if (kind == "psd") {
      outcome = read_psd(path, w.switches, client, folder, stem);
    } else {
      auto scan = prscan::scan_project(path);
      if (!scan) {
        outcome = {std::nullopt, "failed: " + scan.error().text, true};
      } else {
        std::string id = cut_chars(client + "/" + folder + "/" + stem, 300);
        auto record = taste::build_scan_record(*scan, w.switches, id);
        if (!record) {
          outcome = {std::nullopt, "nothing to learn: no final cut", false};
        } else {
          (*record)["data"]["client"] = client;
          // A record refused before is tried again without footage, which leaves out the slow
          // reading and sending of stills.
          if (!refused_before && w.footage != FootageMode::kOff) {
            FootageStep step{*scan, *record, w.job, sink, ffmpeg, data_folder, w.footage, on_event, false};
            if (auto fatal = run_footage(step)) {
              w.note_send_error(std::move(*fatal));
              // The done map gets no entry for this project, so the next walk reads it again. The
              // loop ends at the error check of the next round.
              continue;
            }
            if (step.footage_read) {
              w.state["footage_read"] = unsigned_member(w.state, "footage_read").value_or(0) + 1;
            }
          }
          outcome.record = std::move(*record);
        }
      }
    }
    if (!outcome.record) {
      // The "at" time starts the wait before another attempt, so only failures get it.
      if (outcome.failed)
        w.done()[path] = Json{{"at", w.now()}, {"modified", modified}, {"result", outcome.result}};
      else
        w.done()[path] = Json{{"modified", modified}, {"result", outcome.result}};
    } else {
      PendingRecord rec = make_pending(path, modified, std::move(*outcome.record));
      // Counts as finished until the file changes.
      if (rec.text.size() > kMaxRecordBytes) {
        w.done()[path] = Json{{"modified", modified}, {"result", "skipped: too large to send"}};
      } else {
        // Flushed before the new record is added, so a batch stays within both limits. If the
        // limit were 100 bytes, with 80 waiting and 30 to come, the 80 go out first and the 30
        // begin a new batch.
        if (w.outbox_bytes + rec.text.size() > kMaxBatchBytes || w.outbox.size() >= kMaxBatchRecords) w.flush();
        w.outbox_bytes += rec.text.size();
        w.outbox.push_back(std::move(rec));
        // A provisional result, replaced when the batch is sent, refused or put off.
        w.done()[path] = Json{{"modified", modified}, {"result", "reading"}};
      }
    }
    // Files passed over count as visited but do not get here, so a checkpoint falls on a tenth
    // visit that was really read.
    if (visited % 10 == 0) {
      Json pend = pending_to_json(w.pending);
      // Outbox records are saved as pending too. Their files are marked "reading", which a later
      // walk takes as settled while they are unchanged, so without this a run that breaks off
      // would lose them.
      for (const auto& r : w.outbox) pend.push_back(Json{{"modified", r.modified}, {"path", r.path}, {"record", r.record}});
      w.state["pending"] = std::move(pend);
      w.state["updated"] = w.now();
      write_state(data_folder, w.state);
      w.emit(status_of(w.state));
    }
  }

  // The end.
  if (!w.send_error)
    w.flush();
  else {
    mark_waiting(std::move(w.outbox), w.done(), w.pending);
    w.outbox.clear();
  }
  // A control word may have arrived while the sending failed. It matters below because "stop"
  // overrides the error.
  if (!word && w.send_error) word = read_control(data_folder);
  // A mark still at "reading" has no record behind it any more; removing it lets a later walk read
  // the file again.
  for (auto it = w.done().begin(); it != w.done().end();) {
    const Json* r = member(it.value(), "result");
    if (r && r->is_string() && *r == "reading") it = w.done().erase(it);
    else ++it;
  }
  w.state["pending"] = pending_to_json(w.pending);
  w.state["updated"] = w.now();
  // After a send error only "stop" ends the walk normally; "pause" still leads to the failure
  // below.
  if (!w.send_error || word == "stop") {
    std::string phase = !word ? "done" : (*word == "stop" ? "stopped" : "paused");
    if (phase == "done") w.state["finished"] = w.now();
    // A paused walk keeps its job for the next resume. A finished or stopped one reports the job
    // and clears the id, so the next walk takes a new one.
    if (phase != "paused") {
      sink.report_used(w.job);
      w.state["job"] = nullptr;
    }
    return w.finish_with_phase(phase);
  }
  // Reads 0 when no answer came or the gate was closed. The job id and the pending records stay in
  // the state, so the next walk sends them first.
  std::string status = std::to_string(w.send_error->status);
  w.state["message"] = "the brain could not take the records (" + status + "); they are sent at the next try";
  w.finish_with_phase("waiting for the brain");
  return core::fail("walk_failed", "the brain could not take the records (" + status + "): " +
                                       w.send_error->message + "; tried again later");
}

}  // namespace tastewalk
