#pragma once
// main: the entry of the program. Installs the crash hooks, reads the
// argument list, honours --out, fixes the process-wide data folder once and
// dispatches on the verb. Also the printing and error-exit toolkit every verb
// uses: one compact JSON value per line on standard output, error lines with
// CV-coded user texts, and the option lookups.
//
// Threads: the printers may be called from any thread (each line is written
// whole under the standard-output lock); the data folder is a write-once
// cell, readable from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/crash.h"
#include "core/json.h"
#include "core/usererr.h"

namespace main {

inline constexpr std::string_view kVersion = constants::kVersion;
inline constexpr std::string_view kUsageLine =
    "usage: corvane-helper --version | version | self-check [--data <folder>] [--open] | "
    "install-system [--app <folder>] | uninstall-system [--app <folder>] [--settings] | "
    "signin --server <url> [--data <folder>] [--status-file <file>] | account [--data <folder>] | "
    "signout [--data <folder>] | luts [--projects-root <dir>] | setup choices | "
    "setup apply --location <loc> | --workspace <dir> [--data <folder>] | "
    "handoff <project folder> [--copy] [--prproj <file>] | "
    "link download --into <shoot dir> --key <Client/Shoot> --choice <choice> [--confirmed] "
    "[--client-references] -- <url> | "
    "footage add --into <project dir> [--move] [--card|--drop] [--projects-root <dir>] [--] "
    "<files or folders...> | "
    "tools [status|download [--tool ffmpeg|yt-dlp] [--from-folder <dir>] [--force]] [--root <dir>] | "
    "taste scan --project <file.prproj> --project-id <Client/Shoot> --job <job id> [--data <folder>] | "
    "update status [--data <folder>] | run [--data <folder>] [--token-stdin] [--stop-with-premiere]";
inline constexpr std::string_view kDefaultServiceName = "Corvane Helper";
inline constexpr std::string_view kDiagnosticsFileName = "Corvane diagnostics.txt";

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the verb ran but reports a failure
inline constexpr int kExitUsage = 2;    // usage error
inline constexpr int kExitRuntime = 3;  // the verb could not do its work

// The argument list without the program name (and without --out and its value
// once start-up has taken them out).
using Args = std::vector<std::string>;

// The process entry: runs start-up and the verb, answers the exit code (or
// ends the process itself).
int main(int argc, char** argv);

// --- Option lookups -------------------------------------------------------

// A copy of the argument right after the first argument equal to `name`;
// none when `name` does not occur or its first occurrence is the last one.
std::optional<std::string> option_value(const Args& args, std::string_view name);
// True when some argument equals `name` exactly.
bool has_flag(const Args& args, std::string_view name);
// The position of the first argument equal to `name`, or none.
std::optional<std::size_t> find_arg(const Args& args, std::string_view name);

// --- Folders --------------------------------------------------------------

// HOME joined with "Library/Application Support/Corvane/Helper"; none when
// HOME is not set. Reads HOME at every call; creates nothing.
std::optional<std::string> default_data_folder();
// HOME (the empty path when it is not set) joined with "Library/Application
// Support/Corvane": the default of the config and support folders. Reads
// HOME at every call; creates nothing.
std::string default_corvane_folder();
// The support folder: CORVANE_DATA_DIR when set and not empty, unchanged;
// else default_corvane_folder(). The keystore lives below it. Never fails.
std::string support_dir();
// A verb's data folder: the `--data` value, else the default data folder.
std::optional<std::string> data_folder_of(const Args& args);
// The process-wide data folder fixed at start-up; none before that, or when
// neither --data nor HOME gave one.
std::optional<std::string> data_folder();
// Creates the process-wide PC logger with the process-wide data folder,
// unless it exists already or there is no data folder.
void ensure_logger();

std::string default_service_name();
// `folder` joined with "Corvane diagnostics.txt".
std::string diagnostics_file_path(const std::string& folder);
// The parent of `folder` joined with "_Brand"; none when it has no parent.
std::optional<std::string> brand_folder_beside(const std::string& folder);

// --- Printing -------------------------------------------------------------

// The compact JSON text of `value` (keys in byte order, no blanks).
std::string to_compact_text(const core::Json& value);
// Prints `value` as one line after rewriting its raw failure texts into user
// texts (the raw texts go to the PC log). The caller's value is unchanged.
void print_json(const core::Json& value);
// The same for a value the caller hands over; it is released after printing.
void print_json_and_drop(core::Json&& value);
// print_json in the shape of a per-record callback; `context` is ignored.
void print_record_line(const void* context, const core::Json& record);
// Prints `text` and a newline; JSON text with raw failure texts is rewritten
// first, any other text is printed byte for byte.
void print_text_line(std::string_view text);

// `base` with the error fields `code`, `error` and `message` set from `raw`
// (warn flag off), the PC logger created first when a data folder is known.
core::Json add_error_fields(usererr::UserErrorKind kind, std::string_view raw, core::Json base);
// The ThisPc user text of `raw`, the PC logger created first.
std::string coded_error_text(std::string_view raw);

// Prints {"ok": false} with the error fields and ends the process with `code`.
[[noreturn]] void exit_with_error(usererr::UserErrorKind kind, std::string_view raw, int code);
// The same for a text the caller hands over.
[[noreturn]] void exit_with_error_owned(usererr::UserErrorKind kind, std::string raw, int code);
// The same without the `ok` key: only `code`, `error` and `message`.
[[noreturn]] void exit_with_error_fields(usererr::UserErrorKind kind, std::string_view raw, int code);
// Writes the two usage lines to standard error and ends with code 2.
[[noreturn]] void exit_with_usage();
// Ends the process at once with `code`, without unwinding. Every printed
// line is already complete (standard output is written line by line).
[[noreturn]] void exit_process(int code);

// --- Crash path -----------------------------------------------------------

// The process-wide crash hook: runs the PC log's crash hook, then, when the
// failing thread is the main thread, aborts the process at once.
void panic_hook(const core::CrashInfo& info);
// Installs the PC log's crash hook wrapped by panic_hook, and sends an
// exception that nothing catches the same way. The first thing main() does.
void install_panic_hooks();

// --- Sign-in output -----------------------------------------------------------

// The lines of one `signin` run: each goes to standard output and, with a
// status file, the file is rewritten whole with every line so far.
struct SignInOutput {
  std::optional<std::string> status_file;
  std::vector<std::string> lines;  // kept only with a status file
};

// Prints the line; with a status file, writes all lines (each ended by a
// line feed) to "<status file without extension>.part", made new (0600: it
// holds the sign-in address and the e-mail; anything already under that name
// is removed first, never written through) and renames it over the status file,
// trying the rename up to 20 times 100 ms apart. File failures are ignored.
void write_signin_output(SignInOutput& out, std::string_view line);
// The line {"url": address}.
void emit_signin_url(SignInOutput& out, std::string_view address);
// The status file's temporary path: its extension replaced by "part" (a
// name without one, or a dot name without another dot, gets ".part").
std::string signin_part_path(const std::string& status_file);

// --- Verbs whose work lives elsewhere ---------------------------------------

// `run`: the background service. Answers the exit code.
int run_verb(const Args& args);
// `signin`, `account`, `signout`. Answer the exit code.
int signin_verb(const Args& args);
int account_verb(const Args& args);
int signout_verb(const Args& args);

}  // namespace main
