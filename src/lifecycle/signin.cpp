#include "lifecycle/signin.h"

namespace signin {
namespace {

bool names_code(long status, const core::Json& answer, std::string_view code) {
  if (status != 403 && status != 4403) return false;
  if (!answer.is_object()) return false;
  for (const char* member : {"detail", "error", "code"}) {
    auto it = answer.find(member);
    if (it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == code)
      return true;
  }
  return false;
}

}  // namespace

bool classify_refusal(long status, const core::Json& answer) {
  return names_code(status, answer, "CV-1007");
}

bool classify_unreachable(long status, const core::Json& answer) {
  return names_code(status, answer, "CV-1002");
}

std::string reach_error(std::string_view context, const http::Failure& failure) {
  if (failure.answered) {
    auto parsed = core::parse_json(failure.body);
    core::Json body = parsed ? std::move(*parsed) : core::Json();
    if (classify_refusal(failure.status, body)) return std::string(kSwitchedOffText);
    if (classify_unreachable(failure.status, body)) return std::string(kRefusedProgramText);
    std::string status_text = failure.url + ": status code " + std::to_string(failure.status);
    return std::string(context) + ": " + status_text;
  }
  return std::string(context) + ": " + failure.text;
}

std::string reach_message(std::string_view error_text) {
  if (error_text.find(kSwitchedOffText) != std::string_view::npos) return std::string(kSwitchedOffText);
  if (error_text.find(kRefusedProgramText) != std::string_view::npos)
    return std::string(kRefusedProgramText);
  return "sign in again: " + std::string(error_text);
}

}  // namespace signin
