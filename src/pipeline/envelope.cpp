/*
 * Turns the text of a command into a checked JSON object, or into a refusal that carries one
 * reason text. parse_envelope goes through size, strict decoding, the exact member set, the form
 * of the members, the key lookup and last the signature. The order matters, since later steps read
 * members without asking again whether they exist or have the right type. The signature is checked
 * over a canonical encoding made anew from the parsed object.
 */
#include "pipeline/envelope.h"

#include "core/canonjson.h"

namespace envelope {
namespace {

// parse_envelope compares the object's size with this array's and then looks up each name, so a
// change here moves both checks.
constexpr const char* kMembers[] = {"arguments", "command",   "command_id", "device_epoch", "device_id",
                                    "expires_at", "issued_at", "job_id",     "key_id",       "nonce",
                                    "project_id", "sequence",  "signature",  "version"};
// 2^53 - 1, the top of the range in which a double holds every integer exactly.
constexpr std::int64_t kMaxInt = 9007199254740991;

core::Error refuse(std::string word) { return core::fail(kRefused, std::move(word)); }

// Works on bytes, so max is a byte count and a non-ASCII character fails. The type test comes
// first because get_ref needs a string.
bool token_chars(const core::Json& v, size_t max, bool allow_dot) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || (allow_dot && c == '.');
    if (!ok) return false;
  }
  return true;
}

// Writes `out` only on success. With lo 1, a sequence of 0 is refused and 1 passes.
bool in_range(const core::Json& obj, const char* name, std::int64_t lo, std::int64_t& out) {
  auto v = canonjson::get_integer(obj, name);
  if (!v || *v < lo || *v > kMaxInt) return false;
  out = *v;
  return true;
}

}  // namespace

// Without the dot, "job.1" is no id, though it passes as a command name.
bool is_id(const core::Json& value) { return token_chars(value, 64, false); }
bool is_command_name(const core::Json& value) { return token_chars(value, 48, true); }

std::string signing_input(std::string_view label, std::string_view canonical) {
  std::string out;
  out.reserve(label.size() + 1 + canonical.size());
  out.append(label);
  // Marks where the label ends: "ab" with "c" and "a" with "bc" give different inputs, as long as
  // the label holds no zero byte itself.
  out.push_back('\0');
  out.append(canonical);
  return out;
}

core::Result<core::Json> parse_envelope(std::string_view text, const KeyMap& keys) {
  if (text.size() > kMaxEnvelopeBytes) return refuse("command too big");
  auto decoded = canonjson::decode_strict(text);
  if (!decoded) return refuse(decoded.error().text);
  core::Json env = std::move(*decoded);
  // The right size together with every name present leaves no room for another member. An unknown
  // name in place of a known one keeps the size but fails the loop below.
  if (!env.is_object() || env.size() != std::size(kMembers)) return refuse("missing or unknown envelope fields");
  for (const char* m : kMembers)
    if (!env.contains(m)) return refuse("missing or unknown envelope fields");

  if (env["version"] != "1.0") return refuse("unknown protocol version");
  for (const char* m : {"device_id", "job_id", "command_id", "key_id"})
    if (!is_id(env[m])) return refuse(std::string("bad ") + m);
  // The member must be there, but null is a valid value for it.
  if (!env["project_id"].is_null() && !is_id(env["project_id"])) return refuse("bad project_id");
  if (!is_command_name(env["command"])) return refuse("bad command name");
  if (!env["arguments"].is_object()) return refuse("arguments must be an object");
  std::int64_t epoch = 0, sequence = 0, issued = 0, expires = 0;
  if (!in_range(env, "device_epoch", 1, epoch)) return refuse("bad device_epoch");
  if (!in_range(env, "sequence", 1, sequence)) return refuse("bad sequence");
  if (!in_range(env, "issued_at", 0, issued)) return refuse("bad issued_at");
  if (!in_range(env, "expires_at", 0, expires)) return refuse("bad expires_at");
  // Equal times are refused as well: issued at 100 needs an expiry of 101 or later.
  if (issued >= expires) return refuse("expires before it is issued");

  const auto& nonce = env["nonce"];
  if (!nonce.is_string()) return refuse("bad base64url");
  // Decoded only to prove its form; the caller gets the text member.
  auto n = canonjson::decode_base64url(nonce.get_ref<const std::string&>(), 16);
  if (!n) return refuse(n.error().text);
  const auto& sig_text = env["signature"];
  if (!sig_text.is_string()) return refuse("bad base64url");
  auto sig = canonjson::decode_base64url(sig_text.get_ref<const std::string&>(), 64);
  if (!sig) return refuse(sig.error().text);

  auto key = keys.find(env["key_id"].get<std::string>());
  if (key == keys.end()) return refuse(std::string(kUnknownSigningKey));

  // A signature cannot cover itself, so it is taken out of a copy, and env stays whole for the
  // caller.
  core::Json unsigned_env = env;
  unsigned_env.erase("signature");
  // Encoding the parsed members ties the signature to the content that is returned, not to the
  // received text.
  auto canonical = canonjson::encode(unsigned_env);
  if (!canonical) return refuse(canonical.error().text);
  std::string input = signing_input(kCommandLabel, *canonical);
  if (!crypto::ed25519_verify(key->second, crypto::view(input), *sig))
    return refuse("signature does not match");
  return env;
}

}  // namespace envelope
