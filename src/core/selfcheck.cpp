/*
 * Tests the data folder by using it: makes it, writes and removes a probe file, measures free
 * space and puts the results in one JSON record. The diagnostics text starts from such a record
 * and adds lines from the update status, the keystore, the install report and the tools check. A
 * status or report file that is missing or malformed only drops or shortens its own lines. Writing
 * the text and opening it are separate steps, the second needing the path the first returns.
 */
#include "core/selfcheck.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/constants.h"
#include "core/fsutil.h"
#include "core/keystore.h"
#include "core/main.h"
#include "footage/tools.h"
#include "lifecycle/setup.h"
#include "platform/tools.h"

namespace selfcheck {
namespace {

// A missing member, a member of another type and a value that is no object all read as empty text,
// so the diagnostics code can pass parsed JSON without checking its shape first.
std::string str_or_empty(const core::Json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

core::Json readiness(bool data_folder_ok, std::optional<std::string> failure_message,
                     std::optional<std::uint64_t> free_bytes) {
  bool ok = data_folder_ok;
  std::string message;
  if (free_bytes) {
    // Exactly 2000000000 bytes is enough; one byte less turns ok false while data_folder_ok can
    // stay true. Unmeasured space leaves ok as the folder test set it.
    if (*free_bytes < kMinFreeBytes) {
      ok = false;
      message = "Less than 2 GB free on the Helper's drive.";
    } else {
      message = "Ready.";
    }
  } else {
    message = "Ready. Free space on the Helper's drive could not be measured.";
  }
  if (failure_message) message = *failure_message;  // a folder problem wins
  return {{"arch", "aarch64"},
          {"data_folder_ok", data_folder_ok},
          {"free_bytes", free_bytes ? core::Json(*free_bytes) : core::Json()},
          {"helper", std::string(constants::kVersion)},
          {"message", message},
          {"ok", ok},
          {"os", "macos"}};
}

core::Json self_check_report(const std::optional<std::string>& data_folder) {
  if (!data_folder) {
    core::Json r = readiness(false, main::coded_error_text("no per-user data folder"), std::nullopt);
    r["free_bytes"] = nullptr;
    return r;
  }
  std::optional<std::string> failure;
  std::error_code ec;
  std::filesystem::create_directories(*data_folder, ec);
  // Whatever makes is_directory answer false, ec ends as not_a_directory, so the branch below has
  // an error to report.
  if (!ec && !std::filesystem::is_directory(*data_folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    failure = "the data folder cannot be written: " + core::os_error_text(ec.value());
  } else {
    const std::string probe = fsutil::join(*data_folder, ".write-check");
    // An existing folder may still refuse writes, so a real file is written and removed; failing
    // to remove it counts as a failure too.
    if (auto w = fsutil::write_atomic(probe, "ok"); !w) {
      failure = "the data folder cannot be written: " + w.error().text;
    } else if (::unlink(probe.c_str()) != 0) {
      failure = "the data folder cannot be written: " + core::os_error_text(errno);
    }
  }
  if (failure) failure = main::coded_error_text(*failure);
  // Free space is measured even after a failed folder test, so the record can carry it beside the
  // failure message.
  return readiness(!failure, failure, fsutil::free_bytes_near(*data_folder));
}

std::string diagnostics_text(const core::Json& record, const std::optional<std::string>& default_data_folder) {
  std::vector<std::string> lines;
  lines.push_back("Corvane diagnostics (macos)");
  lines.push_back("");
  lines.push_back("Corvane Helper " + std::string(constants::kVersion) + ": " + str_or_empty(record, "message"));
  // Unmeasured space is null in the record, not an unsigned number, so the line is left out. Units
  // are decimal: 2500000000 bytes prints as 2.5 GB.
  if (record.contains("free_bytes") && record["free_bytes"].is_number_unsigned()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Free space on the Helper's drive: %.1f GB",
                  double(record["free_bytes"].get<std::uint64_t>()) / 1e9);
    lines.push_back(buf);
  }
  // The update status ("status.json" in the data folder's "update" folder;
  // anything unreadable reads as idle).
  if (default_data_folder) {
    if (auto text = fsutil::read_file(fsutil::join(fsutil::join(*default_data_folder, "update"), "status.json"))) {
      auto status = core::parse_json(*text);
      if (status && status->is_object() && status->contains("state") && (*status)["state"].is_string() &&
          (*status)["state"] != "idle")
        lines.push_back("Automatic update: " + (*status)["state"].get<std::string>() + " " +
                        str_or_empty(*status, "version"));
    }
  }
  bool signed_in = false;
  // A failed read, a missing entry and an empty token all show as "no".
  if (auto token = keystore::read_signin_entry(main::default_service_name(), "device-token"); token && *token)
    signed_in = !(*token)->empty();
  lines.push_back(std::string("Signed in on this PC: ") + (signed_in ? "yes" : "no"));
  if (auto text = fsutil::read_file(fsutil::join(setup::config_dir(), "install_report.json"))) {
    if (auto report = core::parse_json(*text)) {
      lines.push_back("");
      lines.push_back("Last install (" + str_or_empty(*report, "time") + "):");
      if (report->is_object() && report->contains("steps") && (*report)["steps"].is_array()) {
        for (const auto& step : (*report)["steps"]) {
          // Only a JSON true counts as passed. Any other step is a warning just when required is
          // false; without a required member it is FAILED. The words are padded to seven
          // characters so the columns line up.
          bool ok = step.is_object() && step.contains("ok") && step["ok"] == true;
          bool optional = step.is_object() && step.contains("required") && step["required"] == false;
          std::string word = ok ? "OK     " : optional ? "WARNING" : "FAILED ";
          std::string detail = str_or_empty(step, "detail");
          // The detail of a passed step is printed as it stands.
          if (!ok && !detail.empty()) detail = main::coded_error_text(detail);
          lines.push_back("  " + word + "  " + str_or_empty(step, "step") + ": " + detail);
        }
      }
    }
  }
  if (default_data_folder) {
    if (auto folder = tools::tools_folder_of(*default_data_folder)) {
      lines.push_back("");
      lines.push_back("Open source components:");
      core::Json status = tools::tools_status(*folder);
      if (status.is_array()) {
        for (const auto& t : status) {
          bool ok = t.is_object() && t.contains("ok") && t["ok"] == true;
          // MISSING stands for every entry whose ok is not true, whatever the cause.
          lines.push_back(std::string("  ") + (ok ? "OK     " : "MISSING") + "  " + str_or_empty(t, "tool") + " " +
                          str_or_empty(t, "version"));
        }
      }
    }
  }
  lines.push_back("");
  lines.push_back("If a step failed, run the Corvane installer again to repair it.");
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::optional<std::string> write_diagnostics(const std::optional<std::string>& path, const core::Json& record,
                                             const std::optional<std::string>& default_data_folder) {
  if (!path) return std::nullopt;
  // A failed write gives the same answer as an absent path, so a caller cannot tell the two apart.
  if (!fsutil::write_atomic(*path, diagnostics_text(record, default_data_folder))) return std::nullopt;
  return *path;
}

void show_diagnostics(platform::Spawner& spawner, const std::string& path) {
  auto child = platform::start_tool(spawner, platform::Tool::kOpen, {"-e", path});
  if (child) child->release();  // never waited for; the system reaps it after we end
}

}  // namespace selfcheck
