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
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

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

}  // namespace tastefootage
