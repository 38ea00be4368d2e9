/*
 * Keeps one random key per data folder in a small record file and uses it to seal and open the
 * Helper's own files. load_or_make_key comes first: it returns the stored key or writes a new
 * record, and callers pass that key to seal, open and mark_sealed. The record also lists which
 * items are stored sealed, and it is read from disk again on each query, so nothing is cached
 * here. Both files of the sealed folder pass through read_sealed_file and write_sealed_file, which
 * wrap their bytes in base64. Record operations share one mutex, which read_key_file itself does
 * not take.
 */
#include "core/atrest.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/keystore.h"
#include "core/pclog.h"
#include "core/sync.h"
#include "core/textfmt.h"

namespace atrest {
namespace {

// Guards every read and write of at-rest.sealed in this process, so the
// service thread and the Premiere lane never interleave them.
core::Mutex g_key_mu;

constexpr std::size_t kKeyBytes = 32;

core::Error key_fail(std::string_view what) {
  return core::fail(kKeyError, "CV-1008: the Helper's at-rest key " + std::string(what));
}

// Lets a file that ends in a line break still decode; blanks inside the text are left for the
// decoder to judge.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Binds a sealed item to its name, so the bytes of one item do not open as another. The label
// contains no zero byte, so the separator marks clearly where the name begins. For "replay-ledger"
// this is 18 + 1 + 13 = 32 bytes.
crypto::Bytes associated_data(std::string_view item) {
  crypto::Bytes ad(kLabel.begin(), kLabel.end());
  ad.push_back(0);
  ad.insert(ad.end(), item.begin(), item.end());
  return ad;
}

// Writes the record compactly with its members in byte order.
core::Status write_record(const std::string& data_folder, const core::Json& record) {
  std::string text = core::compact(record);
  auto r = write_sealed_file(data_folder, SealedFile::kAtRestKey, crypto::view(text));
  // The text contains the encoded key, so it is wiped whether or not the write succeeded.
  crypto::wipe(text);
  return r;
}

core::Json new_record(const core::Secret& key, core::Json sealed) {
  return core::Json{{"key", crypto::base64url_encode(key.bytes())},
                    {"sealed", std::move(sealed)},
                    {"v", 1}};
}

}  // namespace

std::string sealed_path(const std::string& data_folder, SealedFile which) {
  std::string folder = fsutil::join(fsutil::join(data_folder, "secrets"), "sealed");
  return fsutil::join(folder,
                      which == SealedFile::kAtRestKey ? "at-rest.sealed" : "helper.sealed");
}

std::string_view description(SealedFile which) {
  return which == SealedFile::kAtRestKey ? "the Helper's at-rest key"
                                         : "the sealed Helper settings";
}

core::Result<std::optional<core::Secret>> read_sealed_file(const std::string& data_folder,
                                                           SealedFile which) {
  std::string desc(description(which));
  auto read = keystore::read_private_file(sealed_path(data_folder, which));
  if (!read) {
    // This refusal keeps its own reason because read_key_file acts on the difference: a file that
    // is not private or is damaged leads to a new key, while a plain read error does not.
    if (read.error().reason == keystore::kNotPrivate) {
      return core::fail(kNotPrivate, desc + " are not private to this user");
    }
    return core::fail(kReadError, desc + " could not be read");  // system text dropped
  }
  // An absent file is a success without a value, which keeps "never written" apart from every
  // failure.
  if (!read->has_value()) return std::optional<core::Secret>();
  auto decoded = crypto::base64_decode(trim((*read)->text()));
  if (!decoded) return core::fail(kDamaged, desc + " are damaged");
  // The bytes move into a Secret, and the decoder's plain buffer is wiped straight after.
  auto bytes = core::Secret::copy_of(crypto::ByteView(*decoded));
  crypto::wipe(*decoded);
  return std::optional<core::Secret>(std::move(bytes));
}

core::Status write_sealed_file(const std::string& data_folder, SealedFile which,
                               crypto::ByteView bytes) {
  std::string text = crypto::base64_encode(bytes);
  auto r = keystore::save_entry(sealed_path(data_folder, which), text);
  crypto::wipe(text);
  if (!r) return core::fail(kWriteError, std::string(description(which)) + " could not be written");
  return core::Done{};
}

core::Result<KeyFile> read_key_file(const std::string& data_folder) {
  KeyFile out;
  auto read = read_sealed_file(data_folder, SealedFile::kAtRestKey);
  if (!read) {
    // A read error says nothing about the content, so it is passed up as a failure. Calling it
    // damaged would make load_or_make_key replace a key that may be perfectly good.
    if (read.error().reason == kReadError) {
      return core::fail(kKeyError, "CV-1008: " + read.error().text);
    }
    out.state = KeyFile::State::kDamaged;
    return out;
  }
  if (!read->has_value()) return out;  // missing
  // Set in advance, so that each early return below reports damage. Only the last step, after all
  // checks have passed, changes it to kValid.
  out.state = KeyFile::State::kDamaged;
  auto parsed = core::parse_json((*read)->text());
  if (!parsed || !parsed->is_object()) return out;
  const core::Json& rec = *parsed;
  auto v = rec.find("v");
  auto key = rec.find("key");
  auto sealed = rec.find("sealed");
  if (v == rec.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return out;
  if (key == rec.end() || !key->is_string()) return out;
  if (sealed == rec.end() || !sealed->is_array()) return out;
  auto bytes = crypto::base64url_decode(key->get_ref<const std::string&>());
  if (!bytes || bytes->size() != kKeyBytes) return out;
  out.key = core::Secret::copy_of(crypto::ByteView(*bytes));
  crypto::wipe(*bytes);
  // rec and the iterators v, key and sealed all refer into *parsed, so the move has to wait until
  // the key has been decoded.
  out.record = std::move(*parsed);
  out.state = KeyFile::State::kValid;
  return out;
}

core::Result<AtRestKey> load_or_make_key(const std::string& data_folder,
                                         platform::Clock& clock) {
  // Held from the read to the write, so two threads that both find no record cannot each make a
  // key and overwrite the other's.
  core::Lock lock(g_key_mu);
  auto file = read_key_file(data_folder);
  if (!file) return std::move(file).error();
  if (file->state == KeyFile::State::kValid) {
    return AtRestKey{data_folder, std::move(file->key), false};
  }
  AtRestKey made{data_folder, crypto::random_secret(kKeyBytes), false};
  core::Json sealed = core::Json::array();
  if (file->state == KeyFile::State::kDamaged) {
    // Every earlier file counts as sealed: none opens with the new key, so
    // each owner handles its file as damaged instead of trusting it as plain.
    sealed.push_back("*");
    std::string path = sealed_path(data_folder, SealedFile::kAtRestKey);
    struct stat st{};
    // The old record is moved before the new one is written, since writing first would destroy it.
    // If stat finds nothing at the path, there is nothing to move and the new key is made all the
    // same.
    if (::stat(path.c_str(), &st) == 0 && !keep_aside(path, clock)) {
      return key_fail("could not be opened or kept aside");
    }
    made.kept_aside = true;
  }
  if (!write_record(data_folder, new_record(made.key, std::move(sealed)))) {
    return key_fail("could not be written");
  }
  if (made.kept_aside) {
    pclog::error(
        "CV-1008: the Helper's at-rest key could not be opened on this PC: it was kept aside "
        "and a new one was made");
  }
  return made;
}

bool is_sealed(const std::string& data_folder, std::string_view item) {
  core::Lock lock(g_key_mu);
  auto file = read_key_file(data_folder);
  // In doubt the answer is "sealed", also for a missing record: a caller then does not take a file
  // for plain merely because the list is unavailable. Calling load_or_make_key beforehand makes
  // sure a record exists.
  if (!file || file->state != KeyFile::State::kValid) return true;
  for (const auto& e : file->record.at("sealed")) {
    if (!e.is_string()) continue;
    const auto& name = e.get_ref<const std::string&>();
    if (name == item || name == "*") return true;
  }
  return false;
}

core::Status mark_sealed(const AtRestKey& key, std::string_view item) {
  core::Lock lock(g_key_mu);
  auto file = read_key_file(key.data_folder);
  if (!file) return std::move(file).error();
  // The caller's key may be older than the record on disk. Listing an item under a different key
  // would claim that the stored key opens it, so the two have to match.
  if (file->state != KeyFile::State::kValid || !crypto::equal(file->key.bytes(), key.key.bytes())) {
    return key_fail("record could not be read");
  }
  core::Json& sealed = file->record["sealed"];
  // An item that is already listed returns early, so repeated calls neither grow the list nor
  // rewrite the file.
  for (const auto& e : sealed) {
    // "*" does not count here: the name is still added.
    if (e.is_string() && e.get_ref<const std::string&>() == item) return core::Done{};
  }
  sealed.push_back(std::string(item));
  if (!write_record(key.data_folder, file->record)) return key_fail("could not be written");
  return core::Done{};
}

crypto::Bytes seal(const AtRestKey& key, std::string_view item, crypto::ByteView plaintext) {
  crypto::Bytes out(sealed_size(plaintext.size()));
  // The empty result is shorter than kMinItemBytes, so open refuses it by length alone. Callers
  // can detect the failure by testing for empty, as a real sealed item has at least 28 bytes.
  if (!seal_into(key, item, plaintext, out)) return {};  // a key that is not 32 bytes; never opens
  return out;
}

bool seal_into(const AtRestKey& key, std::string_view item, crypto::ByteView plaintext,
               std::span<std::uint8_t> out) {
  // With 100 bytes of plaintext, out must be 128 long: nonce in bytes 0 to 11, then 116 bytes of
  // ciphertext and tag.
  if (out.size() != sealed_size(plaintext.size())) return false;
  // Each call draws a new nonce, because reusing one under the same key breaks ChaCha20-Poly1305.
  // It is written into out first and then read back from there by the sealing call.
  crypto::random_bytes(out.first(kNonceBytes));
  return crypto::aead_seal_into(key.key.bytes(), out.first(kNonceBytes), associated_data(item),
                                plaintext, out.subspan(kNonceBytes))
      .ok();
}

std::optional<crypto::Bytes> open(const AtRestKey& key, std::string_view item,
                                  crypto::ByteView sealed) {
  // Has to come before first(), which is undefined on a shorter span. Exactly 28 bytes is allowed
  // and stands for an empty plaintext.
  if (sealed.size() < kMinItemBytes) return std::nullopt;
  return crypto::aead_open(key.key.bytes(), sealed.first(kNonceBytes), associated_data(item),
                           sealed.subspan(kNonceBytes));
}

std::optional<std::string> keep_aside(const std::string& path, platform::Clock& clock) {
  auto name = fsutil::file_name(path);
  auto parent = fsutil::parent_path(path);
  if (!name || !parent) return std::nullopt;
  // Milliseconds are cut to whole seconds, so 5999 gives ".unreadable-5". Files set aside within
  // the same second share this base and are told apart by the counter.
  std::string base = textfmt::lossy_utf8(*name) + ".unreadable-" +
                     std::to_string(clock.wall_ms() / 1000);
  for (int n = 0; n <= 100; ++n) {
    std::string candidate =
        fsutil::join(*parent, n == 0 ? base : base + "-" + std::to_string(n));
    struct stat st{};
    // rename silently replaces an existing file, so this test is what keeps files set aside
    // earlier. lstat does not follow links, unlike stat, which would report a dangling link as a
    // free name.
    if (::lstat(candidate.c_str(), &st) == 0) continue;  // taken, even by a dangling link
    if (::rename(path.c_str(), candidate.c_str()) != 0) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace atrest
