/*
 * Checks the crypto wrappers against published test vectors, then against damaged keys, boxes,
 * signatures and encoded text. Vectors are written as hex, turned into bytes by unhex or range,
 * and results go back through hex for comparison. Two forms of refusal are expected: an error
 * result, with a reason that some tests check, and an empty optional from aead_open and the base64
 * decoders. The base64 tests share one table runner, expect_decodes. The last test covers the
 * move-only Secret, wiping, comparison and random bytes.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "support/hex.h"
#include "support/tempdir.h"

using support::unhex;

namespace {

// Writes the high half of each byte first, in lower case, so 0xfb becomes "fb" and matches the
// vectors as written.
std::string hex(crypto::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The bounds are int so that the end can be 0x100, one past the largest byte; range(0xb0, 0x100)
// ends with 0xff.
crypto::Bytes range(int from, int to) {  // bytes from..to-1
  crypto::Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// An empty string in bytes means the text decodes to nothing, which differs from nullptr. Being a
// C string, bytes cannot hold an expected zero byte.
struct DecodeCase {
  const char* text;
  const char* bytes;  // nullptr: refused
};

// Each text decodes to its bytes, or is refused.
void expect_decodes(std::span<const DecodeCase> cases,
                    std::optional<crypto::Bytes> (*decode)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(r.has_value());
    } else {
      // A failed ASSERT leaves only this helper: the remaining rows are skipped, but the calling
      // test goes on.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(crypto::to_string(*r), c.bytes);
    }
  }
}

}  // namespace

TEST(Sha256, KnownAnswersOneShotStreamingAndFile) {
  EXPECT_EQ(hex(crypto::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(crypto::sha256(crypto::view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A large input fed in uneven pieces gives the one-shot digest, and the
  // object starts over after finish().
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Multiplying by the odd number 31 makes the pattern run through 256 different bytes before it
  // repeats, so swapped or lost pieces would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  crypto::Sha256 h;
  // 65521 is not a multiple of SHA-256's 64-byte block (it leaves 49), so pieces begin at shifting
  // places within a block. The size is 3145745, which makes 48 full pieces and a last one of 737
  // bytes; substr cuts that one short.
  for (std::size_t at = 0; at < big.size(); at += 65521) {
    h.update(crypto::view(std::string_view(big).substr(at, 65521)));
  }
  auto whole = crypto::sha256(crypto::view(big));
  EXPECT_EQ(h.finish(), whole);
  // No reset call comes between: finish() itself must leave the object ready, or the old input
  // would leak into this digest.
  h.update(crypto::view("abc"));
  EXPECT_EQ(h.finish(), crypto::sha256(crypto::view("abc")));

  support::ScopedTempDir dir;
  auto file = crypto::sha256_file(dir.write("big.bin", big).string());
  ASSERT_TRUE(file.ok()) << file.error().text;
  EXPECT_EQ(*file, whole);
  auto missing = crypto::sha256_file((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().reason, "io_error");
  // Error 2 is ENOENT, so the system's error number must reach the text and not only the general
  // reason.
  EXPECT_NE(missing.error().text.find("(os error 2)"), std::string::npos);
}

TEST(Hmac, Rfc4231Case2) {
  EXPECT_EQ(hex(crypto::hmac_sha256(crypto::view("Jefe"),
                                    crypto::view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    // The fields follow the order of the RFC's listing, ikm before salt, but the functions below
    // take the salt first. All are byte strings, so a mix-up would still compile.
    crypto::Bytes ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  // The lengths make expansion cut its last 32-byte block: 42 is 32 + 10, and 82 is 32 + 32 + 18.
  const Case cases[] = {
      {"basic", crypto::Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8871858"
       "65"},
      {"long inputs", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271"
       "cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d8"
       "7"},
      {"empty salt and info", crypto::Bytes(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96"
       "c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Extract is checked by itself first, so a wrong final key can be traced to one of the two
    // HKDF steps.
    EXPECT_EQ(hex(crypto::hkdf_extract(c.salt, c.ikm).bytes()), c.prk);
    auto okm = crypto::hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(hex(okm->bytes()), c.okm);
  }
  auto prk = crypto::hkdf_extract({}, crypto::view("x"));
  // RFC 5869 numbers the output blocks with one byte, which caps SHA-256 output at 255 * 32 = 8160
  // bytes. The maximum itself must work and one byte more must fail.
  EXPECT_TRUE(crypto::hkdf_expand(prk.bytes(), {}, crypto::kHkdfMaxBytes).ok());
  EXPECT_FALSE(crypto::hkdf_expand(prk.bytes(), {}, crypto::kHkdfMaxBytes + 1).ok());
  // The five-byte key is shorter than the 32 bytes HKDF-Expand requires of its input key.
  EXPECT_FALSE(crypto::hkdf_expand(crypto::view("short"), {}, 32).ok());
}

TEST(Ed25519, Rfc8032Test1SignAndVerify) {
  auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = crypto::ed25519_from_seed(seed);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hex(key->public_key),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the signature of the empty message can be compared
  // byte for byte.
  auto sig = crypto::ed25519_sign(*key, {});
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519_verify(key->public_key, {}, sig));
  EXPECT_TRUE(crypto::ed25519_valid_public_key(key->public_key));

  auto other = sig;
  // Flips a single bit in the first half of the 64-byte signature.
  other[10] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(key->public_key, {}, other));
  EXPECT_FALSE(crypto::ed25519_verify(key->public_key, crypto::view("x"), sig));
  // A key one byte short has to give false, not a read past its end.
  EXPECT_FALSE(crypto::ed25519_verify(crypto::ByteView(key->public_key).first(31), {}, sig));
  EXPECT_FALSE(crypto::ed25519_from_seed(crypto::Bytes(31)).ok());

  // Not a point / a small-order point (the identity) are no public keys.
  crypto::Bytes identity(32, 0);
  // The identity is the point (0, 1). Its encoding is y in little-endian order, so the 1 goes into
  // the first byte.
  identity[0] = 1;
  EXPECT_FALSE(crypto::ed25519_valid_public_key(identity));
  crypto::Bytes not_point(32, 0xff);
  not_point[31] = 0x7f;
  EXPECT_FALSE(crypto::ed25519_valid_public_key(not_point));
}

TEST(X25519, Rfc7748AgreementAndZeroResult) {
  auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = crypto::x25519_public(alice);
  auto bob_pub = crypto::x25519_public(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key; both must arrive at the
  // same secret.
  auto ab = crypto::x25519_shared(alice, *bob_pub);
  auto ba = crypto::x25519_shared(bob, *alice_pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(hex(ab->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(ba->bytes()), hex(ab->bytes()));

  // An all-zero public key leads to an all-zero secret whatever the private key is, so it must
  // come back as an error, not as a usable key.
  auto zero = crypto::x25519_shared(alice, crypto::Bytes(32, 0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().reason, "bad_key");
  EXPECT_FALSE(crypto::x25519_public(crypto::Bytes(33)).ok());
}

TEST(Aead, Rfc8439VectorAndTampering) {
  auto key = range(0x80, 0xa0);
  auto nonce = unhex("070000004041424344454647");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The box is the ciphertext followed by a 16-byte tag; the last line of the expected hex is that
  // tag.
  auto box = crypto::aead_seal(key, nonce, ad, crypto::view(plain));
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(hex(*box),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
            "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
            "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = crypto::aead_open(key, nonce, ad, *box);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(crypto::to_string(*opened), plain);

  // From here one ingredient at a time is wrong: a ciphertext bit, a key bit, the associated data,
  // then a box of 15 bytes that cannot even hold the tag.
  auto flipped = *box;
  flipped[5] ^= 1;
  auto other_key = key;
  other_key[0] ^= 1;
  EXPECT_FALSE(crypto::aead_open(key, nonce, ad, flipped));
  EXPECT_FALSE(crypto::aead_open(other_key, nonce, ad, *box));
  EXPECT_FALSE(crypto::aead_open(key, nonce, crypto::view("other"), *box));
  EXPECT_FALSE(crypto::aead_open(key, nonce, ad, crypto::ByteView(*box).first(15)));
  // The nonce must be 12 bytes; 8 are refused.
  EXPECT_FALSE(crypto::aead_seal(key, crypto::Bytes(8), ad, {}).ok());
  // Into a buffer of the caller's: the same box, and only into exactly its room.
  crypto::Bytes into(plain.size() + 16);
  ASSERT_TRUE(crypto::aead_seal_into(key, nonce, ad, crypto::view(plain), into).ok());
  EXPECT_EQ(into, *box);
  // A buffer that is too large is refused just like one that is too small, so a caller cannot be
  // left with unwritten bytes at the end.
  for (std::size_t room : {plain.size() + 15, plain.size() + 17}) {
    crypto::Bytes wrong(room);
    EXPECT_EQ(crypto::aead_seal_into(key, nonce, ad, crypto::view(plain), wrong).error().reason, "bad_key");
  }

  auto empty = crypto::aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty.ok());
  // With nothing to encrypt the box is the tag alone.
  EXPECT_EQ(empty->size(), 16u);
  auto back = crypto::aead_open(key, nonce, {}, *empty);
  // An empty plaintext is a value that holds no bytes; a refused box has no value. Callers need
  // has_value() to tell them apart.
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

TEST(Base64, StandardPaddedIsStrict) {
  EXPECT_EQ(crypto::base64_encode(crypto::view("")), "");
  EXPECT_EQ(crypto::base64_encode(crypto::view("f")), "Zg==");
  EXPECT_EQ(crypto::base64_encode(crypto::view("fo")), "Zm8=");
  EXPECT_EQ(crypto::base64_encode(crypto::view("foo")), "Zm9v");
  // These bits split into 62, 63 and 60, which gives "+/8" and so covers the two characters that
  // differ in the URL-safe alphabet.
  EXPECT_EQ(crypto::base64_encode(unhex("fbff")), "+/8=");

  // One byte leaves four spare bits in the second character: "g" is 100000 and stands for "f",
  // while "h" is 100001 and is refused. Without that rule several texts would decode to the same
  // bytes.
  const DecodeCase cases[] = {
      {"", ""},       {"Zg==", "f"},  {"Zm8=", "fo"}, {"Zm9vYg==", "foob"},
      {"Zg=", nullptr},   // short padding
      {"Zg", nullptr},    // no padding
      {"Zg===", nullptr}, // extra padding
      {"Zh==", nullptr},  // non-zero spare bits
      {"Zm8", nullptr},   {"Zm9v\n", nullptr}, {" Zm9v", nullptr},
      {"Zm-v", nullptr},  // URL-safe character
      {"Z", nullptr},     {"Zm9v=", nullptr},
  };
  expect_decodes(cases, crypto::base64_decode);
}

TEST(Base64, UrlSafeUnpaddedIsStrict) {
  EXPECT_EQ(crypto::base64url_encode(unhex("fbff")), "-_8");
  EXPECT_EQ(crypto::base64url_encode(crypto::view("f")), "Zg");
  // The same strictness without padding: "Zm8" ends in 111100 and passes, "Zm9" ends in 111101
  // with a spare bit set and fails.
  const DecodeCase cases[] = {
      {"", ""},         {"Zg", "f"},      {"Zm8", "fo"},     {"Zm9v", "foo"},
      {"Zg==", nullptr}, {"Zh", nullptr},  {"Zm9", nullptr},  {"Z", nullptr},
      {"+/8", nullptr},  {"Zm 9v", nullptr}, {"Zm9v\n", nullptr},
  };
  expect_decodes(cases, crypto::base64url_decode);
  auto fb = crypto::base64url_decode("-_8");
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(hex(*fb), "fbff");
}

TEST(Secret, MovesWipesAndCompares) {
  auto s = core::Secret::copy_of(std::string_view("token-123"));
  EXPECT_EQ(s.text(), "token-123");
  core::Secret moved = std::move(s);
  // Moving must empty the source, so that a single object holds the secret afterwards.
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.text(), "token-123");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // Checked at compile time: making Secret copyable would stop this file from building.
  static_assert(!std::is_copy_constructible_v<core::Secret>);
  static_assert(!std::is_copy_assignable_v<core::Secret>);

  crypto::Bytes buf = {1, 2, 3};
  crypto::wipe(buf);
  // Wiping overwrites in place and keeps the length of three.
  EXPECT_EQ(buf, (crypto::Bytes{0, 0, 0}));

  EXPECT_TRUE(crypto::equal(crypto::view("abc"), crypto::view("abc")));
  EXPECT_FALSE(crypto::equal(crypto::view("abc"), crypto::view("abd")));
  // A matching prefix is not enough; different lengths compare as unequal.
  EXPECT_FALSE(crypto::equal(crypto::view("abc"), crypto::view("ab")));
  EXPECT_TRUE(crypto::equal({}, {}));

  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  // Two random 32-byte values coincide with a chance of 1 in 2^256, so equality here means the
  // generator repeats itself.
  EXPECT_NE(a, b);
}
