#pragma once
// keystore: the sign-in secrets (device token, possession key seed) as small
// owner-only files, one folder per keystore service below the support
// folder, and the two private-file primitives the at-rest files share: the
// owner-only writer and the owner-only reader. These files are protected by
// their permissions only; their formats are shared with sign-in and the
// service. Nothing here logs. Safe across threads: saves use unique
// temporary names and an exclusive create; readers see the old or the new
// file.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"

namespace keystore {

inline constexpr std::string_view kDefaultService = "Corvane Helper";
inline constexpr std::string_view kDeviceToken = "device-token";
inline constexpr std::string_view kPossessionKey = "possession-key";

// Reason words.
inline constexpr std::string_view kNotPrivate = "not_private";  // exists, not ours alone
inline constexpr std::string_view kIoError = "io_error";
inline constexpr std::string_view kNotFolder = "not_a_folder";  // a private folder is a link

// The service name with every character that is not an ASCII letter or digit
// replaced by one "_" ("Corvane Helper" gives "Corvane_Helper").
std::string service_folder(std::string_view service);
// The support folder joined with "Helper", "secrets", the service folder and
// the entry name. Not moved by --data.
std::string entry_path(std::string_view service, std::string_view entry);

// Reads a file that must be private: none when it does not exist; the bytes
// when it is a regular file (not a link) of this user with none of the mode
// bits 0177; else "not_private" (empty text) or "io_error" (the system's error
// text). The file is opened without following links and checked on the open
// descriptor, so it cannot be swapped between the check and the read.
core::Result<std::optional<core::Secret>> read_private_file(const std::string& path);

// Saves `bytes` at `path` (whose folder and that folder's folder are made
// owner-only): folders made 0700, loose folder modes fixed, a 0600 temporary
// file created exclusively beside it, fully synced and renamed into place. A
// failed save leaves the old file and no temporary file. Fails with
// "io_error" ("the sign-in could not be saved: <os error>") or
// "not_a_folder" ("the private folder <path> is a link or not a folder").
core::Status save_entry(const std::string& path, std::string_view bytes);

// A sign-in entry: none when absent (signed out). Fails with "not_private"
// ("the sign-in file <path> is not private to this user: sign in again") or
// "io_error" ("the sign-in file could not be read: <os error>").
core::Result<std::optional<core::Secret>> read_signin_entry(std::string_view service,
                                                            std::string_view entry);
core::Status save_device_token(std::string_view service, std::string_view token);
// Removes an entry; an absent file counts as removed. Fails with "io_error"
// ("the sign-in file could not be removed: <os error>").
core::Status remove_entry(std::string_view service, std::string_view entry);
// Removes device-token, then possession-key; stops at the first failure.
core::Status remove_signin_entries(std::string_view service);

}  // namespace keystore
