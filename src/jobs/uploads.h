#pragma once
// uploads: the two transfers of the file commands between this computer and
// the outside. file.upload sends one project file to Google's
// generative-language file service: the server (the brain) hands out a
// resumable upload address, which must point at Google's file API host; the
// file goes there in one streamed request, and the Google file is then
// registered with the server. file.receive fetches a file from the server
// by its SHA-256 (server_download), streamed into the caller's sink.
//
// Both refuse while the service is stopped or paused (the quiet gate), check
// the gate again inside the transfer (every piece and every progress call,
// at least once a second), and end a transfer once no byte has moved for
// 120 seconds, so that a stalled peer cannot hold the file-command thread.
//
// Runs on the calling thread, blocking; keeps no state. Safe from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "jobs/safety.h"

namespace uploads {

// Error reasons: every file.upload error is kToolFailed, every error of
// server_download before the body is kInterrupted.
inline constexpr std::string_view kToolFailed = "tool_failed";
inline constexpr std::string_view kInterrupted = "interrupted";

inline constexpr std::chrono::seconds kIdleLimit{120};

// The server link as the file commands share it: the server address (as in
// the settings; checked at each use) and the device token.
struct ServerLink {
  std::string server;
  std::string device_token;
};

// Google's description of an uploaded file, as the command answers it.
struct UploadedFileRecord {
  std::optional<std::string> display_name, expiration_time, mime_type, name, state, uri;
  std::optional<std::int64_t> size_bytes;
};
// {"display_name", "expiration_time", "mime_type", "name", "size_bytes",
// "state", "uri"}; a member Google did not give is null.
core::Json record_json(const UploadedFileRecord& record);

// Takes the string members name, uri, mimeType, state, displayName and
// expirationTime, and sizeBytes as an integer or a decimal text (optional
// sign) that fits 64 bits; anything else is left out.
UploadedFileRecord google_file_record(const core::Json& description);

// Ok, or the refusal text: "the upload address is not https", or "the
// upload address is not Google's ({host})" (also for user information
// before an "@").
std::optional<std::string> check_upload_address(std::string_view address);

// The type announced for a file name, by its extension in any case.
std::string mime_type_for(std::string_view file_name);

// Uploads the checked file (opened again through safety::open_checked) for
// the job. Fails with kToolFailed and a message of at most 300 characters.
core::Result<UploadedFileRecord> upload_to_google(const ServerLink& link, std::string_view job,
                                                  const safety::Checked& file);

// Fetches the file with this SHA-256 from the server and hands its body to
// `sink` piece by piece. Fails with kInterrupted and: the gate text when
// stopped or paused before the request; "the file could not be fetched:
// {the client's text}" when no body came (no answer, an error status);
// kDownloadStopped when the body broke off, stalled for 120 s or the gate
// closed during it. An error of the sink ends it and is returned unchanged.
core::Status server_download(const ServerLink& link, std::string_view sha256,
                             const std::function<core::Status(std::string_view)>& sink);

inline constexpr std::string_view kDownloadStopped = "the download stopped";

}  // namespace uploads
