#pragma once
// jobseal: the device's sealing key and the sealed commands it opens. The
// sealing key is an X25519 key derived from the proof key's seed; its public
// half is announced to the server in a signed announcement. Commands come
// sealed to it: X25519 with the sender's ephemeral key, HKDF-SHA256 to a
// per-job key bound to the device, epoch and job, ChaCha20-Poly1305 with the
// envelope's identity as associated data, and zlib inside. Keeps no state:
// safe on any thread.
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"

namespace jobseal {

inline constexpr std::string_view kSealKeyLabel = "Corvane.seal-key.v1.0";    // derivation
inline constexpr std::string_view kSealKeySignLabel = "Corvane.sealkey.v1.0";  // announcement
inline constexpr std::string_view kJobKeyLabel = "Corvane.jobkey.v1.0";
inline constexpr std::size_t kMaxInflatedBytes = 65536;

// Reason word of every failure; Error::text is the word the intake reports.
inline constexpr std::string_view kSealRefused = "seal_refused";

// The 32-byte X25519 sealing key of a 32-byte proof-key seed: HKDF-SHA256
// with an empty salt and the info "Corvane.seal-key.v1.0" and a zero byte.
core::Secret derive_seal_key(crypto::ByteView proof_seed);

// The SealKeyAnnouncement text: canonical JSON of device_epoch, device_id,
// proof_key_id, seal_key (the sealing key's public half, base64url) and the
// proof key's signature over "Corvane.sealkey.v1.0", a zero byte and the
// other four. Fails with a word of canonjson::encode or "bad announcement".
core::Result<std::string> sign_seal_key_announcement(const core::Secret& seal_key,
                                                     const crypto::Ed25519Key& proof_key,
                                                     const std::string& device_id,
                                                     std::int64_t device_epoch,
                                                     const std::string& proof_key_id);

// HKDF-SHA256 of the shared secret with the salt and info: the 32-byte job key.
core::Secret derive_job_key(crypto::ByteView shared, crypto::ByteView salt, crypto::ByteView info);

// The associated data of a sealed command: canonical JSON of the envelope's
// command_id, device_epoch, device_id, job_id, project_id and version "1.0".
// Fails with a word of canonjson::encode.
core::Result<std::string> sealed_context(const core::Json& envelope);

// Opens the sealed command in the `arguments` of a verified envelope whose
// command is "sealed", and gives the effective envelope: a copy whose
// `command` and `arguments` are the opened ones. Fails with "bad sealed
// command", "sealed command does not open", "sealed command too big", or a
// word of canonjson. The shared secret is wiped whatever happens.
core::Result<core::Json> open_sealed(const core::Json& envelope, const core::Secret& seal_key);

}  // namespace jobseal
