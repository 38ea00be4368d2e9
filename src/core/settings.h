#pragma once
// settings: the Helper's own settings, `helper.json` in the data folder plus
// the four sensitive members (server, directory_key, template_key,
// update_hosts) kept in the owner-only `helper.sealed`. Every read merges
// both files and moves sensitive members that still stand in helper.json
// (written there by hand or by an older Helper) into helper.sealed, so any
// verb that reads the settings completes the move. No lock: two processes
// updating at once follow last-writer-wins per file; a helper.json changed by
// someone else while it was read is never overwritten by the move.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace settings {

// Reason words (the sealed file's own words come from atrest).
inline constexpr std::string_view kUnreadable = "settings_unreadable";
inline constexpr std::string_view kDamaged = "settings_damaged";
// helper.json beyond this is unreadable: settings are a few kilobytes, and
// a huge file must not cost the service its memory at every read.
inline constexpr std::size_t kMaxHelperJsonBytes = 4u << 20;
inline constexpr std::string_view kWriteFailed = "settings_write_failed";
inline constexpr std::string_view kSealFailed = "sealed_settings_write_failed";
inline constexpr std::string_view kNoDataFolder = "no_data_folder";

inline constexpr const char* kSensitive[] = {"server", "directory_key", "update_hosts",
                                              "template_key"};

// The merged settings object, or none when neither file exists. Fails with
// "this PC's Helper settings could not be read", "this PC's Helper settings
// are damaged", the words of helper.sealed ("the sealed Helper settings are
// not private to this user", "... could not be read", "... are damaged").
core::Result<std::optional<core::Json>> read_helper_json(const std::string& data_folder);

// Stores the object (none: {}) compactly as helper.sealed. Fails with "the
// sealed Helper settings could not be written".
core::Status seal_secret_keys(const std::string& data_folder, const core::Json* sensitive);

// Writes helper.json without the four sensitive members, pretty with an
// indent of 2, atomically. Fails with "this PC's Helper settings could not be
// written".
core::Status write_helper_json(const std::string& data_folder, const core::Json& object);

// The sensitive members of an object (name and a copy), in key order.
std::vector<std::pair<std::string, core::Json>> sealed_key_entries(const core::Json& object);

// Sets `projects_root` and rewrites both files. Fails with "the Helper's data
// folder could not be made", "the sealed Helper settings could not be
// written" (helper.json then stays as it was), or "this PC's Helper settings
// could not be written".
core::Status set_projects_root(const std::string& data_folder, const std::string& folder);

// The settings for a verb; never fails. When the sealed part cannot be
// opened, logs CV-1003 once per process and answers helper.json alone without
// the sensitive members (the verbs then act signed out).
core::Json read_settings(const std::string& data_folder);

// The member's text, or none when it is missing or no string.
std::optional<std::string> get_string(const std::string& data_folder, std::string_view name);

}  // namespace settings
