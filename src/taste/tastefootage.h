#pragma once
// tastefootage: the footage of a project's final cut as the Taste scan looks
// at it. read_footage_facts turns a project scan (the JSON value of the
// Premiere project scan) into the list of video clips to look at, numbered
// in timeline order; pick_still_clips chooses those that get still frames;
// take_stills takes one JPEG per picked clip from an ffmpeg child that runs
// under a time limit and whose output is accepted only when it is a JPEG of
// bounded size.
//
// The facts are pure data work (the caller hands in the file test). The
// stills run one ffmpeg child at a time on the caller's thread, each with one
// reader thread; the children get absolute input paths only, the file-only
// protocol list and the tool environment. Nothing is shared between calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/json.h"

namespace tastemotion {
struct MotionRun;
}

namespace tastefootage {

inline constexpr std::size_t kMostStillClips = 40;

struct FootageFacts {
  std::string path;       // the media file, exactly as the clip item names it
  std::uint64_t n = 0;    // 1-based position in the sorted list
  double start = 0;       // on the timeline, seconds
  double dur = 0;         // on the timeline, seconds; > 0
  double in = 0;          // in point in the source, seconds; >= 0
  double span = 0;        // source seconds the clip plays: dur x speed
  std::int32_t rotation = 0;  // 0, 90, 180 or -90
};

// The video clips of the scan's final cut, sorted by start (then track,
// then array order) and numbered from 1. `is_file` answers whether a path
// names an existing regular file. Never fails: an unusable scan gives none.
std::vector<FootageFacts> read_footage_facts(const core::Json& scan,
                                             const std::function<bool(const std::string&)>& is_file);

// All clips when there are at most 40, else exactly 40 spread evenly (the
// i-th at index i x count / 40). The pointers point into `facts`.
std::vector<const FootageFacts*> pick_still_clips(std::span<const FootageFacts> facts);

// A rotation in degrees snapped to 0, 90, 180 or -90 (within 20 degrees;
// anything else, and anything not finite, gives 0).
std::int32_t snap_rotation(double degrees);

// True for the lower-cased extensions of video files ("mp4", "mov", ...).
bool is_video_extension(std::string_view lowered);

// ---- Time-limited ffmpeg runs ----

// The ffmpeg of a Taste run and the private temporary folder whose `tmp`
// the child's temporary and cache variables point into.
struct Tool {
  std::string ffmpeg;          // absolute path; "" when there is none
  std::string private_folder;
};

inline constexpr std::size_t kMostJpegBytes = 409600;
inline constexpr std::chrono::milliseconds kStillLimit{30000};

// When a limited run counts as having delivered its output.
enum class EndRule {
  kExitZero,          // the child ended by itself with status 0
  kReaderOrExitZero,  // that, or the reader reached its end (the child is then killed)
};

struct ChildRunPlan {
  std::vector<std::string> args;  // before the quiet rules
  std::chrono::milliseconds limit{30000};
  std::chrono::milliseconds poll{50};
  EndRule rule = EndRule::kExitZero;
  bool lowest_priority = false;   // scheduling priority 19
  std::function<std::string(core::Fd)> reader;  // reads standard output to its end
};

// Runs `tool.ffmpeg` quietly (the filter graph on standard input) with the
// tool environment, standard error to the null device and one reader thread
// on standard output; the child is killed at the limit. The bytes read when
// the run counts by `plan.rule`, else nothing.
std::optional<std::string> run_tool_child(const Tool& tool, const ChildRunPlan& plan);

// The arguments put before every footage input: only plain files may be
// opened, and only demuxers of media files (no playlists).
std::vector<std::string> input_guard();
// "-i" and the path, behind the input guard; nothing for a path that is not
// absolute (a clip path of a project is never used relative to our folder).
std::optional<std::vector<std::string>> guarded_input(const std::string& path);

// A JPEG of at most 400 KiB from ffmpeg's standard output, or nothing (a
// child that cannot start, fails, runs past `limit`, writes too much or
// something that is not a JPEG).
std::optional<std::string> run_ffmpeg_limited(const Tool& tool, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit = kStillLimit);
// Reads the pipe to its end or 409,601 bytes (interrupted reads repeated),
// closes it and answers the bytes.
std::string read_output_pipe(core::Fd pipe);

// ---- Stills ----

struct StillRequest {
  std::string path;
  std::uint64_t number = 0;  // 1 for the first request, and so on
  double seconds = 0;        // in + span / 2, to the millisecond
  std::uint64_t n = 0;       // the clip's number
  double dur = 0, in = 0, span = 0;
};

// One request per picked clip, numbered from 1 in pick order.
std::vector<StillRequest> still_requests(std::span<const FootageFacts* const> pick);

// The single-frame and the three-frame strip commands (before the quiet
// rules); nothing for a path that is not absolute.
std::optional<std::vector<std::string>> single_still_args(const StillRequest& r);
std::optional<std::vector<std::string>> strip_still_args(const StillRequest& r);

// One StillShot object ("jpeg_b64", "n", "seconds", "strip" for a strip) per
// request whose still could be taken, in request order. Clips over 3 s whose
// motion is unknown, unsure or a smooth move get a strip (falling back to a
// single frame). `should_stop` is asked before every request; once it says
// stop, no further request is run.
std::vector<core::Json> take_stills(const Tool& tool, std::span<const StillRequest> requests,
                                    const tastemotion::MotionRun& motion,
                                    const std::function<bool()>& should_stop = {},
                                    std::chrono::milliseconds limit = kStillLimit);

}  // namespace tastefootage
