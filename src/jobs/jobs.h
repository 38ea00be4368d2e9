#pragma once
// jobs: file places of server steps. The server never names a file on this
// computer by its real path: it writes {project:<place>} for a place inside a
// registered project (or one of its linked places) and {scratch:<name>} for
// a file of the step's private scratch folder. This module turns those
// placeholders into real paths and guards them: a place never leaves its
// project once links are followed, original footage is never written (only
// 01_raw_video/_previews is), and callers can tell when a written place
// would land on a Premiere project file. The walkers at the end apply the
// same rules to the JSON arguments and answers of Premiere commands.
//
// No state: every check reads the file system as it is at that moment.
// Safe from any thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/fd.h"
#include "jobs/childio.h"
#include "jobs/jobrules.h"
#include "pipeline/runner.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace jobs {

// Reason words of refusals.
inline constexpr std::string_view kPathDenied = "path_denied";
inline constexpr std::string_view kInvalidArguments = "invalid_arguments";

// Refusal texts (reason kPathDenied unless noted).
inline constexpr std::string_view kPlaceNotAllowed = "a file place is not allowed";
inline constexpr std::string_view kScratchOneName = "a temporary file has one plain name";
inline constexpr std::string_view kNotRegistered = "this project is not registered on this PC";
inline constexpr std::string_view kShortName = "a written file never has a short name";
inline constexpr std::string_view kFootageReadOnly = "original footage is read-only";
inline constexpr std::string_view kOutsideProject = "a file place is outside this project";
inline constexpr std::string_view kNotChecked = "a file place could not be checked";
inline constexpr std::string_view kPremiereByPlaceholder =
    "a Premiere command may only name files by placeholder";
inline constexpr std::string_view kBadDecimal = "bad decimal number";  // kInvalidArguments
inline constexpr std::string_view kPremiereThroughLink = "a Premiere command may never write through a link";

using runner::RegisteredProject;

// The resolved absolute path of a placeholder: for a project place the
// project (or linked) folder joined with the place's segments, links not
// resolved (the canonical form is only used for the checks).
struct FilePlace {
  std::string path;
};

// Resolves the place `place` of kind `kind` ("project" or "scratch").
// `project` may be null (not registered here); `output` tells that the place
// is to be written. Every refusal has the reason "path_denied" and one of the
// texts above.
core::Result<FilePlace> resolve_file_place(std::string_view kind, std::string_view place,
                                           const RegisteredProject* project,
                                           const std::string& scratch, bool output);

// The canonical form of a path that may not exist yet: the longest existing
// leading part resolved (links, "." and ".."), the missing plain names
// appended. Fails with kNotChecked.
core::Result<std::string> check_place(const std::string& path);
// `base` with each "/"-separated segment of `place` appended.
std::string join_place_text(const std::string& base, std::string_view place);
// The checked form of the project folder joined with `name`, or none.
std::optional<std::string> checked_footage_folder(const RegisteredProject& project,
                                                  std::string_view name);
// The checked forms of the project folder and of its linked places (those
// that can be checked): the folders a read may reach.
std::vector<std::string> checked_read_folders(const RegisteredProject& project);
// The checked forms of every footage folder of that name: the project folder
// joined with `name`, and each entry of the project folder whose name equals
// it ignoring ASCII case (on a case-sensitive volume "01_RAW_VIDEO" is
// another folder, and it is footage too).
std::vector<std::string> checked_footage_folders(const RegisteredProject& project, std::string_view name);
// True when the canonical path lies in 01_raw_video or 02_photos of the
// project, in any case.
bool is_in_original_folder(const RegisteredProject& project, const std::string& canonical);
// True when the canonical path lies strictly below a real `_previews` folder
// (or a missing one) directly inside the project's 01_raw_video or the
// project folder itself; a `_previews` that is a link never counts.
bool is_inside_previews(const std::string& project_folder, const std::string& canonical);
// True when the path's last name, or that of its checked form (a link named
// like a video may point at a project file), ends in ".prproj" in any case.
bool is_project_file_path(const std::string& path);

// True when a name of the path that does not resolve is there all the same:
// a link whose target is missing (or a loop of links). The checks see such
// a name as a file still to be made inside its folder, but a write through
// it lands wherever the link points.
bool names_dangling_link(const std::string& path);

// --- Walkers over the JSON of Premiere commands -----------------------------

// Resolves every string that is one whole placeholder; refuses any other
// string that holds "{project:" or "{scratch:" or looks like an absolute
// path (kPremiereByPlaceholder). {"decimal": "<text>"} becomes that number
// (kBadDecimal when the text is not a finite decimal number).
core::Result<core::Json> resolve_premiere_placeholders(const core::Json& value,
                                                       const RegisteredProject* project,
                                                       const std::string& scratch, bool output);
// The reverse direction for text coming back from Premiere: paths inside the
// project (or a linked place) become {project:...}; without a project the
// value is kept.
core::Json placeholders_from_paths(const core::Json& value, const RegisteredProject* project);
// Every string (recursively through arrays) is one whole placeholder; null
// and empty arrays pass; booleans, numbers and objects fail.
bool all_strings_placeholders(const core::Json& value);
// Some string (recursively through arrays) names a Premiere project file.
bool any_names_project_file(const core::Json& value);
// Some string (recursively through arrays) is a project file path.
bool any_project_file_path(const core::Json& value);
// Some whole placeholder of `given` (recursively through arrays and
// objects) resolved, at the same place in `resolved`, to a path for which
// names_dangling_link holds.
bool any_placeholder_through_dangling_link(const core::Json& given, const core::Json& resolved);

// --- Child runs and job results --------------------------------------------
//
// A media job's program runs as a child: quiet rules applied, the tool
// environment only, its working folder the job's scratch folder, standard
// output and standard error read to their ends by two threads that keep the
// last 8,000,000 bytes of each. The runner looks every 10 ms whether the
// child ended, whether its time is up and whether the service was paused or
// stopped; in the last two cases it kills the child's process group.

inline constexpr std::size_t kTailBytes = 8'000'000;
inline constexpr std::size_t kHeldBytes = 16'000'000;
inline constexpr std::size_t kScratchTextCap = 8'000'000;
inline constexpr std::string_view kBinaryOutput = "binary_output";
inline constexpr std::string_view kNotText = "this job printed data that is not text";

struct ChildRun {
  std::string out;               // the last at most 8,000,000 bytes of standard output
  std::string err;               // the same of standard error
  bool exited_normally = false;  // ended by exiting, not by a signal
  int exit_code = 0;             // meaningful only when exited normally
  bool timed_out = false;        // killed at the time limit
  bool interrupted = false;      // killed because the service was paused or stopped
};

struct ChildSpec {
  std::string program;             // absolute path
  std::vector<std::string> args;   // before the quiet rules
  unsigned limit_s = 60;           // whole seconds
  childio::ToolEnvironment env;
  std::string cwd;                 // the job's scratch folder
};

// Runs the child to its end. Fails with the spawner's "spawn_failed" or
// "child_io" when it cannot be started, watched or waited for (a child that
// cannot be watched ends the run at once, its readers left to end alone).
core::Result<ChildRun> run_child(platform::Spawner& spawner, platform::Clock& clock,
                                 const ChildSpec& spec);
// Reads the pipe to its end (a read error ends it too) and answers the last
// 8,000,000 bytes; at most 16,000,000 bytes are held meanwhile.
std::string pipe_tail_thread(core::Fd pipe);
// The JobResult text: compact JSON with exit_code, scratch_text, stderr,
// stdout and timed_out. Fails with "binary_output" (kNotText) when standard
// output is not UTF-8.
core::Result<std::string> job_result_record(const ChildRun& run, const std::string& scratch);
// The `.trf` texts directly in the scratch folder (regular files of at most
// 8,000,000 bytes holding UTF-8), by name, at most 8,000,000 bytes in all.
core::Json scratch_texts(const std::string& scratch);

// A folder listing read entry by entry; entries that cannot be read are
// skipped. Move-only.
class FolderListing {
 public:
  // Fails with "io_error" when the folder cannot be opened.
  static core::Result<FolderListing> open(const std::string& folder);
  // The listing of the folder open as `fd`, read through a descriptor of
  // its own: `fd` stays the caller's, open for openat. Fails likewise.
  static core::Result<FolderListing> open_fd(int fd);
  FolderListing(FolderListing&& o) noexcept;
  FolderListing& operator=(FolderListing&&) = delete;
  FolderListing(const FolderListing&) = delete;
  ~FolderListing();
  void* handle() const { return dir_; }

 private:
  explicit FolderListing(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};
// The next entry's name ("." and ".." left out), or none at the end.
std::optional<std::string> next_folder_entry(FolderListing& listing);

// --- The media job executor ------------------------------------------------
//
// Runs one admitted media.job step (its JSON command with `project_id` and
// `arguments`) and answers its outcome; every refusal and failure is an
// outcome. Jobs of one project run one at a time (the project's lock is held
// for the whole job); the arguments are checked, placeholders resolved in a
// fresh private folder (the files that filters read become private copies,
// a step that ends at the job's time limit, a pause or a stop), every
// resolved input guarded (local files and the allowed demuxers only), the
// program checked against the tools download
// (cached by path, size and modified time) and run with the tool
// environment, the job's scratch folder as its working folder and its time
// limit. Blocking; called on a job thread that holds a job slot.
runner::StepOutcome run_media_job(runner::ServiceShared& shared, const runner::HelperSettings& settings,
                                  const core::Json& command, platform::Spawner& spawner);

// Where a job's outputs stand: `output` marks each output argument (every
// positional argument after the first "-i" value), `format_named` each
// output whose muxer an "-f" before it names (not the "-f" of an input).
// ffprobe has no outputs.
struct OutputPositions {
  std::vector<bool> output;
  std::vector<bool> format_named;
};
OutputPositions output_positions(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<jobrules::ArgClass>& classes);

// The arguments with jobrules::input_guard_options() right before every
// argument that `guarded` marks (a resolved input), before its "-i" when it
// is the value of one.
std::vector<std::string> with_input_guards(const std::vector<std::string>& args,
                                           const std::vector<jobrules::ArgClass>& classes,
                                           const std::vector<bool>& guarded);

// The program `program` of the folder "ffmpeg" of the tools folder when it
// passes the tool check; a pass is cached in the service's tool check cache
// by path, size and modified time, and a cached program is not hashed again.
// None when the check fails (its words are not passed on).
std::optional<std::string> checked_tool_path(runner::ServiceShared& shared, const std::string& tools_folder,
                                             const std::string& program);

// A path escaped to stand as a file option inside an ffmpeg filter graph:
// read by the graph level and then by the option level, it gives the path.
std::string escape_graph_path(std::string_view path);

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Test builds only: called with the path of each file (or font folder) that
// a filter reads, after its check and before its open; empty undoes it.
void set_filter_open_hook(std::function<void(const std::string& path)> hook);
}  // namespace testing
#endif

// Outcome texts of the executor.
inline constexpr std::string_view kFieldNotAllowed = "a job field is not allowed";
inline constexpr std::string_view kBadJobName = "bad job name";
inline constexpr std::string_view kNoPipedData = "jobs with piped data are not available yet";
inline constexpr std::string_view kBadTimeLimit = "bad time limit";
inline constexpr std::string_view kNoTempFolder = "the temporary folder could not be made";
inline constexpr std::string_view kWritesProjectFile = "a job may never write the project file";
inline constexpr std::string_view kNoOutputFolder = "an output folder could not be made";
inline constexpr std::string_view kOutputIsLink = "an output may not be a link";
inline constexpr std::string_view kOutputNotPlain = "an output must be a plain file";
inline constexpr std::string_view kOutputIsPlaylist = "an output may not be a playlist";
inline constexpr std::string_view kInputNotPlain = "an input must be a plain file";
inline constexpr std::string_view kFolderPattern = "a project folder may not hold a frame pattern";
inline constexpr std::string_view kSubtitlePlaylist = "a subtitle file may not be a playlist";
inline constexpr std::string_view kNotSubtitleFile = "a file that a filter reads is not a subtitle file";
inline constexpr std::string_view kFilterFilePattern = "a file that a filter reads may not be a frame pattern";
inline constexpr std::string_view kFontsNotFolder = "a font folder must be a folder";
inline constexpr std::string_view kFilterFileNotCopied = "a file that a filter reads could not be copied";
inline constexpr std::string_view kFilterFilesTooLarge = "the files that filters read are too large";
inline constexpr std::string_view kReadAndWritten = "a job may not write a file that it reads";
inline constexpr std::string_view kNameTooLong = "a file path is too long for ffmpeg";

}  // namespace jobs
