/*
 * Guards the start of an outside program: the program file is hashed and compared with the digest
 * that the install wrote into the tool folder's record. A missing or malformed record and a
 * program that won't open end in the same "not installed" answer, while a read error and a
 * different digest keep their own reason words.
 */
#include "footage/links.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "footage/tools.h"

namespace links {

// Hashing starts at the descriptor's current position and moves it to the end, so a second call on
// the same descriptor would hash nothing.
core::Result<std::string> hash_open_file(int fd) {
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buf(1u << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::sys_fail("io_error", "read failed", errno);
    if (n == 0) break;
    // Only the n bytes just read count; the rest of the buffer may hold an earlier block.
    sha.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  auto digest = sha.finish();
  return textfmt::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

core::Result<std::string> checked_tool_program(const std::string& tools_folder,
                                               std::string_view tool_id, std::string_view program) {
  const auto not_installed = [] { return core::fail(kToolNotInstalled, std::string(kNotInstalledText)); };
  const std::string folder = tools::tool_folder(tools_folder, tool_id);
  auto record = tools::read_version_record(folder);
  if (!record || !record->is_object()) return not_installed();
  auto programs = record->find("programs");
  if (programs == record->end() || !programs->is_object()) return not_installed();
  auto recorded = programs->find(std::string(program));
  if (recorded == programs->end() || !recorded->is_string()) return not_installed();
  const std::string path = fsutil::join(folder, program);
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return not_installed();
  auto digest = hash_open_file(fd.get());
  // The errno travels in the error from hash_open_file, since the global one may have changed by
  // now.
  if (!digest) {
    return core::fail(kToolUnreadable,
                      std::string(kUnreadablePrefix) + core::os_error_text(digest.error().sys_errno));
  }
  if (*digest != recorded->get<std::string>())
    return core::fail(kToolNotChecked, std::string(kNotCheckedText));
  return path;
}

}  // namespace links
