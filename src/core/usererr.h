#pragma once
// usererr: the user-facing side of every failure. A raw error text becomes a
// short fixed sentence with a CV-10xx code (the user text); the raw text goes
// to the PC log. Also the error fields `error`, `code` and `message` of an
// answer, and the rewrite of raw failure texts inside JSON answers. Used by
// the command-line printers, the verbs and the door. Every function is safe
// from any thread (the warning rate limit is two atomics); none fails.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace usererr {

// The codes, in search order. There is no CV-1015.
inline constexpr std::array<std::string_view, 13> kErrorCodes = {
    "CV-1002", "CV-1003", "CV-1004", "CV-1005", "CV-1007", "CV-1008", "CV-1009",
    "CV-1010", "CV-1011", "CV-1012", "CV-1013", "CV-1014", "CV-1016"};

// Fixed texts that other modules show or log with their codes.
inline constexpr std::string_view kProgramRefusedRaw =
    "stopped: the server refuses this Helper's program (CV-1002); nothing is sent until it is "
    "taken again";
inline constexpr std::string_view kSealedSettingsLine =
    "CV-1003: the sealed Helper settings could not be opened;"
    "                                                             "
    "the Helper acts signed out until it is signed in again";
inline constexpr std::string_view kTooManyEntriesToWipe = "CV-1005: too many entries to wipe";
inline constexpr std::string_view kTreeTooDeepToWipe = "CV-1005: the folder tree is too deep to wipe";
inline constexpr std::string_view kAtRestKeyUnreadable =
    "CV-1008: the Helper's at-rest key record could not be read";
// Filled with the code, the thread's name, the place and the cause.
inline constexpr std::string_view kStoppedUnexpectedlyTemplate =
    "{}: the Helper stopped unexpectedly in thread '{}' at {}: {}";
inline constexpr std::string_view kUpdateNotInstalled = "CV-1016: The update could not be installed";

enum class UserErrorKind : std::uint8_t {
  Server = 0,      // the server could not be reached or read; no sign-in
  ThisPc = 1,      // nearly every other failure
  Download = 2,    // link and tool downloads
  Door = 3,        // the door's own answers to the panel
  WrongStart = 4,  // a verb started with missing or wrong arguments
};

// The default code of each kind.
std::string_view default_code(UserErrorKind kind);

// The catalogue of user messages, indexed 0 to 20.
inline constexpr std::array<std::string_view, 21> kMessages = {
    "Can't reach Corvane right now",
    "This folder can't be used. Choose the Desktop or a drive.",
    "This drive is not connected. Connect it or choose another place.",
    "This shoot already has footage. Add it to a new shoot.",
    "This folder has no video, audio or photo files.",
    "Not enough free space on the project's drive.",
    "This footage can't be found. Check that its drive is connected.",
    "This folder can't be added. Choose the folder that holds the footage.",
    "This footage is already in the project.",
    "That link opens a web page, not a file.",
    "That is a link to a shared folder. Share each file, or download the folder and add it.",
    "This shared folder is private. Share it with anyone who has the link.",
    "This link needs a login. Download the file yourself and add it.",
    "This video was removed or is not available.",
    "This video is not available in your country.",
    "This website is not supported. Download the file yourself and add it.",
    "The download did not finish. Add the link again.",
    "The downloaded file was empty. Try another link.",
    "Something on this PC stopped this step. Check the drive and try again.",
    "Corvane was started the wrong way. Install Corvane again.",
    // A file that was written to while it was copied (a card still being
    // recorded to, a file still being downloaded): the copy's own reason,
    // so that the user knows a second try helps once the file is finished.
    "The original changed while it was copied. Add it again once it is finished.",
};

struct FragmentRule {
  std::string_view fragment;  // matched case-sensitively as a plain substring
  int entry;                  // the catalogue entry it selects
};

// The classifier table, in match order.
inline constexpr std::array<FragmentRule, 30> kFragmentRules = {{
    {"Choose the Desktop or a drive", 1},
    {"cannot be kept inside the Corvane program folder", 1},
    {"is not available: connect the drive", 2},
    {"The footage drive ", 2},
    {"already holds files", 3},
    {"already uses footage from another", 3},
    {"has no video, audio or photo files", 4},
    {"No files found in ", 4},
    {"Not enough free space", 5},
    // The system's own text of a full drive (ENOSPC), which a copy or a
    // download that ran out of room carries.
    {"No space left on device", 5},
    {"Not found: ", 6},
    {"is not a folder that is connected", 6},
    {"is a link: choose the folder it points to", 7},
    {"contains the project: choose", 7},
    {"contains the Corvane projects folder", 7},
    {"is inside a Corvane project", 7},
    {"choose the folder that holds the footage", 7},
    {"is already in the project", 8},
    {"That link opens a web page, not a file", 9},
    {"folder link: share each file", 10},
    {"Share the folder as 'Anyone with the link'", 11},
    {"This link needs a logged-in account", 12},
    {"This video was removed or is not available any more", 13},
    {"This video is not available in your country", 14},
    {"This site is not supported by the downloader", 15},
    {"Download incomplete (", 16},
    {"The download stopped (", 16},
    {"The download could not continue: add the link again", 16},
    {"The link gave an empty file", 17},
    {"the original changed while it was copied", 20},
}};

// The catalogue entry of the first fragment row found in `raw`, or none.
std::optional<int> classify(std::string_view raw);

// The first code of the table (in table order) that occurs in `text` not
// followed by an ASCII digit; none when no code occurs so.
std::optional<std::string_view> find_code(std::string_view text);

// True when `text` already is a user text: catalogue entry 0, a bare code,
// the older form "Error <code>. Can't reach Corvane right now.", or a code,
// ": " and exactly one catalogue message.
bool is_user_text(std::string_view text);

// The user text for `raw`: `raw` itself when it already is one (nothing is
// logged); otherwise the raw text is logged (when the logger exists; with
// `warn` at level warn, at most 20 lines a minute, else at level error) and
// the result is a found code with entry 0, or the kind's code and message.
std::string coded_text(UserErrorKind kind, std::string_view raw, bool warn);

// `base` (a new object when it is not one) with `error`, `code` and
// `message` set from the user text of `raw`.
core::Json error_body(UserErrorKind kind, std::string_view raw, core::Json base, bool warn);

// Replaces, in place, every failure text of `value` that is not yet a user
// text with `replace(text)`. Failure texts: string members `error`; `note`
// when the object's `state` is "failed"; `problem`, `reason`, `detail`, `why`
// when the object's `ok` is not true. Nested values are judged by their own
// `ok` and `state`.
void walk_failure_texts(core::Json& value, const std::function<std::string(const std::string&)>& replace);

// True when `value` holds a failure text that is not yet a user text.
bool needs_rewrite(const core::Json& value);
// A copy of `value` with every such failure text replaced by its user text
// of kind ThisPc (each raw text logged at level error).
core::Json rewrite_failed_texts(const core::Json& value);
// `text` with its failure texts rewritten when it is JSON (nesting at most
// 128) that holds any; otherwise `text` unchanged, byte for byte.
std::string rewrite_answer_text(std::string_view text);
// The JSON value of an answer text as rewrite_answer_text reads it; none when
// the text is not JSON or nests deeper than 128.
std::optional<core::Json> parse_answer(std::string_view text);

// The per-minute limit of warning lines: 20 a minute, counted with two
// process-wide atomics. Exposed for its test.
class WarnLimit {
 public:
  // Counts one line in `minute` (seconds since 1970 / 60); true when it may
  // be logged.
  bool admit(std::int64_t minute);

 private:
  std::atomic<std::int64_t> minute_{0};
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace usererr
