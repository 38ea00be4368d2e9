#pragma once
// crypto: every cryptographic operation of the program, and the only module
// that calls libsodium and OpenSSL's libcrypto. Ed25519 signatures, X25519 key
// agreement, ChaCha20-Poly1305 (IETF, 12-byte nonce), the secure random
// source, constant-time comparison, wiping, strict base64 codecs, HMAC-SHA256
// with HKDF-SHA256 (RFC 5869) on top, and SHA-256 through OpenSSL's EVP
// interface (it uses the CPU's SHA instructions, several times faster than
// libsodium's portable code for the large file hashes).
// Every function is safe to call from any thread; a Sha256 object belongs to
// one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/secret.h"

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kX25519Bytes = 32;
inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kHkdfMaxBytes = 255 * kSha256Bytes;

using PublicKey = std::array<std::uint8_t, 32>;  // Ed25519 or X25519
using Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;
using Digest = std::array<std::uint8_t, kSha256Bytes>;

inline constexpr std::string_view kBadKey = "bad_key";
inline constexpr std::string_view kIoError = "io_error";

// The bytes of a text, without copying.
inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// The bytes as a text, copied.
inline std::string to_string(ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// ---- random, comparison, wiping ----

// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
core::Secret random_secret(std::size_t n);

// True when both are equal; the time taken depends only on the lengths.
bool equal(ByteView a, ByteView b);

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);  // also clears it

// ---- base64 ----

// Standard alphabet (+ /) with = padding (RFC 4648 section 4).
std::string base64_encode(ByteView bytes);
// Strict: only the standard alphabet, exactly the canonical padding, zero
// spare bits, no whitespace. No value for anything else.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet (- _) without padding (RFC 4648 section 5).
std::string base64url_encode(ByteView bytes);
// Strict: only the URL-safe alphabet, no padding, no whitespace, zero spare
// bits, so every byte string has exactly one accepted text.
std::optional<Bytes> base64url_decode(std::string_view text);

// ---- Ed25519 ----

struct Ed25519Key {
  PublicKey public_key;
  core::Secret secret_key;  // libsodium's 64-byte form: seed then public key
};

// The key pair of a 32-byte seed; fails with "bad_key" for another length.
core::Result<Ed25519Key> ed25519_from_seed(ByteView seed);
Signature ed25519_sign(const Ed25519Key& key, ByteView message);
// True only for a valid signature by `public_key` (32 bytes) over `message`.
// Non-canonical signatures and small-order keys are refused.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);
// True when the 32 bytes are the canonical encoding of a curve point that is
// usable as a public key (small-order points are refused).
bool ed25519_valid_public_key(ByteView public_key);

// ---- X25519 ----

// The public key of a 32-byte secret (RFC 7748 base-point multiplication;
// the secret is clamped by the function). Fails with "bad_key" for another
// length.
core::Result<PublicKey> x25519_public(ByteView secret);
// The shared secret of our secret and the peer's public key. Fails with
// "bad_key" for wrong lengths and when the result is all zero (a peer key of
// small order).
core::Result<core::Secret> x25519_shared(ByteView secret, ByteView peer_public);

// ---- ChaCha20-Poly1305 (IETF) ----

// Ciphertext followed by the 16-byte tag. Fails with "bad_key" when the key
// is not 32 or the nonce not 12 bytes.
core::Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView associated,
                              ByteView plaintext);
// The same into `out`, which must be exactly kAeadTagBytes longer than the
// plaintext (a caller's own buffer, so that a large plaintext is sealed
// without further copies). Fails with "bad_key" as aead_seal, and when `out`
// has another length.
core::Status aead_seal_into(ByteView key, ByteView nonce, ByteView associated,
                            ByteView plaintext, std::span<std::uint8_t> out);
// The plaintext, or no value when the box is too short, the sizes are wrong
// or the tag does not verify (wrong key, nonce, associated data or bytes).
std::optional<Bytes> aead_open(ByteView key, ByteView nonce, ByteView associated,
                               ByteView box);

// ---- HMAC and HKDF ----

Digest hmac_sha256(ByteView key, ByteView message);
// HKDF-Extract: the pseudorandom key. An empty salt means 32 zero bytes.
core::Secret hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand to `length` bytes; fails with "bad_key" when length is above
// 8160 (255 blocks) or the key is shorter than 32 bytes.
core::Result<core::Secret> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
// Extract then expand (RFC 5869).
core::Result<core::Secret> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                       std::size_t length);

// ---- SHA-256 ----

Digest sha256(ByteView bytes);

// Streaming SHA-256 for inputs that do not fit in memory at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView bytes);
  // The digest of everything given; the object starts over afterwards.
  Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The SHA-256 of a whole file, read in 1 MiB blocks. Fails with "io_error"
// and the system's error text.
core::Result<Digest> sha256_file(const std::string& path);

}  // namespace crypto
