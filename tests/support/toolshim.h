#pragma once
// A tools folder for tests: installs, as the tools folder's ffmpeg, a small
// shell stand-in that turns the newer "-/vf <file>" forms (which the quiet
// rules write and the pinned ffmpeg reads) into the older "-filter_script"
// options and then runs this machine's ffmpeg; ffprobe runs this machine's
// ffprobe. A version.json with both programs' digests goes beside them, so
// the tool check passes. Also installs a stand-in downloader the same way,
// and makes tiny media files from lavfi sources.
#include <string>
#include <vector>

namespace support {

struct ToolShim {
  std::string tools_folder;  // holds ffmpeg/ffmpeg, ffmpeg/ffprobe, ffmpeg/version.json
  std::string ffmpeg;        // the shim's path
  std::string ffprobe;
};

// The system's ffmpeg or ffprobe ("/usr/bin/ffmpeg"), found on PATH; ""
// when missing (find_on_path of bridgekit.h, kept under this name for the
// tests that make media).
std::string system_tool(const std::string& name);

// Installs the shims into `tools_folder` (made when missing). Throws
// std::runtime_error when the system's ffmpeg or ffprobe is missing.
ToolShim install_ffmpeg_shim(const std::string& tools_folder);

// Installs `program` (its bytes) as the tools folder's yt-dlp, with the
// version.json that lets it pass the tool check. Throws std::runtime_error
// when it cannot be written.
void install_downloader(const std::string& tools_folder, const std::string& program);

// Runs the system's ffmpeg with `args` after "-hide_banner -loglevel error
// -y" and throws std::runtime_error when it fails (to make fixtures such as
// a one-second test clip: {"-f", "lavfi", "-i", "testsrc=d=1:s=32x32:r=5",
// "-c:v", "mpeg4", path}).
void make_media(const std::vector<std::string>& args);

}  // namespace support
