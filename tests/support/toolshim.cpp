/*
 * Fills a tools folder with shell scripts or given program text that take the place of real tools,
 * and runs the system's ffmpeg to make media. Each install follows the same order: write the
 * program, mark it executable, hash the file on disk, then write the record holding that hash. Any
 * step that reports an error throws, so a test does not go on with a half-made folder.
 */
#include "support/toolshim.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/fsutil.h"
#include "core/json.h"
#include "footage/tools.h"
#include "support/bridgekit.h"
#include "support/program.h"

namespace support {
namespace {

void write_program(const std::string& path, const std::string& text) {
  auto w = fsutil::write_atomic(path, text);
  if (!w) throw std::runtime_error(w.error().text);
  ::chmod(path.c_str(), 0755);
}

}  // namespace

std::string system_tool(const std::string& name) { return find_on_path(name); }

void install_downloader(const std::string& tools_folder, const std::string& program) {
  const std::string dir = tools_folder + "/yt-dlp";
  std::filesystem::create_directories(dir);
  write_program(dir + "/yt-dlp", program);
  auto digest = tools::sha256_file(dir + "/yt-dlp");
  if (!digest) throw std::runtime_error(digest.error().text);
  auto record = fsutil::write_atomic(dir + "/version.json",
                                     core::compact({{"programs", {{"yt-dlp", *digest}}}, {"version", "x"}}));
  if (!record) throw std::runtime_error(record.error().text);
}

// The script fixes the count n before its loop and rotates the list once per argument. Given "-/vf
// f.txt out.mp4" it loops three times: the option goes to the back as "-filter_script:v", then
// f.txt and out.mp4 follow, which restores the order with only the option changed.
ToolShim install_ffmpeg_shim(const std::string& tools_folder) {
  const std::string ffmpeg = system_tool("ffmpeg"), ffprobe = system_tool("ffprobe");
  // Both tools are looked up before anything is written, so a missing one leaves the folder
  // untouched.
  if (ffmpeg.empty() || ffprobe.empty()) throw std::runtime_error("ffmpeg or ffprobe is not installed");
  ToolShim shim;
  shim.tools_folder = tools_folder;
  const std::string folder = fsutil::join(tools_folder, "ffmpeg");
  shim.ffmpeg = fsutil::join(folder, "ffmpeg");
  shim.ffprobe = fsutil::join(folder, "ffprobe");
  // Each argument is taken off the front and put back at the end, rewritten
  // where needed, so the list keeps its order without any quoting.
  write_program(shim.ffmpeg,
                "#!/bin/sh\n"
                "n=$#\n"
                "while [ \"$n\" -gt 0 ]; do\n"
                "  a=$1; shift\n"
                "  case $a in\n"
                "    -/vf|-/filter:v) a=-filter_script:v ;;\n"
                "    -/af|-/filter:a) a=-filter_script:a ;;\n"
                "    -/filter_complex) a=-filter_complex_script ;;\n"
                "  esac\n"
                "  set -- \"$@\" \"$a\"\n"
                "  n=$((n - 1))\n"
                "done\n"
                "exec '" + ffmpeg + "' \"$@\"\n");
  // exec replaces the shell, so the caller gets the real program's own exit status.
  write_program(shim.ffprobe, "#!/bin/sh\nexec '" + ffprobe + "' \"$@\"\n");
  core::Json record = {{"files", core::Json::array()}, {"programs", core::Json::object()}, {"version", "9.0.2"}};
  for (const auto& [name, path] : {std::pair{"ffmpeg", shim.ffmpeg}, std::pair{"ffprobe", shim.ffprobe}}) {
    // The digest covers the shim script, not the system program behind it, so changing a shim
    // later needs a new record.
    auto digest = tools::sha256_file(path);
    if (!digest) throw std::runtime_error(digest.error().text);
    record["programs"][name] = *digest;
  }
  auto w = fsutil::write_atomic(fsutil::join(folder, "version.json"), record.dump(2));
  if (!w) throw std::runtime_error(w.error().text);
  return shim;
}

void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run(system_tool("ffmpeg"), all);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make a fixture: " + r.err);
}

}  // namespace support
