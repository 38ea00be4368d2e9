/*
 * Turns a proof key's seed into an X25519 sealing key, signs the announcement of its public half,
 * and opens commands sealed to that key. Opening runs as a chain in which each step needs the one
 * before: check the shape of the arguments, decode them, agree on a shared secret, derive the job
 * key, decrypt, inflate, parse, and check the inner command. The envelope's identity members go
 * into both the key derivation and the associated data, so a box moved to another job or device
 * does not open. The first failing step ends the chain with a refusal, and the caller's envelope
 * is never altered.
 */
#include "pipeline/jobseal.h"

#include <zlib.h>

#include "core/canonjson.h"
#include "pipeline/envelope.h"

namespace jobseal {
namespace {

core::Error refuse(std::string word) { return core::fail(kSealRefused, std::move(word)); }

// Kept apart because open_sealed reports damage with the same words as a failed decryption, but an
// oversized plaintext with words of its own.
enum class Inflated { kOk, kDamaged, kTooBig };

// Inflates zlib data, producing at most max + 1 bytes so that an oversized
// plaintext costs no more than that however small the box.
Inflated inflate_capped(crypto::ByteView in, std::string& out, size_t max) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Inflated::kDamaged;
  // The one spare byte tells a plaintext of exactly max bytes, which still has room to reach the
  // stream's end, from a longer one, which fills the buffer.
  out.assign(max + 1, '\0');
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_out > 0) rc = inflate(&zs, Z_NO_FLUSH);
  size_t produced = out.size() - zs.avail_out;
  inflateEnd(&zs);
  out.resize(produced);
  // Tested before rc: a full buffer can end the loop with rc still Z_OK, which the next test would
  // call damaged. With max 65536, a count of 65537 means too big.
  if (produced > max) return Inflated::kTooBig;
  // Input that stops early makes inflate return Z_BUF_ERROR, which ends the loop and lands here.
  if (rc != Z_STREAM_END) return Inflated::kDamaged;  // broken or cut short
  return Inflated::kOk;
}

// The pointer leads into o itself, so it holds only while o lives unchanged; null stands for both
// a missing member and one of another type.
const std::string* string_member(const core::Json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

core::Secret derive_seal_key(crypto::ByteView proof_seed) {
  std::string info = envelope::signing_input(kSealKeyLabel, "");
  // 32 bytes from a 32-byte input never fail.
  return std::move(crypto::hkdf_sha256({}, proof_seed, crypto::view(info), 32).value());
}

core::Result<std::string> sign_seal_key_announcement(const core::Secret& seal_key,
                                                     const crypto::Ed25519Key& proof_key,
                                                     const std::string& device_id,
                                                     std::int64_t device_epoch,
                                                     const std::string& proof_key_id) {
  auto pub = crypto::x25519_public(seal_key.bytes());
  if (!pub) return refuse("bad announcement");
  core::Json ann = {{"device_id", device_id},
                    {"device_epoch", device_epoch},
                    {"proof_key_id", proof_key_id},
                    {"seal_key", crypto::base64url_encode(*pub)}};
  // Encoded twice: the signature covers the text without the signature member, so a verifier must
  // take that member out and encode again before checking.
  auto unsigned_text = canonjson::encode(ann);
  if (!unsigned_text) return unsigned_text.error();
  std::string input = envelope::signing_input(kSealKeySignLabel, *unsigned_text);
  crypto::Signature sig = crypto::ed25519_sign(proof_key, crypto::view(input));
  ann["signature"] = crypto::base64url_encode(sig);
  auto text = canonjson::encode(ann);
  if (!text) return text.error();
  return std::move(*text);
}

core::Secret derive_job_key(crypto::ByteView shared, crypto::ByteView salt, crypto::ByteView info) {
  return std::move(crypto::hkdf_sha256(salt, shared, info, 32).value());
}

core::Result<std::string> sealed_context(const core::Json& env) {
  core::Json ctx = core::Json::object();
  for (const char* m : {"command_id", "device_epoch", "device_id", "job_id", "project_id"}) {
    auto it = env.find(m);
    // A missing member becomes null instead of an error, so the set of names in the text is always
    // the same.
    ctx[m] = it != env.end() ? *it : core::Json();
  }
  ctx["version"] = "1.0";
  return canonjson::encode(ctx);
}

core::Result<core::Json> open_sealed(const core::Json& env, const core::Secret& seal_key) {
  auto args_it = env.find("arguments");
  if (args_it == env.end() || !args_it->is_object()) return refuse("bad sealed command");
  const core::Json& args = *args_it;
  // Four members and these four names together mean that no other member can be present.
  if (args.size() != 4 || !args.contains("box") || !args.contains("epk") || !args.contains("nonce") ||
      !args.contains("v"))
    return refuse("bad sealed command");
  const auto& v = args["v"];
  if (!v.is_number_integer() || v.get<std::int64_t>() != 1) return refuse("bad sealed command");
  const auto& box = args["box"];
  if (!box.is_array()) return refuse("bad sealed command");
  // The pieces are joined as text before decoding, so a piece may end in the middle of a base64url
  // group.
  std::string joined;
  for (const auto& part : box) {
    if (!part.is_string()) return refuse("bad sealed command");
    joined += part.get_ref<const std::string&>();
  }
  const std::string* epk_text = string_member(args, "epk");
  if (!epk_text) return refuse("bad base64url");
  auto epk = canonjson::decode_base64url(*epk_text, 32);
  // Errors of canonjson keep their text but take on the reason kSealRefused, as every failure here
  // must carry it.
  if (!epk) return refuse(epk.error().text);
  const std::string* nonce_text = string_member(args, "nonce");
  if (!nonce_text) return refuse("bad base64url");
  auto nonce = canonjson::decode_base64url(*nonce_text, 12);
  if (!nonce) return refuse(nonce.error().text);
  if (joined.empty()) return refuse("sealed command does not open");
  // Unpadded base64url holds 3 bytes in 4 characters, rounded down: 43 characters give 43 * 3 / 4
  // = 32 bytes.
  auto sealed_box = canonjson::decode_base64url(joined, joined.size() * 3 / 4);
  if (!sealed_box) return refuse(sealed_box.error().text);

  // A peer key of small order gives an all-zero secret, which is refused.
  auto shared = crypto::x25519_shared(seal_key.bytes(), *epk);
  if (!shared) return refuse("sealed command does not open");
  auto own_pub = crypto::x25519_public(seal_key.bytes());
  if (!own_pub) return refuse("sealed command does not open");

  core::Json info_obj = core::Json::object();
  for (const char* m : {"device_epoch", "device_id", "job_id"}) {
    auto it = env.find(m);
    info_obj[m] = it != env.end() ? *it : core::Json();
  }
  auto info_text = canonjson::encode(info_obj);
  if (!info_text) return refuse(info_text.error().text);
  std::string info = envelope::signing_input(kJobKeyLabel, *info_text);
  // The sender's ephemeral key comes first, then the device's own public key; the sealing side
  // must use the same order or the job key differs.
  crypto::Bytes salt(epk->begin(), epk->end());
  salt.insert(salt.end(), own_pub->begin(), own_pub->end());
  core::Secret job_key = derive_job_key(shared->bytes(), salt, crypto::view(info));
  shared->clear();

  // Built from the outer envelope, so a change to any member it covers makes aead_open fail.
  auto aad = sealed_context(env);
  if (!aad) return refuse(aad.error().text);
  auto plain = crypto::aead_open(job_key.bytes(), *nonce, crypto::view(*aad), *sealed_box);
  if (!plain) return refuse("sealed command does not open");

  std::string inflated;
  switch (inflate_capped(*plain, inflated, kMaxInflatedBytes)) {
    case Inflated::kDamaged: return refuse("sealed command does not open");
    case Inflated::kTooBig: return refuse("sealed command too big");
    case Inflated::kOk: break;
  }
  auto inner = canonjson::decode_strict(inflated);
  if (!inner) return refuse(inner.error().text);
  if (!inner->is_object() || inner->size() != 2 || !inner->contains("command") ||
      !inner->contains("arguments"))
    return refuse("bad sealed command");
  const auto& command = (*inner)["command"];
  // An inner command named "sealed" is refused, so sealed commands cannot be nested and one call
  // opens everything.
  if (!envelope::is_command_name(command) || command == "sealed" || !(*inner)["arguments"].is_object())
    return refuse("bad sealed command");

  // The other members stay as they came in the outer envelope; only the command and its arguments
  // are replaced.
  core::Json effective = env;
  effective["command"] = command;
  effective["arguments"] = std::move((*inner)["arguments"]);
  return effective;
}

}  // namespace jobseal
