#pragma once
// atrest: sealing at rest. Files the Helper keeps about its work (the replay
// ledger, the Premiere journal) are sealed with ChaCha20-Poly1305 under one
// random key per data folder. The key lives in the owner-only record file
// `at-rest.sealed` (protected by its permissions, not encrypted), which also
// lists the items already stored sealed. The module also owns the two files
// of secrets/sealed and their text form (standard padded base64), which the
// settings use for `helper.sealed`, and keeps unreadable files aside instead
// of deleting them.
// Threads: one process-wide lock serialises every read and write of the key
// record (load_or_make_key, is_sealed, mark_sealed); seal and open work on
// the caller's key and take no lock.
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/platform.h"

namespace atrest {

// Reason words.
inline constexpr std::string_view kNotPrivate = "not_private";  // refused kind
inline constexpr std::string_view kDamaged = "damaged";         // refused kind
inline constexpr std::string_view kReadError = "read_error";
inline constexpr std::string_view kWriteError = "write_error";
inline constexpr std::string_view kKeyError = "at_rest_key";  // every CV-1008 failure

inline constexpr std::string_view kLabel = "Corvane.at-rest.v1";
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kMinItemBytes = kNonceBytes + crypto::kAeadTagBytes;  // 28
inline constexpr std::string_view kReplayLedger = "replay-ledger";
inline constexpr std::string_view kPremiereJournal = "premiere-journal";

enum class SealedFile { kAtRestKey, kHelperSettings };

struct AtRestKey {
  std::string data_folder;
  core::Secret key;         // 32 bytes
  bool kept_aside = false;  // this load moved an unreadable record aside
};

// data/secrets/sealed/at-rest.sealed or .../helper.sealed.
std::string sealed_path(const std::string& data_folder, SealedFile which);
// "the Helper's at-rest key" or "the sealed Helper settings".
std::string_view description(SealedFile which);

// The decoded bytes of a file of the sealed folder, or none when it is
// absent. Fails with "not_private" ("<description> are not private to this
// user"), "damaged" ("<description> are damaged": not canonical base64) or
// "read_error" ("<description> could not be read").
core::Result<std::optional<core::Secret>> read_sealed_file(const std::string& data_folder,
                                                           SealedFile which);
// Stores the bytes as base64 through the keystore's owner-only writer. Fails
// with "write_error" ("<description> could not be written").
core::Status write_sealed_file(const std::string& data_folder, SealedFile which,
                               crypto::ByteView bytes);

// What the key record file holds.
struct KeyFile {
  enum class State { kMissing, kDamaged, kValid } state = State::kMissing;
  core::Json record;  // kValid: the parsed record
  core::Secret key;   // kValid: its 32 key bytes
};
// Fails only on a read error: "CV-1008: <description> could not be read".
core::Result<KeyFile> read_key_file(const std::string& data_folder);

// The data folder's key: the stored one, or a new one when there is none or
// the record is unreadable (then kept aside, logged, and every earlier item
// counts as sealed). Fails with "at_rest_key" and one of "CV-1008: the
// Helper's at-rest key could not be read", "... could not be opened or kept
// aside", "... could not be written".
core::Result<AtRestKey> load_or_make_key(const std::string& data_folder,
                                         platform::Clock& clock = platform::system_clock());
// True when `item` is listed as sealed (or "*" is), and whenever the record
// cannot be read.
bool is_sealed(const std::string& data_folder, std::string_view item);
// Lists `item` as sealed. Fails with "at_rest_key": "CV-1008: the Helper's
// at-rest key record could not be read" (missing, damaged or another key),
// "... at-rest key could not be read", "... at-rest key could not be written".
core::Status mark_sealed(const AtRestKey& key, std::string_view item);

// Nonce (12 random bytes), ciphertext and 16-byte tag; the associated data
// is the label, one zero byte and the item name.
crypto::Bytes seal(const AtRestKey& key, std::string_view item, crypto::ByteView plaintext);
// The length of the sealed item of a plaintext of `plaintext_bytes`.
constexpr std::size_t sealed_size(std::size_t plaintext_bytes) { return plaintext_bytes + kMinItemBytes; }
// Seals as seal() into `out`, which must be exactly
// sealed_size(plaintext.size()) bytes long: a caller's own buffer, so that a
// large item is sealed behind a frame of the caller's without a copy. False
// (nothing usable in `out`) for another length or a key that is not 32 bytes.
bool seal_into(const AtRestKey& key, std::string_view item, crypto::ByteView plaintext,
               std::span<std::uint8_t> out);
// The plaintext; none when the item is shorter than 28 bytes, was sealed
// under another key or item name, or was altered.
std::optional<crypto::Bytes> open(const AtRestKey& key, std::string_view item,
                                  crypto::ByteView sealed);

// Moves an unreadable file to "<name>.unreadable-<secs>" or, when taken,
// "<name>.unreadable-<secs>-<n>" for n = 1..100, and answers the new path.
// None when the path has no file name, every name is taken or the rename
// fails.
std::optional<std::string> keep_aside(const std::string& path,
                                      platform::Clock& clock = platform::system_clock());

}  // namespace atrest
