/*
 * Gives the program its cryptographic operations as plain functions over byte views, with
 * libsodium doing the key, signature, cipher, HMAC and base64 work and OpenSSL's EVP interface
 * doing SHA-256. A wrong length or a refused input comes back as an error, an empty optional or
 * false, while a library that cannot start or allocate aborts the process. The larger operations
 * build on the smaller ones: both base64 alphabets share one encoder and one strict decoder, and
 * HKDF runs on the same HMAC. File hashing feeds a streaming hash object block by block.
 */
#include "core/crypto.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "core/fd.h"
#include "core/iobuf.h"

namespace crypto {
namespace {

// libsodium must be initialised once before use; sodium_init is idempotent
// but takes a lock, so the answer is kept in a function-local static.
void ready() {
  // sodium_init answers 0 the first time, 1 when already initialised and -1 on failure, so both
  // good answers pass. Threads that arrive together wait until the static is set.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secure random source: nothing here is safe
}

// The byte has static storage, so the pointer stays valid after the return. It stands for no data:
// callers must pass the view's own length, 0, along with it.
const unsigned char* ptr(ByteView b) {
  // libsodium and OpenSSL want a pointer even for zero bytes.
  static const unsigned char kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

std::string encode_b64(ByteView bytes, int variant) {
  ready();
  // The length from libsodium counts a terminating zero: 32 bytes in the unpadded URL-safe variant
  // need 44 characters here and leave a text of 43.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), ptr(bytes), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<Bytes> decode_b64(std::string_view text, int variant) {
  ready();
  // An upper bound: three bytes for each full group of four characters, and three more for an
  // unpadded tail. A text of 43 characters gets 10 * 3 + 3 = 33 bytes of room for its 32.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // Given an end pointer, libsodium reports where it stopped instead of failing on leftover text,
  // so the comparison with the end of the text is what refuses trailing characters.
  const char* end = nullptr;
  // No ignore set: whitespace and every other foreign character fail. The
  // call also refuses non-zero spare bits and wrong padding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Must come before the re-encoding below, or the unused room at the end would be encoded too and
  // valid texts would be refused.
  out.resize(len);
  // Belt and braces: only the one canonical text of these bytes is accepted.
  if (encode_b64(out, variant) != text) return std::nullopt;
  return out;
}

}  // namespace

// ---- random, comparison, wiping ----

void random_bytes(std::span<std::uint8_t> out) {
  ready();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_bytes(b);
  return b;
}

core::Secret random_secret(std::size_t n) {
  // Filled in place, so the random bytes never pass through an ordinary vector.
  core::Secret s(n);
  random_bytes(s.bytes());
  return s;
}

bool equal(ByteView a, ByteView b) {
  ready();
  if (a.size() != b.size()) return false;
  // Empty views may hold a null pointer, so they are answered here and not handed to libsodium.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  // The zeroing has to come first: clear() sets the size to 0 and leaves the characters in the
  // buffer.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

// ---- base64 ----

std::string base64_encode(ByteView bytes) {
  return encode_b64(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<Bytes> base64_decode(std::string_view text) {
  return decode_b64(text, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64url_encode(ByteView bytes) {
  return encode_b64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode_b64(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// ---- Ed25519 ----

core::Result<Ed25519Key> ed25519_from_seed(ByteView seed) {
  ready();
  // The libsodium call below takes no length and reads 32 bytes, so a shorter seed would be read
  // past its end.
  if (seed.size() != crypto_sign_SEEDBYTES) {
    return core::fail(kBadKey, "an Ed25519 seed must be 32 bytes");
  }
  Ed25519Key key{{}, core::Secret(crypto_sign_SECRETKEYBYTES)};
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
  return key;
}

Signature ed25519_sign(const Ed25519Key& key, ByteView message) {
  ready();
  Signature sig{};
  // Expects the 64-byte secret form that ed25519_from_seed builds; the length is not checked here.
  crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(),
                       key.secret_key.data());
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  ready();
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES ||
      signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), ptr(message), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_valid_public_key(ByteView public_key) {
  ready();
  // The length is tested first, so the point check never reads beyond a short view.
  return public_key.size() == crypto_core_ed25519_BYTES &&
         crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

// ---- X25519 ----

core::Result<PublicKey> x25519_public(ByteView secret) {
  ready();
  if (secret.size() != crypto_scalarmult_SCALARBYTES) {
    return core::fail(kBadKey, "an X25519 secret must be 32 bytes");
  }
  PublicKey pk{};
  if (crypto_scalarmult_base(pk.data(), secret.data()) != 0) {
    return core::fail(kBadKey, "the X25519 secret gives no public key");
  }
  return pk;
}

core::Result<core::Secret> x25519_shared(ByteView secret, ByteView peer_public) {
  ready();
  if (secret.size() != crypto_scalarmult_SCALARBYTES ||
      peer_public.size() != crypto_scalarmult_BYTES) {
    return core::fail(kBadKey, "X25519 keys must be 32 bytes");
  }
  core::Secret shared(crypto_scalarmult_BYTES);
  // libsodium answers -1 when the result is all zero (a small-order peer key).
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) {
    return core::fail(kBadKey, "the X25519 shared secret is all zero");
  }
  return shared;
}

// ---- ChaCha20-Poly1305 (IETF) ----

core::Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView associated,
                              ByteView plaintext) {
  // Sized to satisfy the exact length check in aead_seal_into: 100 bytes of plaintext need a box
  // of 116. Key and nonce lengths are checked there as well.
  Bytes box(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  if (auto s = aead_seal_into(key, nonce, associated, plaintext, box); !s) return s.error();
  return box;
}

// The caller must never use one nonce twice with the same key: that exposes the XOR of the two
// plaintexts and makes forged tags possible.
core::Status aead_seal_into(ByteView key, ByteView nonce, ByteView associated,
                            ByteView plaintext, std::span<std::uint8_t> out) {
  ready();
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES) {
    return core::fail(kBadKey, "ChaCha20-Poly1305 needs a 32-byte key and a 12-byte nonce");
  }
  if (out.size() != plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES)
    return core::fail(kBadKey, "ChaCha20-Poly1305 needs room for the plaintext and its tag");
  // The detached form writes ciphertext and tag through separate pointers. Putting the tag
  // directly behind the ciphertext gives the layout that aead_open reads.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      out.data(), out.data() + plaintext.size(), nullptr, ptr(plaintext), plaintext.size(),
      ptr(associated), associated.size(), nullptr, nonce.data(), key.data());
  return core::Done{};
}

std::optional<Bytes> aead_open(ByteView key, ByteView nonce, ByteView associated,
                               ByteView box) {
  ready();
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES ||
      box.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) {
    return std::nullopt;
  }
  // The size check above keeps this subtraction from wrapping. A box of exactly 16 bytes is a bare
  // tag and opens to an empty plaintext.
  Bytes plain(box.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  // For an empty plaintext the output pointer is null; libsodium then still verifies the tag and
  // writes nothing.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plain.empty() ? nullptr : plain.data(), &len, nullptr, box.data(), box.size(),
          ptr(associated), associated.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(len);
  return plain;
}

// ---- HMAC and HKDF ----

Digest hmac_sha256(ByteView key, ByteView message) {
  ready();
  crypto_auth_hmacsha256_state st;
  // The streaming form accepts a key of any length, where the one-shot libsodium call assumes 32
  // bytes.
  crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
  crypto_auth_hmacsha256_update(&st, ptr(message), message.size());
  Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is not left on the stack.
  sodium_memzero(&st, sizeof st);
  return out;
}

core::Secret hkdf_extract(ByteView salt, ByteView ikm) {
  static const std::uint8_t kZeroSalt[kSha256Bytes] = {};
  // The salt is the HMAC key and the input keying material is the message; swapping them would
  // give a different result.
  Digest prk = hmac_sha256(salt.empty() ? ByteView(kZeroSalt) : salt, ikm);
  core::Secret out = core::Secret::copy_of(ByteView(prk));
  wipe(prk);
  return out;
}

core::Result<core::Secret> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  ready();
  if (length > kHkdfMaxBytes) {
    return core::fail(kBadKey, "HKDF-SHA256 gives at most 8160 bytes");
  }
  if (prk.size() < kSha256Bytes) {
    return core::fail(kBadKey, "the HKDF pseudorandom key must be at least 32 bytes");
  }
  core::Secret out(length);
  Digest block{};
  std::size_t done = 0;
  // For a length of 42 the loop copies 32 bytes, then 10. At the limit of 8160 the counter reaches
  // 255 in the last block, and its wrap to 0 is harmless because the loop ends there. A length of
  // 0 runs no round.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    // The first block has no predecessor. Later ones chain the whole previous block, which is why
    // the block outlives each round.
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, ptr(info), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    sodium_memzero(&st, sizeof st);
    std::size_t n = std::min(block.size(), length - done);
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
  }
  // The last block still holds output bytes, including those cut off by the requested length.
  wipe(block);
  return out;
}

core::Result<core::Secret> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                       std::size_t length) {
  // Extraction gives exactly 32 bytes, so the key length check in hkdf_expand passes and only a
  // too large length can fail.
  core::Secret prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk.bytes(), info, length);
}

// ---- SHA-256 ----

Digest sha256(ByteView bytes) {
  Digest out{};
  unsigned int len = 0;
  // EVP_Digest picks the CPU's SHA instructions where the processor has them.
  if (EVP_Digest(ptr(bytes), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails when out of memory
  }
  return out;
}

// Aborting here means that a constructed object has a working context, so the other methods use it
// without a null check.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails when out of memory
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView bytes) {
  if (bytes.empty()) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  // A finalised context takes no more data until it is initialised again; this makes the object
  // ready for the next input.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return out;
}

core::Result<Digest> sha256_file(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::sys_fail(kIoError, path + " could not be opened", errno);
  constexpr std::size_t kBlock = 1 << 20;
  core::IoBuffer buf(kBlock);
  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return core::sys_fail(kIoError, path + " could not be read", errno);
    }
    // Zero means the end of the file; an empty file therefore gives the digest of no bytes.
    if (n == 0) break;
    // A read may fill only part of the buffer, and what lies after n is left from an earlier
    // block, so just the first n bytes are hashed.
    h.update(ByteView(buf.bytes().data(), static_cast<std::size_t>(n)));
  }
  return h.finish();
}

}  // namespace crypto
