#pragma once
// signin: browser sign-in, the account and sign-out, and the rules that turn a
// failed server request into the text its caller reports. Only those rules
// are here so far; the server link, the service loop, the door and the update
// check use them. Pure functions: safe on any thread.
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipeline/http.h"

namespace signin {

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

// The user's message for an error text: the CV-1007 text when the text holds
// it, else the CV-1002 text when it holds that, else "sign in again: {text}".
std::string reach_message(std::string_view error_text);

}  // namespace signin
