#pragma once
// canonjson: the one byte form of every signed or sealed JSON message. It
// encodes a value into its single canonical text (compact, keys in byte
// order, only the required escapes, whole numbers within +-(2^53-1), NFC
// strings, schema-style member names) and accepts a received text only when
// it already is the canonical text of its own value. It also holds the strict
// unpadded base64url codec of keys, nonces and signatures, and small helpers
// of the trust-bundle reader. Every failure is a short English text in
// Error::text (no final full stop); nothing is logged. Pure functions, safe on
// any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"

namespace canonjson {

// Reason words (Error::reason); Error::text holds the exact failure text.
inline constexpr std::string_view kNotCanonical = "not_canonical";
inline constexpr std::string_view kBadBase64url = "bad_base64url";
inline constexpr std::string_view kBadPublicKey = "bad_public_key";
inline constexpr std::string_view kBadMember = "bad_member";
inline constexpr std::string_view kSignatureMismatch = "signature_mismatch";

inline constexpr std::size_t kMaxTextBytes = 1048576;
inline constexpr int kMaxDepth = 8;
inline constexpr std::int64_t kMaxInteger = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t kMaxStringChars = 2000;
inline constexpr std::size_t kMaxStringBytes = 8000;
inline constexpr std::size_t kMaxKeyBytes = 64;

// The value of a received canonical text. Fails with "too big", "byte order
// mark", "not valid JSON", a word of validate(), or "not in canonical form".
core::Result<core::Json> decode_strict(std::string_view bytes);

// The canonical bytes of a valid value; fails with a word of validate().
core::Result<std::string> encode(const core::Json& value);

// Checks the rules (callers start at depth 1). Fails with "nested too
// deeply", "numbers must be whole numbers", "integer out of range", "text is
// not in NFC form", "text too long" or "field names are lowercase ASCII
// schema names".
core::Status validate(const core::Json& value, int depth);

// The canonical layout without any rule check, for compact JSON that is not
// signed (the sealed settings). Numbers that are not whole are written as the
// JSON library writes them; invalid UTF-8 becomes U+FFFD.
std::string write_unchecked(const core::Json& value);

// Strict unpadded base64url that must decode to exactly `n` bytes. Fails
// with "bad base64url" or "bad base64url length".
core::Result<crypto::Bytes> decode_base64url(std::string_view text, std::size_t n);

// An Ed25519 public key: 32 bytes of base64url that are a usable curve point.
// Fails with the words of decode_base64url or "bad public key".
core::Result<crypto::PublicKey> decode_public_key(std::string_view text);

// The member `name` of an object as a signed 64-bit integer (no range check).
// Fails with "bad " followed by the name.
core::Result<std::int64_t> get_integer(const core::Json& object, std::string_view name);

// The error for a failed trust-bundle signature; the verification's own
// error is dropped.
core::Error signature_mismatch(const core::Error& verification_error);

std::string owned_text(std::string_view text);

}  // namespace canonjson
