#pragma once
// host: the parts of the Mac that this machine lays out differently: the
// running program's own path, the free space of a volume, and the system
// folders "/Applications" and "/Library". Test builds can point the two
// folders elsewhere. Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

inline constexpr std::string_view kNoProgramPath = "no_program_path";

// The path the running program was started by, as macOS reports it: links
// are not resolved (a program started through a link answers the link), a
// relative start is joined to the working folder. Fails with
// "no_program_path".
core::Result<std::string> program_path();

// Bytes available to unprivileged users on the volume that holds `path`
// (which must exist): available blocks times the fragment size. None when the
// query fails or the path holds a zero byte.
std::optional<std::uint64_t> volume_free_bytes(const std::string& path);

// "/Applications", where the Adobe applications are installed.
std::string applications_root();
// "/Library", the computer-wide library folder.
std::string library_root();
// "/Volumes", where drives are mounted (test builds: the environment
// variable CORVANE_TEST_VOLUMES_ROOT when set).
std::string volumes_root();

// The macOS tools the hardware report and the sign-in run, always by these
// fixed paths (the search path is never used).
inline constexpr std::string_view kSystemProfiler = "/usr/sbin/system_profiler";
inline constexpr std::string_view kDiskutil = "/usr/sbin/diskutil";
inline constexpr std::string_view kIoreg = "/usr/sbin/ioreg";
// The path to start one of those tools by. A test-build program takes the
// tool of that file name from the folder CORVANE_TEST_TOOLS_DIR instead,
// when that variable is set, so tests can put fakes there.
std::string system_tool(std::string_view fixed_path);

// sysctlbyname: the raw bytes of a text value ("machdep.cpu.brand_string"),
// none when the call fails or the value is empty; a 64-bit number
// ("hw.memsize"), none when the call fails. Other systems answer from their
// own sources: /proc/cpuinfo's "model name" and the physical page count.
std::optional<std::string> sysctl_text(const char* name);
std::optional<std::uint64_t> sysctl_u64(const char* name);

// The macOS installer and launchctl, by their fixed paths. Test builds take
// CORVANE_TEST_INSTALLER and CORVANE_TEST_LAUNCHCTL instead when set, so
// tests can run fakes.
std::string installer_program();
std::string launchctl_program();

#if defined(CORVANE_TEST_HOOKS)
// Test builds only: replaces the two system folders for this process (none
// restores the real one). A test-build program also reads them from the
// environment variables CORVANE_TEST_APPLICATIONS_ROOT and
// CORVANE_TEST_LIBRARY_ROOT, so tests that run the program can move them.
void set_system_roots_for_test(std::optional<std::string> applications,
                               std::optional<std::string> library);
#endif

}  // namespace platform
