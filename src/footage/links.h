#pragma once
// links: the check that an outside program about to run is exactly the one
// the tools download installed. Every caller (media jobs, link and site
// downloads, the Taste scans) runs only the path this check returns; the
// program file is hashed afresh on every call, so a program changed on disk
// after installation is refused at its next use.
// Stateless; safe from any thread.
#include <string>
#include <string_view>

#include "core/result.h"

namespace links {

inline constexpr std::string_view kToolNotInstalled = "tool_not_installed";
inline constexpr std::string_view kToolUnreadable = "tool_unreadable";
inline constexpr std::string_view kToolNotChecked = "tool_not_checked";

inline constexpr std::string_view kNotInstalledText =
    "The downloader is not installed: open Settings and download tools";
inline constexpr std::string_view kNotCheckedText =
    "The downloader on this PC is not the checked version: download tools again";
// "the downloader could not be read: " and the system's error text.
inline constexpr std::string_view kUnreadablePrefix = "the downloader could not be read: ";

// The full path of `program` in the folder `tool_id` of the tools folder
// when its SHA-256 equals the one recorded under `programs` in that folder's
// version.json (compared byte for byte). Fails with kToolNotInstalled
// (record missing, not JSON, program not listed, file not openable),
// kToolUnreadable (a read error while hashing) or kToolNotChecked (another
// digest), each with the user text above.
core::Result<std::string> checked_tool_program(const std::string& tools_folder,
                                               std::string_view tool_id, std::string_view program);

// The lower-case hex SHA-256 of everything left to read in `fd`, read in
// 1 MiB blocks through one buffer. Fails with "io_error" and the errno.
core::Result<std::string> hash_open_file(int fd);

}  // namespace links
