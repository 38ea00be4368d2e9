#include "taste/tasteauto.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "analysis/prscan.h"
#include "core/constants.h"
#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/textfmt.h"
#include "footage/tools.h"
#include "pipeline/brain.h"
#include "pipeline/http.h"
#include "pipeline/quiet.h"
#include "taste/tastewalk.h"

namespace tasteauto {
namespace {

using core::Json;

using prscan::member;

std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::uint64_t now_secs(platform::Clock& clock) {
  std::int64_t ms = clock.wall_ms();
  return ms > 0 ? std::uint64_t(ms / 1000) : 0;
}

std::string admin_path(const std::string& data) { return fsutil::join(tastewalk::scan_folder(data), "admin.json"); }

Json read_admin(const std::string& data) {
  auto bytes = fsutil::read_file(admin_path(data), 1 << 20);
  if (!bytes) return Json::object();
  auto json = core::parse_json(*bytes);
  if (!json || !json->is_object()) return Json::object();
  return *json;
}

using prscan::cut_chars;

}  // namespace

bool apply_device_control(const std::string& data, const Json& command) {
  auto state = text_member(command, "state");
  if (!state || (*state != "pause" && *state != "stop" && *state != "run")) return false;
  std::uint64_t requested = non_negative(member(command, "scan_now")).value_or(0);
  Json admin = read_admin(data);
  std::string old_state = text_member(admin, "state").value_or("run");
  std::uint64_t done = non_negative(member(admin, "scan_now_done")).value_or(0);
  bool has_done = admin.contains("scan_now_done");
  bool trigger = false;
  if (*state == "pause" || *state == "stop") {
    if (tastewalk::read_control(data) != *state) (void)tastewalk::write_control(data, *state);
  } else {
    if (old_state == "stop" || old_state == "pause") (void)tastewalk::write_control(data, "resume");
    if (old_state == "stop") tastewalk::stopped_to_paused(data);
    trigger = requested > done;
  }
  std::uint64_t value = trigger || !has_done ? requested : done;
  if (!(old_state == *state && value == done && has_done)) {
    std::error_code ec;
    std::filesystem::create_directories(tastewalk::scan_folder(data), ec);
    (void)fsutil::write_atomic(admin_path(data), core::compact(Json{{"scan_now_done", value}, {"state", *state}}));
  }
  return trigger && has_done;
}

std::uint64_t read_scan_now_done(const std::string& data) {
  return non_negative(member(read_admin(data), "scan_now_done")).value_or(0);
}

Json read_state_cached(StateCache& cache, const std::string& data) {
  std::string path = fsutil::join(tastewalk::scan_folder(data), "state.json");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
#if defined(__APPLE__)
    std::int64_t secs = st.st_mtimespec.tv_sec, nanos = st.st_mtimespec.tv_nsec;
#else
    std::int64_t secs = st.st_mtim.tv_sec, nanos = st.st_mtim.tv_nsec;
#endif
    if (cache.known && cache.secs == secs && cache.nanos == nanos && cache.size == std::int64_t(st.st_size))
      return cache.value;
    cache.value = tastewalk::read_state(data);
    cache.known = true;
    cache.secs = secs;
    cache.nanos = nanos;
    cache.size = std::int64_t(st.st_size);
    return cache.value;
  }
  cache.known = false;
  cache.value = tastewalk::read_state(data);
  return cache.value;
}

bool should_start_scan(const Json& state, std::uint64_t now, const std::optional<std::string>& control,
                       bool scan_auto_on, bool scan_now, bool warm_up_over, bool next_time_reached) {
  bool allowed = !control && scan_auto_on;
  if (scan_now || !allowed) return allowed;
  if (!warm_up_over || !next_time_reached) return false;
  auto phase = text_member(state, "phase");
  if (phase == "stopped") return false;
  if (phase == "done") {
    auto finished = non_negative(member(state, "finished"));
    if (!finished) return true;
    std::uint64_t elapsed = now > *finished ? now - *finished : 0;
    return elapsed >= 86'400;
  }
  return true;
}

Json build_status(const Json& state, const StatusInputs& in) {
  Json walk = tastewalk::status_of(state);
  auto stored_phase = text_member(state, "phase");
  std::string phase;
  if (in.running) phase = "reading";
  else if (in.control == "stop") phase = "stopped";
  else if (in.control == "pause") phase = "paused";
  else if (in.last_error) phase = "error";
  else if (stored_phase == "stopped") phase = "stopped";
  else if (stored_phase == "done") phase = "done";
  else if (stored_phase) phase = "waiting";
  else phase = "not started";
  auto finished = non_negative(member(state, "finished"));
  Json next = nullptr;
  bool off = in.scan_auto == ScanAuto::kOff;
  if (!off && phase != "reading" && phase != "stopped" && phase != "paused") {
    if (phase == "error") next = std::max(in.now, in.next_time);
    else if (phase == "done") next = finished ? Json(std::max(in.now, *finished + 86'400)) : Json(nullptr);
    else next = std::max(in.now, in.first_start);
  }
  Json roots = Json::array();
  if (const Json* r = member(walk, "roots"); r && r->is_array()) {
    // The home folder is masked in the roots as in the error text.
    pclog::RedactionState homes = pclog::home_folder_pattern();
    for (const Json& root : *r) {
      if (!root.is_string()) continue;
      const std::string& t = root.get_ref<const std::string&>();
      if (t.empty() || t.size() > 260) continue;
      roots.push_back(pclog::redact(homes, t));
      if (roots.size() == 32) break;
    }
  }
  std::string last_error;
  if (in.last_error) {
    pclog::RedactionState homes = pclog::home_folder_pattern();
    last_error = cut_chars(pclog::flatten_control_chars(pclog::redact(homes, textfmt::lossy_utf8(*in.last_error))), 300);
  }
  auto count = [&](const char* key) { return non_negative(member(walk, key)).value_or(0); };
  Json s = Json::object();
  s["at"] = in.now;
  for (const char* key : {"done", "failed", "footage_read", "found", "nothing_to_learn", "projects", "psds", "sent", "skipped"})
    s[key] = count(key);
  s["last_error"] = last_error;
  s["last_full_scan"] = finished ? Json(*finished) : Json(nullptr);
  s["next_scan"] = next;
  s["phase"] = phase;
  s["roots"] = roots;
  s["scan_now_done"] = in.scan_now_done;
  s["version"] = in.version;
  return s;
}

bool status_due(const StatusMemory& m, const Json& status, std::uint64_t now) {
  std::string phase = text_member(status, "phase").value_or("");
  if (m.failed || !m.has_time || !m.last_phase || *m.last_phase != phase) return true;
  std::uint64_t elapsed = now > m.last_time ? now - m.last_time : 0;
  return (phase == "reading" && elapsed >= 60) || elapsed >= 21'600;
}

void note_status_sent(StatusMemory& m, const Json& status, std::uint64_t now, bool delivered) {
  m.last_phase = text_member(status, "phase");
  if (delivered) {
    m.has_time = true;
    m.last_time = now;
    m.failed = false;
  } else {
    m.failed = true;
  }
}

ScanPlaces default_places() {
  ScanPlaces p;
  if (const char* home = std::getenv("HOME")) p.home = home;
  return p;
}

std::vector<std::string> scan_roots(const ScanPlaces& places) {
  std::vector<std::string> roots;
  if (places.home) roots.push_back(*places.home);
  for (const auto& item : fsutil::list_folder(places.volumes))
    if (auto folder = fsutil::keep_real_folders(item)) roots.push_back(*folder);
  return roots;
}

http::AgentOptions sink_agent_options() {
  http::AgentOptions agent;
  agent.connect_limit = std::chrono::seconds(30);
  agent.overall_limit = std::chrono::seconds(60);
  return agent;
}

void scan_volumes(VolumeScanJob job, platform::Platform& platform) {
  tastewalk::WalkOptions options{scan_roots(job.places), job.pause_ms, job.rescan};
  std::optional<std::string> failure;
  Json status;
  auto base = brain::check_server_address(job.server);
  if (!base) {
    failure = base.error().text;
  } else {
    tastewalk::BrainTasteSink sink(*base, job.token, sink_agent_options());
    auto walked = tastewalk::walk(job.data_folder, options, tools::ffmpeg_location(job.data_folder), sink,
                                  [](const Json&) {}, platform);
    if (walked) status = *walked;
    else failure = walked.error().text;
  }
  AutoScanShared& shared = *job.shared;
  {
    core::Lock lock(shared.mu);
    std::int64_t ms = platform.clock.wall_ms();
    if (failure) {
      pclog::log(ms, "helper", "warn", "taste scan: " + *failure);
      shared.last_error = *failure;
      shared.next_time = (ms > 0 ? std::uint64_t(ms / 1000) : 0) + 3'600;
    } else {
      auto field = [&](const char* k) { return core::compact(status.contains(k) ? status[k] : Json(nullptr)); };
      pclog::log(ms, "helper", "info",
                 "taste scan: " + field("found") + " files found, " + field("done") + " read, " + field("sent") +
                     " learned from");
    }
    shared.running = false;
    ++shared.wakeups;
  }
  shared.woken.notify_all();
}

Poller::Poller(std::string data_folder, std::string server, std::string token, platform::Platform& platform,
               ScanPlaces places)
    : data_(std::move(data_folder)), token_(std::move(token)), platform_(platform), places_(std::move(places)) {
  auto base = brain::check_server_address(server);
  ok_ = base.ok();
  if (ok_) base_ = *base;
  first_start_ = now_secs(platform_.clock) + 120;
}

Poller::~Poller() { wait_idle(); }

void Poller::wait_idle() {
  if (scan_thread_.joinable()) scan_thread_.join();
}

void Poller::cycle() {
  if (!ok_) return;
  http::AgentOptions agent_options;
  agent_options.overall_limit = std::chrono::seconds(30);
  agent_options.max_redirects = 0;
  http::Agent agent(agent_options);
  std::string bearer = "Bearer " + token_;

  http::Request ask;
  ask.method = "GET";
  ask.url = base_ + std::string(constants::kPathTasteDevice);
  brain::client_header(ask, bearer);
  http::Answer answer = agent.fetch(ask);
  ScanAuto scan_auto = ScanAuto::kUnknown;
  bool scan_now = false;
  if (answer.ok()) {
    if (auto json = core::parse_json(answer.response().body); json.ok()) {
      const Json* on = member(*json, "scan_auto");
      scan_auto = on && on->is_boolean() && on->get<bool>() ? ScanAuto::kOn : ScanAuto::kOff;
      tastewalk::set_auto_scans_off(scan_auto == ScanAuto::kOff);
      if (const Json* control = member(*json, "device_control")) scan_now = apply_device_control(data_, *control);
    }
  }
  Json state = read_state_cached(cache_, data_);
  auto control = tastewalk::read_control(data_);
  std::uint64_t now = now_secs(platform_.clock);
  bool running = false;
  std::uint64_t next_time = 0;
  {
    core::Lock lock(shared_.mu);
    running = shared_.running;
    next_time = shared_.next_time;
  }
  if (!running && should_start_scan(state, now, control, scan_auto == ScanAuto::kOn, scan_now, now >= first_start_,
                                    now >= next_time)) {
    {
      core::Lock lock(shared_.mu);
      shared_.running = true;
      shared_.last_error.reset();
    }
    wait_idle();  // the last scan thread has ended already (running was false)
    VolumeScanJob job{data_, base_, token_, &shared_, text_member(state, "phase") == "done", places_};
    platform::Platform& p = platform_;
    scan_thread_ = core::start_thread("taste-scan", [job, &p](std::stop_token) { scan_volumes(job, p); });
  }

  state = read_state_cached(cache_, data_);
  control = tastewalk::read_control(data_);
  StatusInputs in;
  {
    core::Lock lock(shared_.mu);
    in.last_error = shared_.last_error;
    in.running = shared_.running;
    in.next_time = shared_.next_time;
  }
  in.control = control;
  in.version = std::string(constants::kVersion);
  in.now = now_secs(platform_.clock);
  in.first_start = first_start_;
  in.scan_now_done = read_scan_now_done(data_);
  in.scan_auto = scan_auto;
  Json status = build_status(state, in);
  if (status_due(memory_, status, in.now)) {
    http::Request report;
    report.method = "POST";
    report.url = base_ + std::string(constants::kPathTasteStatus);
    brain::client_header(report, bearer);
    report.headers.push_back({"Content-Type", "application/json"});
    report.body = core::compact(status);
    http::Answer sent = agent.fetch(report);
    bool delivered = sent.ok();
    if (!delivered && sent.failure().answered) {
      long st = sent.failure().status;
      delivered = st == 400 || st == 403 || st == 404 || st == 413 || st == 422;
    }
    note_status_sent(memory_, status, in.now, delivered);
  }
}

void Poller::run(std::stop_token stop) {
  if (!ok_) return;
  while (!stop.stop_requested()) {
    if (quiet::paused() || quiet::stopped()) {
      if (!platform_.clock.sleep_for(std::chrono::seconds(5), stop)) return;
      continue;
    }
    cycle();
    core::Lock lock(shared_.mu);
    std::uint64_t seen = shared_.wakeups;
    shared_.woken.wait_for(lock.native(), stop, std::chrono::seconds(60),
                           [&]() NO_THREAD_SAFETY_ANALYSIS { return shared_.wakeups != seen; });
  }
}

namespace {

core::Mutex g_poller_mu;
std::jthread* g_poller GUARDED_BY(g_poller_mu) = nullptr;

}  // namespace

void start_poller(const std::string& data_folder, const std::string& server, const std::string& token) {
  core::Lock lock(g_poller_mu);
  if (g_poller) return;
  g_poller = new std::jthread(core::start_thread("taste-poller", [data_folder, server, token](std::stop_token stop) {
    Poller poller(data_folder, server, token, platform::posix());
    poller.run(stop);
  }));
}

void stop_poller() {
  std::jthread* t = nullptr;
  {
    core::Lock lock(g_poller_mu);
    t = g_poller;
    g_poller = nullptr;
  }
  if (t) {
    t->request_stop();
    if (t->joinable()) t->join();
    delete t;
  }
}

}  // namespace tasteauto
