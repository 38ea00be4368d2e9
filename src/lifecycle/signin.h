#pragma once
// signin: browser sign-in, the account and sign-out, and the rules that turn a
// failed server request into the text its caller reports (the server link,
// the service loop, the door and the update check use them).
//
// Sign-in: the start request (with the hardware report) gives an address
// for the browser, which `signin` prints; the browser ends on a one-shot
// callback listener on 127.0.0.1 that takes a proof; polls carry the latest
// proof until the server hands over the device token, which goes into the
// keystore; the server address and its directory key go into the Helper
// settings. The program never opens the browser itself.
//
// The rules are pure functions, safe on any thread; the verbs' operations
// run on their caller's thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/main.h"
#include "core/result.h"
#include "pipeline/http.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace signin {

// The failure texts of sign-in (the address rule's and the keystore's own
// texts come from there).
inline constexpr std::string_view kNotReady = "this PC could not get ready to sign in";
inline constexpr std::string_view kUnreadableAnswer = "the server's answer could not be read";
inline constexpr std::string_view kNoCode = "the server sent no sign-in code";
inline constexpr std::string_view kNoAddress = "the server sent no sign-in address";
inline constexpr std::string_view kOtherServer = "the sign-in address is not on this server";
inline constexpr std::string_view kTooLate =
    "the sign-in was not finished in the browser in time: press Sign in again";
inline constexpr std::string_view kNoSignIn = "the server sent no sign-in";
inline constexpr std::string_view kNoDataFolder = "the Helper's data folder could not be made";
inline constexpr std::string_view kNotReached = "the server could not be reached";
inline constexpr std::string_view kServerRefused = "the server refused";
inline constexpr std::string_view kFailed = "signin_failed";  // the reason word of every failure

inline constexpr std::chrono::seconds kSignInLimit{600};
inline constexpr std::string_view kCallbackPrefix = "GET /corvane-signin?proof=";
inline constexpr std::size_t kCallbackBytes = 2'048;
inline constexpr std::string_view kSignInPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
    "<body style=\"font-family:Segoe UI,Helvetica,Arial,sans-serif;margin:48px;color:#1f2328\">"
    "<h1 style=\"font-size:20px\">Corvane is signing in this PC</h1>"
    "<p>You can close this tab and go back to Premiere.</p></body></html>";

// Signs this computer in at `server` through the browser (the address line
// goes out through `out`), keeps the token under the keystore service and
// the server and its directory key in the data folder's settings. Fails
// with one of the texts above, the address rule's, the keystore's or the
// settings' text.
core::Status sign_in(std::string_view server, const std::string& data_folder, std::string_view service,
                     main::SignInOutput& out, platform::Clock& clock, platform::Spawner& spawner);

// Stores `server` (already checked) and the server's directory key in the
// settings; a stored key stays when the server is the stored one. A missing
// key never fails this.
core::Status fetch_directory_key(const std::string& data_folder, const std::string& server,
                                 std::string_view device_token);

struct Account {
  core::Json email;  // a text of at most 200 characters, or null
  core::Json name;
};
// Who is signed in: the record; none when the server says this computer is
// not signed in; a failure with the CV-1007 text (switched off) or
// server_error_text.
core::Result<std::optional<Account>> account(std::string_view server, std::string_view device_token);

// Tells the server (when the settings and the keystore name one) and
// removes the keystore's device-token, then possession-key. Fails with the
// keystore's text; the settings stay.
core::Status sign_out(const std::string& data_folder, std::string_view service);

enum class TokenCheck { kRefused, kReached, kUndecided };
// Asks the token check whether the server still refuses this computer:
// reached for an answer or a 401, refused for a switched-off refusal,
// undecided otherwise (no answer, another error, a refused address).
TokenCheck get_with_token(std::string_view server, std::string_view device_token);

// The user text of a failed start or poll: "the server could not be
// reached" for no answer; the CV-1007 or CV-1002 text; the answer's `error`
// or `detail` text; else "the server refused"; cut to 300 characters.
std::string server_error_text(const http::Failure& failure);

// The computer's name for the server: COMPUTERNAME, else HOSTNAME (the first
// that is set and UTF-8), its first 60 characters; "Corvane PC" when it is
// blank or neither is set.
std::string device_name();

// The proof of a callback request's first line when the line asks for the
// sign-in callback and the proof has 20 to 100 letters, digits, "-" or "_".
std::optional<std::string> callback_proof(std::string_view first_line);
// The callback's whole answer: 200 with the sign-in page, or 404 with none.
std::string callback_answer(bool accepted);

// The Mac's IOPlatformUUID (from ioreg, within 15 s), or "".
std::string machine_id(platform::Spawner& spawner);

// The user texts of a switched-off computer and of a refused program.
inline constexpr std::string_view kSwitchedOffText = "CV-1007: Can't reach Corvane right now";
inline constexpr std::string_view kRefusedProgramText = "CV-1002: Can't reach Corvane right now";

// True when the status is 403 or 4403 and the answer is an object one of
// whose members `detail`, `error`, `code` is exactly "CV-1007" (this computer
// was switched off).
bool classify_refusal(long status, const core::Json& answer);
// The same test with "CV-1002" (the server refuses this program).
bool classify_unreachable(long status, const core::Json& answer);

// The text a caller reports for a failed server request: "{context}: {text}"
// for no answer; for an error answer the CV-1007 or CV-1002 text when its
// body says so, else "{context}: {url}: status code {status}". Never fails.
std::string reach_error(std::string_view context, const http::Failure& failure);

// The user's message for an error text (the reason a stopped service
// shows): the CV-1007 text when the text holds it, else the CV-1002 text
// when it holds that, else "sign in again: {text}".
std::string reach_message(std::string_view error_text);

}  // namespace signin
