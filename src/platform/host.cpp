/*
 * Answers questions about the machine: where the program was started from, how much space a volume
 * has, where system folders and tools lie, and a few hardware values. Apart from the program path,
 * the hardware values and the free space, the answers are fixed paths. Builds with
 * CORVANE_TEST_HOOKS let those paths be replaced, by environment variables or, for two of the
 * folders, by values held in this process under g_roots_mu. Nothing is cached, so a changed
 * override takes effect at the next call.
 */
#include "platform/host.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#if !defined(__APPLE__)
#include <sys/auxv.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <fstream>
#include <string_view>

namespace platform {
namespace {

#if defined(CORVANE_TEST_HOOKS)
// Guards the two roots below, which set_system_roots_for_test may replace while other threads read
// them.
std::mutex g_roots_mu;
std::optional<std::string> g_apps_root;
std::optional<std::string> g_library_root;

// A value set in the process wins over the environment variable, and an empty variable counts as
// unset. `set` refers to the shared global, so it is tested and copied while the lock is held.
std::optional<std::string> test_root(const std::optional<std::string>& set, const char* env) {
  {
    std::lock_guard<std::mutex> l(g_roots_mu);
    if (set) return set;
  }
  const char* v = std::getenv(env);
  if (v && *v) return std::string(v);
  return std::nullopt;
}
#endif

}  // namespace

core::Result<std::string> program_path() {
#if defined(__APPLE__)
  // The path the program was started by, links and all.
  std::uint32_t size = 0;
  // With a size of 0 this call cannot succeed; it is made only to have the needed buffer size
  // written into `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0)
    return core::fail(kNoProgramPath, "the program's path could not be read");
  std::string path(raw.data());
#else
  // AT_EXECFN is the path handed to execve, unresolved, as macOS reports it;
  // /proc/self/exe (resolved) only when that is missing.
  std::string path;
  if (const char* fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) path = fn;
  if (path.empty()) {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return core::sys_fail(kNoProgramPath, "the program's path could not be read", errno);
    // readlink does not end its result with a zero byte, so the length it returned sets the end of
    // the path.
    path.assign(buf.data(), std::size_t(n));
  }
#endif
  if (path.empty()) return core::fail(kNoProgramPath, "the program's path is empty");
  if (path[0] != '/') {
    // Started by a relative path: make it absolute, still without resolving.
    std::vector<char> cwd(PATH_MAX + 1);
    // The working folder is read at the time of this call, so a relative start gives the right
    // path only if the process has not changed folder since it began.
    if (!::getcwd(cwd.data(), cwd.size()))
      return core::sys_fail(kNoProgramPath, "the working folder could not be read", errno);
    std::string base(cwd.data());
    if (path.starts_with("./")) path.erase(0, 2);
    // Started as "./tool" in /work, the path becomes "/work/tool". A base of "/" is dropped so
    // that the result is "/tool" and not "//tool".
    path = (base == "/" ? "" : base) + "/" + path;
  }
  return path;
}

std::optional<std::uint64_t> volume_free_bytes(const std::string& path) {
  // c_str() would end at an embedded zero byte, and the query would then be about a different,
  // shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Both factors are widened before multiplying, so the product is worked out in 64 bits: 1000
  // blocks of 4096 bytes give 4096000.
  return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

std::string applications_root() {
#if defined(CORVANE_TEST_HOOKS)
  if (auto r = test_root(g_apps_root, "CORVANE_TEST_APPLICATIONS_ROOT")) return *r;
#endif
  return "/Applications";
}

std::string library_root() {
#if defined(CORVANE_TEST_HOOKS)
  if (auto r = test_root(g_library_root, "CORVANE_TEST_LIBRARY_ROOT")) return *r;
#endif
  return "/Library";
}

std::string volumes_root() {
#if defined(CORVANE_TEST_HOOKS)
  // This root has no in-process setter, so a value that stays empty is passed and the environment
  // variable alone decides.
  static const std::optional<std::string> kNotSet;
  if (auto r = test_root(kNotSet, "CORVANE_TEST_VOLUMES_ROOT")) return *r;
#endif
  return "/Volumes";
}

std::string system_tool(std::string_view fixed_path) {
#if defined(CORVANE_TEST_HOOKS)
  if (const char* dir = std::getenv("CORVANE_TEST_TOOLS_DIR"); dir && *dir) {
    auto slash = fixed_path.rfind('/');
    // For "/usr/sbin/ioreg" the last slash is at 9 and the name starts at 10, giving "ioreg".
    // Without a slash, npos + 1 wraps to 0 and the whole text is the name.
    return std::string(dir) + "/" + std::string(fixed_path.substr(slash + 1));
  }
#endif
  return std::string(fixed_path);
}

std::optional<std::string> sysctl_text(const char* name) {
#if defined(__APPLE__)
  std::size_t size = 0;
  if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  std::string buf(size, '\0');
  if (::sysctlbyname(name, buf.data(), &size, nullptr, 0) != 0) return std::nullopt;
  // The second call writes back the number of bytes it really filled in, which can be less than
  // the first call announced.
  buf.resize(std::min(size, buf.size()));
  return buf;
#else
  if (std::string_view(name) != "machdep.cpu.brand_string") return std::nullopt;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) break;
    // The value begins right after the colon, so the blank that follows it in /proc/cpuinfo is
    // kept. Only the first "model name" line is used, though the file repeats it for each
    // processor.
    std::string value = line.substr(colon + 1);
    if (value.empty()) break;
    return value;
  }
  return std::nullopt;
#endif
}

std::optional<std::uint64_t> sysctl_u64(const char* name) {
#if defined(__APPLE__)
  // Starting from zero matters when the kernel supplies only four bytes: on a little-endian Mac
  // they fill the low half and the high half must already be 0.
  std::uint64_t value = 0;
  std::size_t size = sizeof value;
  if (::sysctlbyname(name, &value, &size, nullptr, 0) != 0) return std::nullopt;
  return value;
#else
  if (std::string_view(name) != "hw.memsize") return std::nullopt;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return std::uint64_t(pages) * std::uint64_t(page);
#endif
}

#if defined(CORVANE_TEST_HOOKS)
void set_system_roots_for_test(std::optional<std::string> applications,
                               std::optional<std::string> library) {
  std::lock_guard<std::mutex> l(g_roots_mu);
  g_apps_root = std::move(applications);
  g_library_root = std::move(library);
}
#endif

namespace {
// Shared by the two program getters below. The variable is read anew on each call, and only in
// builds with test hooks; otherwise the fixed path is the sole answer.
std::string fixed_program(const char* path, const char* test_variable) {
#if defined(CORVANE_TEST_HOOKS)
  if (const char* v = std::getenv(test_variable); v && *v) return v;
#else
  (void)test_variable;
#endif
  return path;
}
}  // namespace

std::string installer_program() { return fixed_program("/usr/sbin/installer", "CORVANE_TEST_INSTALLER"); }
std::string launchctl_program() { return fixed_program("/bin/launchctl", "CORVANE_TEST_LAUNCHCTL"); }

}  // namespace platform
