#pragma once
// envelope: reads a command envelope, the signed canonical JSON object of
// fourteen members in which every step reaches this computer. It checks the
// shape and every member, finds the signing key in the held trust bundle's
// key map and verifies the Ed25519 signature. Time, device, history and the
// sealed content are judged elsewhere (intake and ledger). Keeps no state:
// safe on any thread.
#include <map>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"

namespace envelope {

// The signing keys of the held trust bundle, by key id.
using KeyMap = std::map<std::string, crypto::PublicKey>;

inline constexpr std::size_t kMaxEnvelopeBytes = 65536;
inline constexpr std::string_view kCommandLabel = "Corvane.command.v1.0";

// Reason word of every refusal; Error::text is the word the intake reports.
inline constexpr std::string_view kRefused = "envelope_refused";
inline constexpr std::string_view kUnknownSigningKey = "unknown signing key";

// The envelope object (all fourteen members, `signature` included), or one
// word: "command too big", a word of canonjson::decode_strict, "missing or
// unknown envelope fields", "unknown protocol version", "bad device_id" and
// the other member words, "bad command name", "arguments must be an
// object", "expires before it is issued", a base64url word, "unknown signing
// key", a word of canonjson::encode, "signature does not match". Every
// member is checked before the key is looked up.
core::Result<core::Json> parse_envelope(std::string_view text, const KeyMap& keys);

// An id: 1 to 64 bytes of ASCII letters, digits, "_" and "-".
bool is_id(const core::Json& value);
// A command name: 1 to 48 bytes of ASCII letters, digits, ".", "_" and "-".
bool is_command_name(const core::Json& value);

// The label, one zero byte, then the bytes.
std::string signing_input(std::string_view label, std::string_view canonical);

}  // namespace envelope
