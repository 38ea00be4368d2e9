#pragma once
// quiet (ffmpeg rules): every ffmpeg and ffprobe child of the Helper runs
// quietly. The rules rewrite a command line so that the tool prints no
// banner, no progress and only the log level it needs (info when an analysis
// filter writes its findings to the log, else error, unless the job asked
// for a level), and they move the longest filter graph from the command line
// to the child's standard input ("-/vf pipe:0" and its kin), which keeps long
// graphs off the process list. The media job runner and the Taste ffmpeg runs
// use them. These functions join the service gate of pipeline/quiet.h in the
// quiet namespace.
// Stateless; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/jobrules.h"

namespace quiet {

struct QuietRun {
  std::vector<std::string> args;      // the rewritten argument list
  std::optional<std::string> input;   // bytes for the child's standard input
};

// The filter analyses whose output goes to the log (they need level info).
inline constexpr std::string_view kAnalysisFilters[] = {
    "astats",        "blackdetect",   "blurdetect", "ebur128",  "freezedetect", "showinfo",
    "signalstats",   "silencedetect", "volumedetect", "loudnorm", "metadata",    "ametadata"};

// Rewrites `args` for the program named `program` (the lower-case stem of
// the program file: "ffmpeg", "ffprobe"; any other name is left as it is).
QuietRun quiet_ffmpeg_args(std::string_view program, const std::vector<std::string>& args);

// True for ffmpeg when argument i is one of -vf, -af, -filter:v, -filter:a,
// -filter_complex, classified as an option and followed by its value.
bool is_filter_option(std::string_view program, const std::vector<jobrules::ArgClass>& classes,
                      const std::vector<std::string>& args, std::size_t i);

// The lower-case stem of a program path's last name ("FFprobe" gives
// "ffprobe", "ffmpeg.exe" gives "ffmpeg", ".x" stays ".x").
std::string program_stem(std::string_view program_path);

}  // namespace quiet
