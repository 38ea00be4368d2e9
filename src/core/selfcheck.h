#pragma once
// selfcheck: the verb `self-check`. It tells the installer and the Premiere
// panel whether the Helper can work here (the data folder can be made and
// written, and its drive has room) as one readiness record, and writes the
// plain-text diagnostics file "Corvane diagnostics.txt" for the editor
// (readiness, sign-in, the last install's steps, the outside tools). Changes
// nothing but the data folder (which it may make) and that file. Main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "platform/spawn.h"

namespace selfcheck {

inline constexpr std::uint64_t kMinFreeBytes = 2'000'000'000;

// The record from its measured parts: the data folder test (none: it
// passed, else its user message) and the free bytes (none: not measured).
core::Json readiness(bool data_folder_ok, std::optional<std::string> failure_message,
                     std::optional<std::uint64_t> free_bytes);
// Measures the data folder (none: no per-user data folder) and answers the record.
core::Json self_check_report(const std::optional<std::string>& data_folder);
// The diagnostics text (CR LF lines) for the record; the update and tools
// lines use `default_data_folder`.
std::string diagnostics_text(const core::Json& record, const std::optional<std::string>& default_data_folder);
// Writes the diagnostics file; gives its path when written.
std::optional<std::string> write_diagnostics(const std::optional<std::string>& path, const core::Json& record,
                                             const std::optional<std::string>& default_data_folder);
// Starts `open -e <path>` (TextEdit) with its streams connected to nothing
// and does not wait for it: the editor stays open after the verb ends. A
// failure to start it is ignored.
void show_diagnostics(platform::Spawner& spawner, const std::string& path);

}  // namespace selfcheck
