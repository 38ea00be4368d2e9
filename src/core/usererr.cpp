/*
 * Turns raw failure text into a short coded message for the user and sends the raw text to the log
 * when one exists. coded_text makes that choice for a single text; error_body wraps its result in
 * a JSON answer. For answers that already exist, walk_failure_texts finds the members that carry
 * failure text and has those not yet in user form replaced. The warn-level log lines share one
 * process-wide limit per minute.
 */
#include "core/usererr.h"

#include "core/pclog.h"
#include "platform/platform.h"

namespace usererr {
namespace {

constexpr std::string_view kSource = "helper";
constexpr std::size_t kCodeLength = 7;
constexpr int kMaxAnswerNesting = 128;

WarnLimit& warn_limit() {
  static WarnLimit* limit = new WarnLimit;  // process-wide, never destroyed
  return *limit;
}

std::string user_text(std::string_view code, std::string_view message) {
  std::string out(code);
  out += ": ";
  out += message;
  return out;
}

bool is_message(std::string_view text) {
  for (auto m : kMessages)
    if (text == m) return true;
  return false;
}

bool is_code(std::string_view text) {
  for (auto c : kErrorCodes)
    if (text == c) return true;
  return false;
}

void log_raw(std::string_view raw, bool warn) {
  // Checked first, so that without a log no place in the minute's warn limit is used up. Error
  // lines are not limited.
  if (!pclog::exists()) return;
  std::int64_t now_ms = platform::system_clock().wall_ms();
  if (warn) {
    if (!warn_limit().admit(now_ms / 1000 / 60)) return;
    pclog::log(now_ms, kSource, "warn", raw);
  } else {
    pclog::log(now_ms, kSource, "error", raw);
  }
}

// Deepest nesting of arrays and objects in a JSON text, found with a plain
// scan; stops counting once `limit` is passed.
int nesting_of(std::string_view text, int limit) {
  // Brackets inside strings do not count: {"a":"[["} gives 1. An escaped quote does not end a
  // string. The scan stops at limit + 1, which is enough for the caller's comparison.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool WarnLimit::admit(std::int64_t minute) {
  // A change of minute in either direction restarts the count. fetch_add returns the value before
  // the addition, so 0 to 19 pass: 20 lines a minute.
  if (minute_.exchange(minute) != minute) count_.store(0);
  return count_.fetch_add(1) < 20;
}

std::string_view default_code(UserErrorKind kind) {
  switch (kind) {
    case UserErrorKind::Server: return "CV-1010";
    case UserErrorKind::ThisPc: return "CV-1011";
    case UserErrorKind::Download: return "CV-1012";
    case UserErrorKind::Door: return "CV-1013";
    case UserErrorKind::WrongStart: return "CV-1014";
  }
  return "CV-1011";
}

std::optional<int> classify(std::string_view raw) {
  // The first rule whose fragment occurs wins, so the order of kFragmentRules matters. The result
  // is an index into kMessages.
  for (const auto& rule : kFragmentRules)
    if (raw.find(rule.fragment) != std::string_view::npos) return rule.entry;
  return std::nullopt;
}

std::optional<std::string_view> find_code(std::string_view text) {
  // The order of kErrorCodes decides, not the position in the text, when several codes occur. A
  // following digit rules a hit out, so a listed CV-1010 is not found in "CV-10105", and the
  // search goes on behind it.
  for (auto code : kErrorCodes) {
    for (std::size_t pos = text.find(code); pos != std::string_view::npos;
         pos = text.find(code, pos + 1)) {
      std::size_t after = pos + code.size();
      if (after >= text.size() || text[after] < '0' || text[after] > '9') return code;
    }
  }
  return std::nullopt;
}

bool is_user_text(std::string_view text) {
  // Recognizes finished texts so that they are not wrapped or logged a second time: the general
  // message alone, a bare code, the "Error ..." sentence, or a code, ": " and a known message. In
  // the last form the colon stands at 7 and the message starts at 9.
  if (text == kMessages[0]) return true;
  for (auto code : kErrorCodes) {
    if (text == code) return true;
    if (text == "Error " + std::string(code) + ". " + std::string(kMessages[0]) + ".") return true;
  }
  std::size_t colon = text.find(": ");
  return colon == kCodeLength && is_code(text.substr(0, kCodeLength)) &&
         is_message(text.substr(kCodeLength + 2));
}

std::string coded_text(UserErrorKind kind, std::string_view raw, bool warn) {
  if (is_user_text(raw)) return std::string(raw);
  // Logged before the mapping, because the text returned below no longer holds the raw words.
  log_raw(raw, warn);
  // A code inside the raw text takes precedence over the kind's default code, but always comes
  // with the general message.
  if (auto code = find_code(raw)) return user_text(*code, kMessages[0]);
  switch (kind) {
    case UserErrorKind::ThisPc:
      // With no matching rule, ThisPc falls back to entry 18 and Download to entry 0, so kMessages
      // must keep its order.
      return user_text(default_code(kind), kMessages[std::size_t(classify(raw).value_or(18))]);
    case UserErrorKind::Download:
      return user_text(default_code(kind), kMessages[std::size_t(classify(raw).value_or(0))]);
    case UserErrorKind::WrongStart:
      return user_text(default_code(kind), kMessages[19]);
    case UserErrorKind::Server:
    case UserErrorKind::Door:
      break;
  }
  return user_text(default_code(kind), kMessages[0]);
}

core::Json error_body(UserErrorKind kind, std::string_view raw, core::Json base, bool warn) {
  // A base that is no object is dropped for an empty one. Other members of an object base survive;
  // the three set below are overwritten.
  core::Json body = base.is_object() ? std::move(base) : core::Json::object();
  std::string text = coded_text(kind, raw, warn);
  // Read back from the finished text so that both agree; the default serves a text that carries no
  // code, such as the general message alone.
  std::string code(find_code(text).value_or(default_code(kind)));
  body["code"] = code;
  body["error"] = text;
  body["message"] = text;
  return body;
}

void walk_failure_texts(core::Json& value,
                        const std::function<std::string(const std::string&)>& replace) {
  if (value.is_array()) {
    for (auto& element : value) walk_failure_texts(element, replace);
    return;
  }
  if (!value.is_object()) return;
  auto ok = value.find("ok");
  // A missing or non-boolean "ok" counts as not true. Both "ok" and "state" are judged for each
  // object by itself, so a nested object does not inherit them from its parent.
  bool ok_true = ok != value.end() && ok->is_boolean() && ok->get<bool>();
  auto state = value.find("state");
  bool failed = state != value.end() && state->is_string() && state->get_ref<const std::string&>() == "failed";
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    bool failure_key = key == "error" || (key == "note" && failed) ||
                       (!ok_true && (key == "problem" || key == "reason" || key == "detail" || key == "why"));
    if (failure_key && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      if (!is_user_text(text)) *it = replace(text);
    } else {
      // Reached also by strings under other keys, which the call leaves as they are, and by an
      // object or array under a failure key, which is searched in turn.
      walk_failure_texts(*it, replace);
    }
  }
}

bool needs_rewrite(const core::Json& value) {
  bool called = false;
  // The walk writes into its argument, so it runs on a copy; using the same walk keeps this test
  // in step with rewrite_failed_texts.
  core::Json copy = value;
  walk_failure_texts(copy, [&](const std::string&) {
    called = true;
    return std::string();
  });
  return called;
}

core::Json rewrite_failed_texts(const core::Json& value) {
  core::Json copy = value;
  walk_failure_texts(copy, [](const std::string& raw) {
    return coded_text(UserErrorKind::ThisPc, raw, false);
  });
  return copy;
}

std::optional<core::Json> parse_answer(std::string_view text) {
  // Checked before parsing, since walk_failure_texts recurses once per level and deep nesting
  // could exhaust the stack. 128 levels pass, 129 do not.
  if (nesting_of(text, kMaxAnswerNesting) > kMaxAnswerNesting) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string rewrite_answer_text(std::string_view text) {
  auto parsed = parse_answer(text);
  if (!parsed) return std::string(text);
  core::Json rewritten = rewrite_failed_texts(*parsed);
  // An unchanged answer goes back byte for byte, with its own spacing; only a rewritten one is
  // printed anew.
  if (rewritten == *parsed) return std::string(text);
  return core::compact(rewritten);
}

}  // namespace usererr
