#include "footage/tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/settings.h"
#include "core/textfmt.h"
#include "footage/links.h"
#include "lifecycle/setup.h"

namespace tools {

std::optional<std::string> tools_folder(std::string_view tools_root_setting) {
  if (!tools_root_setting.empty()) return std::string(tools_root_setting);
  const std::string home = setup::home_dir();
  if (home.empty()) return std::nullopt;
  return fsutil::join(home, "Library/Application Support/Corvane/tools");
}

std::optional<std::string> tools_folder_of(const std::string& data_folder) {
  return tools_folder(settings::get_string(data_folder, "tools_root").value_or(""));
}

std::string tool_folder(const std::string& tools_folder, std::string_view tool_id) {
  return fsutil::join(tools_folder, tool_id);
}

std::optional<core::Json> read_version_record(const std::string& tool_folder) {
  auto text = fsutil::read_file(fsutil::join(tool_folder, kVersionFileName));
  if (!text) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  return std::move(*json);
}

core::Result<std::string> sha256_file(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::sys_fail(kIoError, path + " could not be read", errno);
  auto digest = links::hash_open_file(fd.get());
  if (!digest) return core::sys_fail(kIoError, path + " could not be read", digest.error().sys_errno);
  return *digest;
}

std::optional<std::string> ffmpeg_location(const std::string& data_folder) {
  auto folder = tools_folder_of(data_folder);
  if (!folder) return std::nullopt;
  auto program = links::checked_tool_program(*folder, "ffmpeg", "ffmpeg");
  if (!program) return std::nullopt;
  return *program;
}

}  // namespace tools
