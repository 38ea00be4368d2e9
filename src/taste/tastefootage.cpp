/*
 * Turns a project scan into a numbered list of video clips and gets JPEG stills of the picked ones
 * from ffmpeg. The clips are filtered, freed of duplicates, sorted and numbered first; that number
 * later links a still request to its motion result. Both still commands put the input guard before
 * each input and go through run_ffmpeg_limited, which leaves starting, watching and killing the
 * child to run_tool_child and then judges the bytes. A clip that can't be read or a run that fails
 * yields no value instead of an error, so one bad file costs only its own still.
 */
#include "taste/tastefootage.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "jobs/childio.h"
#include "jobs/jobrules.h"
#include "jobs/quiet.h"
#include "platform/spawn.h"
#include "taste/tastemotion.h"

namespace tastefootage {
namespace {

constexpr std::string_view kVideoExtensions[] = {
    "mp4", "mov", "m4v", "mxf", "avi",  "mts",  "mkv",  "3gp",
    "mpg", "wmv", "mod", "ts",  "m2ts", "webm", "mpeg", "hevc"};

std::optional<double> finite_number(const core::Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Answers a shared null for a missing key or a non-object, so lookups can be nested without a
// check at each level. The reference points into `obj`, which must outlive it.
const core::Json& member(const core::Json& obj, const char* key) {
  static const core::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The extension of the path's last component, lower-cased; none for "..",
// a root, a name without a dot or one whose only dot comes first.
std::optional<std::string> extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Only the text after the last dot counts: "a.b.MOV" gives "mov", ".mov" gives nothing, and
  // "clip." gives "", which is no video extension.
  return textfmt::unicode_lower(name.substr(dot + 1));
}

double rotation_value(const core::Json& element) {
  const core::Json& rot = member(member(element, "motion"), "rotation");
  const core::Json& keys = member(rot, "keys");
  if (keys.is_number_integer()) {
    // A positive key count means the rotation is animated and has no single angle, so 0 is used.
    // Unsigned counts are read as such because one above INT64_MAX would turn negative in a signed
    // read.
    bool animated = keys.is_number_unsigned() ? keys.get<std::uint64_t>() > 0
                                              : keys.get<std::int64_t>() > 0;
    if (animated) return 0;
  }
  const core::Json& value = member(rot, "value");
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view t = textfmt::trim_white_space(value.get_ref<const std::string&>());
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be a number: "90" gives 90, "90 deg" gives 0.
    if (ec != std::errc() || p != t.data() + t.size()) return 0;
    return d;
  }
  return 0;
}

}  // namespace

bool is_video_extension(std::string_view lowered) {
  return std::find(std::begin(kVideoExtensions), std::end(kVideoExtensions), lowered) !=
         std::end(kVideoExtensions);
}

std::int32_t snap_rotation(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  // fmod keeps the sign, so negative angles are lifted into 0 to 360 first: -90 becomes 270 and
  // snaps to -90, 450 becomes 90, and 45 is near none and gives 0.
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360.0;
  if (std::fabs(r) <= 20) return 0;
  if (std::fabs(r - 90) <= 20) return 90;
  if (std::fabs(r - 180) <= 20) return 180;
  if (std::fabs(r - 270) <= 20) return -90;
  return 0;  // within 20 of 360, or none of these
}

std::vector<FootageFacts> read_footage_facts(const core::Json& scan,
                                             const std::function<bool(const std::string&)>& is_file) {
  struct Kept {
    FootageFacts facts;
    std::int64_t track;
    double mid;
  };
  std::vector<Kept> kept;
  // -0.0 and 0.0 are one key, as they compare equal.
  std::set<std::pair<double, std::vector<std::string>>> seen;
  const core::Json& video = member(member(scan, "final"), "video");
  if (!video.is_array()) return {};
  for (const auto& el : video) {
    const core::Json& source = member(el, "source");
    const core::Json& pj = member(source, "path");
    std::string path = pj.is_string() ? pj.get<std::string>() : "";
    double dur = finite_number(member(el, "dur")).value_or(0);
    const core::Json& kind = member(source, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "media" || path.empty() ||
        !(dur > 0))
      continue;
    auto ext = extension_of(path);
    if (!ext || !is_video_extension(*ext)) continue;
    // The file test comes after the cheaper checks and before the duplicate check, so a missing
    // file is never remembered as seen.
    if (!is_file(path)) continue;
    auto speed = finite_number(member(el, "speed"));
    // A 10 s clip at speed 2 plays 20 s of source. A missing, zero or negative speed counts as 1.
    double span = speed && *speed > 0 ? dur * *speed : dur;
    double in = std::max(0.0, finite_number(member(el, "in")).value_or(0));
    double mid = textfmt::round_half_away(span * 0.5 + in, 3);
    // The same clip twice: the same middle point of the same file, however
    // its path is spelt. Looked up, not compared with every earlier clip, so
    // that a cut of 10^5 clips costs 10^5 lookups, not 10^10 comparisons.
    if (!std::isnan(mid)) {
      // A NaN middle must stay out of the set, whose ordering it would break; such a clip is kept
      // without a duplicate check.
      std::vector<std::string> comps;
      for (std::string_view c : fsutil::path_components(path)) comps.emplace_back(c);
      // The first clip in array order stays, even if a later one starts earlier on the timeline.
      // Length isn't compared: in 0 with span 10 and in 4 with span 2 both have middle 5.
      if (!seen.emplace(mid, std::move(comps)).second) continue;
    }
    FootageFacts f;
    f.path = std::move(path);
    f.start = finite_number(member(el, "start")).value_or(0);
    f.dur = dur;
    f.in = in;
    f.span = span;
    f.rotation = snap_rotation(rotation_value(el));
    const core::Json& tj = member(el, "track");
    std::int64_t track = 1;
    // An unsigned track above INT64_MAX doesn't fit the signed type and leaves the default of 1,
    // as a missing track does.
    if (tj.is_number_integer() &&
        !(tj.is_number_unsigned() && tj.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
      track = tj.get<std::int64_t>();
    kept.push_back({std::move(f), track, mid});
  }
  // Starts are finite by now, so the comparison is a valid order. Stability keeps array order for
  // equal start and track, which makes the numbering repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.facts.start != b.facts.start) return a.facts.start < b.facts.start;
    return a.track < b.track;
  });
  std::vector<FootageFacts> out;
  out.reserve(kept.size());
  for (auto& k : kept) {
    // Numbered only after dropping and sorting, so n runs from 1 without gaps.
    k.facts.n = out.size() + 1;
    out.push_back(std::move(k.facts));
  }
  return out;
}

std::vector<const FootageFacts*> pick_still_clips(std::span<const FootageFacts> facts) {
  std::vector<const FootageFacts*> out;
  if (facts.size() <= kMostStillClips) {
    for (const auto& f : facts) out.push_back(&f);
    return out;
  }
  // Multiplying before dividing spreads the picks to the end: of 100 clips the last pick is 39 *
  // 100 / 40 = 97, where a fixed step of 100 / 40 = 2 would stop at 78. With more than 40 clips no
  // index repeats.
  for (std::size_t i = 0; i < kMostStillClips; ++i)
    out.push_back(&facts[i * facts.size() / kMostStillClips]);
  return out;
}

namespace {

std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", textfmt::round_half_away(v, 3));
  return buf;
}

void kill_and_wait(platform::Child& child) {
  // The wait after the kill collects the child's status, so no zombie is left.
  child.signal(SIGKILL);
  (void)child.wait();
}

// Sleeps `d` in full, an interrupted sleep going on for the rest.
void sleep_fully(std::chrono::milliseconds d) {
  struct timespec left{static_cast<time_t>(d.count() / 1000),
                       static_cast<long>((d.count() % 1000) * 1000000)};
  // nanosleep writes the time still left into its second argument, so the same struct serves for
  // the next try.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> input_guard() {
  // The media jobs' guard (its demuxers take every camera format of the
  // footage list), except that footage is only ever a plain file (no pipe).
  std::vector<std::string> guard = jobrules::input_guard_options();
  // The bound leaves out the last element, since an option there would have no value to replace.
  for (std::size_t i = 0; i + 1 < guard.size(); ++i) {
    if (guard[i] == "-protocol_whitelist") guard[i + 1] = "file";
  }
  return guard;
}

std::optional<std::vector<std::string>> guarded_input(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out = input_guard();
  // ffmpeg applies options to the input that follows them, so the guard must stand before each
  // "-i"; a command with three inputs repeats it three times.
  out.push_back("-i");
  out.push_back(textfmt::lossy_utf8(path));
  return out;
}

std::optional<std::string> run_tool_child(const Tool& tool, const ChildRunPlan& plan) {
  if (tool.ffmpeg.empty() || tool.ffmpeg.front() != '/') return std::nullopt;
  quiet::QuietRun q = quiet::quiet_ffmpeg_args("ffmpeg", plan.args);
  platform::ChildPlan cp;
  cp.program = tool.ffmpeg;
  cp.args = q.args;
  cp.env = childio::env_texts(childio::build_tool_environment(tool.private_folder));
  cp.stdin_mode = q.input ? platform::Stream::kPipe : platform::Stream::kNull;
  cp.stdout_mode = platform::Stream::kPipe;
  cp.stderr_mode = platform::Stream::kNull;
  // Its own group, so that the kill also reaches anything it started (which
  // could otherwise hold the output pipe open).
  cp.new_process_group = true;
  auto started = platform::system_spawner().start(cp);
  if (!started) return std::nullopt;
  platform::Child child = std::move(*started);
  childio::spawn_stdin_feeder(child, std::move(q.input));
  // Best effort: the result isn't checked, and the run goes on at normal priority if this fails.
  if (plan.lowest_priority) ::setpriority(PRIO_PROCESS, static_cast<id_t>(child.pid()), 19);
  if (!child.stdout_pipe().valid()) {
    kill_and_wait(child);
    return std::nullopt;
  }

  std::atomic<bool> finished{false};
  std::string bytes;
  std::thread reader;
  try {
    // The thread owns the pipe but writes `bytes` and `finished` by reference, so it must be
    // joined before this function returns.
    reader = std::thread([&, pipe = std::move(child.stdout_pipe())]() mutable {
      try {
        bytes = plan.reader(std::move(pipe));
      } catch (...) {
        bytes.clear();  // a reader that ended abnormally counts as no bytes
      }
      finished.store(true);
    });
  } catch (...) {
    kill_and_wait(child);  // no reader thread: the run cannot go on
    return std::nullopt;
  }

  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  for (;;) {
    auto st = child.try_wait();
    if (!st) break;  // it cannot be watched: the run fails
    // The exit is looked at before the clock, so a child found finished at the limit still counts
    // by its status.
    if (*st) {
      ok = (*st)->exited() && (*st)->code == 0;
      break;
    }
    bool timed_out = std::chrono::steady_clock::now() - start >= plan.limit;
    if (plan.rule == EndRule::kReaderOrExitZero && (timed_out || finished.load())) {
      // A reader that is done wins even when the limit has passed too; the child is killed either
      // way.
      ok = finished.load();
      kill_and_wait(child);
      break;
    }
    // Under kExitZero a late run fails even if its output was already complete, as `ok` stays
    // false.
    if (timed_out) {
      kill_and_wait(child);
      break;
    }
    sleep_fully(plan.poll);
  }
  // `bytes` may be read only after this join.
  reader.join();
  if (!ok) return std::nullopt;
  return bytes;
}

std::string read_output_pipe(core::Fd pipe) {
  // One byte over the limit lets the caller tell a full-sized JPEG from a cut one: 409,600 bytes
  // are accepted, 409,601 refused.
  constexpr std::size_t kCap = kMostJpegBytes + 1;
  std::string out;
  char buf[16384];
  while (out.size() < kCap) {
    std::size_t want = std::min(sizeof buf, kCap - out.size());
    ssize_t n = ::read(pipe.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    // End of output and a read error both stop here and keep what was read; the child's exit
    // status and the JPEG check decide whether it counts.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;  // the pipe closes here
}

std::optional<std::string> run_ffmpeg_limited(const Tool& tool, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) {
  ChildRunPlan plan;
  plan.args = args;
  plan.limit = limit;
  plan.poll = std::chrono::milliseconds(50);
  plan.rule = EndRule::kExitZero;
  plan.reader = read_output_pipe;
  auto bytes = run_tool_child(tool, plan);
  // The lower bound also makes the three index reads below valid.
  if (!bytes || bytes->size() < 4 || bytes->size() > kMostJpegBytes) return std::nullopt;
  if (static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
      static_cast<unsigned char>((*bytes)[1]) != 0xD8 ||
      static_cast<unsigned char>((*bytes)[2]) != 0xFF)
    return std::nullopt;
  return bytes;
}

std::vector<StillRequest> still_requests(std::span<const FootageFacts* const> pick) {
  std::vector<StillRequest> out;
  for (const FootageFacts* f : pick) {
    StillRequest r;
    r.path = f->path;
    // `number` counts requests, `n` is the clip's place in the timeline: of 100 clips, the second
    // pick has number 2 and n 3.
    r.number = out.size() + 1;
    r.seconds = textfmt::round_half_away(f->in + f->span * 0.5, 3);
    r.n = f->n;
    r.dur = f->dur;
    r.in = f->in;
    r.span = f->span;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<std::string>> single_still_args(const StillRequest& r) {
  auto input = guarded_input(r.path);
  if (!input || !std::isfinite(r.seconds)) return std::nullopt;
  std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error",
                                "-ss", three_decimals(r.seconds)};
  a.insert(a.end(), input->begin(), input->end());
  // The width is capped at 512 but never enlarged, and -2 keeps the shape with an even height:
  // 1920x1080 becomes 512x288.
  for (const char* x : {"-frames:v", "1", "-an", "-vf", "scale='min(512,iw)':-2", "-q:v", "5",
                        "-f", "mjpeg", "pipe:1"})
    a.push_back(x);
  return a;
}

std::optional<std::vector<std::string>> strip_still_args(const StillRequest& r) {
  auto input = guarded_input(r.path);
  if (!input) return std::nullopt;
  std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  // Near the start, middle and end: in 10 with span 20 gives 11, 20 and 29 s. Each becomes its own
  // input, read for at most 1 s.
  for (double f : {0.05, 0.5, 0.95}) {
    double t = std::max(0.0, textfmt::round_half_away(r.in + r.span * f, 3));
    // Tests the raw sum, because std::max(0.0, NaN) answers 0 and would hide a NaN in `t`.
    if (!std::isfinite(r.in + r.span * f)) return std::nullopt;
    a.insert(a.end(), {"-ss", three_decimals(t), "-t", "1"});
    a.insert(a.end(), input->begin(), input->end());
  }
  std::string graph;
  const char* labels[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i)
    graph += "[" + std::to_string(i) + ":v]scale='min(240,iw)':-2,setsar=1[" + labels[i] + "];";
  // hstack needs equal heights, which holds because the three inputs are the same file scaled
  // alike. The strip is at most 720 wide.
  graph += "[a][b][c]hstack=inputs=3[s]";
  for (const char* x : {"-filter_complex"}) a.push_back(x);
  a.push_back(graph);
  for (const char* x : {"-map", "[s]", "-frames:v", "1", "-an", "-q:v", "5", "-f", "mjpeg", "pipe:1"})
    a.push_back(x);
  return a;
}

std::vector<core::Json> take_stills(const Tool& tool, std::span<const StillRequest> requests,
                                    const tastemotion::MotionRun& motion,
                                    const std::function<bool()>& should_stop,
                                    std::chrono::milliseconds limit) {
  std::vector<core::Json> shots;
  for (const auto& r : requests) {
    if (should_stop && should_stop()) break;
    // Matched by clip number, not position, since a clip may have no motion result; that case
    // counts as unknown.
    auto m = std::find_if(motion.results.begin(), motion.results.end(),
                          [&](const tastemotion::MotionResult& x) { return x.n == r.n; });
    // A clip of exactly 3 s gets a single frame. A longer one does too when its confidence is 0.6
    // or more and its label is neither of these two.
    bool strip = r.dur > 3.0 && (m == motion.results.end() || m->conf < 0.6 ||
                                 m->label == "unknown" || m->label == "smooth_move");
    std::optional<std::string> jpeg;
    bool took_strip = false;
    if (strip) {
      if (auto args = strip_still_args(r)) jpeg = run_ffmpeg_limited(tool, *args, limit);
      // Noted before the fallback, so a single frame taken after a failed strip isn't marked as a
      // strip. Such a request can use up the limit twice.
      took_strip = jpeg.has_value();
    }
    if (!jpeg)
      if (auto args = single_still_args(r)) jpeg = run_ffmpeg_limited(tool, *args, limit);
    if (!jpeg) continue;
    core::Json shot = core::Json::object();
    shot["jpeg_b64"] = crypto::base64_encode(crypto::view(*jpeg));
    // This is the request's number, not the clip's. A failed still leaves a gap, so the shots may
    // read 1, 3.
    shot["n"] = r.number;
    shot["seconds"] = r.seconds;
    if (took_strip) shot["strip"] = true;
    shots.push_back(std::move(shot));
  }
  return shots;
}

}  // namespace tastefootage
