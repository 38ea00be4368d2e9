/*
 * Keeps the Helper settings in two files, a plain helper.json and a sealed one for the members
 * named in kSensitive, and presents them as one merged object. read_helper_json does the merging
 * and can also write: sensitive members it finds in helper.json are sealed and then taken out of
 * the plain file. Writers follow the same order, sealed file first, because write_helper_json
 * strips the sensitive members. read_settings and get_string sit on top and turn errors into
 * reduced or absent answers.
 */
#include "core/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/atrest.h"
#include "core/canonjson.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/textfmt.h"

namespace settings {
namespace {

std::string helper_json_path(const std::string& data_folder) {
  return fsutil::join(data_folder, "helper.json");
}

// The whole file; none when it does not exist. A FIFO, a device or a file
// beyond kMaxHelperJsonBytes is unreadable.
core::Result<std::optional<std::string>> read_whole(const std::string& path) {
  auto bytes = fsutil::read_file(path, kMaxHelperJsonBytes);
  if (!bytes) {
    // A missing file becomes a success without a value, so callers can tell it from a file that
    // exists but cannot be read.
    if (bytes.error().reason == fsutil::kNotFound) return std::optional<std::string>();
    return core::fail(kUnreadable, bytes.error().text);
  }
  return std::optional<std::string>(std::move(*bytes));
}

bool is_sensitive(std::string_view key) {
  for (const char* k : kSensitive) {
    if (key == k) return true;
  }
  return false;
}

// helper.json alone: anything missing, unreadable, unparsable or not an
// object gives an empty object.
core::Json plain_only(const std::string& data_folder) {
  auto text = read_whole(helper_json_path(data_folder));
  if (!text || !text->has_value()) return core::Json::object();
  auto parsed = core::parse_json(**text);
  if (!parsed || !parsed->is_object()) return core::Json::object();
  return std::move(*parsed);
}

}  // namespace

core::Result<std::optional<core::Json>> read_helper_json(const std::string& data_folder) {
  // 1. helper.json.
  auto plain_text = read_whole(helper_json_path(data_folder));
  if (!plain_text) return core::fail(kUnreadable, "this PC's Helper settings could not be read");
  std::optional<core::Json> plain;
  if (plain_text->has_value()) {
    auto parsed = core::parse_json(**plain_text);
    if (!parsed || !parsed->is_object()) {
      return core::fail(kDamaged, "this PC's Helper settings are damaged");
    }
    plain = std::move(*parsed);
  }

  // 2. helper.sealed.
  auto sealed_bytes = atrest::read_sealed_file(data_folder, atrest::SealedFile::kHelperSettings);
  if (!sealed_bytes) return std::move(sealed_bytes).error();
  core::Json sealed = core::Json::object();
  if (sealed_bytes->has_value()) {
    auto parsed = core::parse_json((*sealed_bytes)->text());
    if (!parsed || !parsed->is_object()) {
      return core::fail(atrest::kDamaged, "the sealed Helper settings are damaged");
    }
    sealed = std::move(*parsed);
  }

  // 3. Nothing at all.
  if (!plain && sealed.empty()) return std::optional<core::Json>();
  core::Json merged = plain ? std::move(*plain) : core::Json::object();

  // 4. Move sensitive members still standing in helper.json.
  auto moving = sealed_key_entries(merged);
  if (!moving.empty()) {
    // A member still in helper.json replaces the sealed one of the same name. This happens in
    // memory first, so the caller gets these values even when sealing fails.
    for (auto& [name, value] : moving) sealed[name] = std::move(value);
    if (!seal_secret_keys(data_folder, &sealed)) {
      pclog::warn("the Helper settings could not be sealed yet: kept as they were");
    } else {
      // Rewrite helper.json only when nobody changed it since it was read.
      auto again = read_whole(helper_json_path(data_folder));
      // Sealing came first, so a stop in between leaves the values in both files rather than in
      // neither. If the bytes differ, helper.json is left alone and a later read moves what still
      // stands there.
      if (again && again->has_value() && **again == **plain_text &&
          !write_helper_json(data_folder, merged)) {
        pclog::warn("the Helper settings were sealed, but helper.json could not be written again");
      }
    }
  }

  // 6. Sealed members win over plain ones of the same name.
  for (auto& [name, value] : sealed.items()) merged[name] = value;
  return std::optional<core::Json>(std::move(merged));
}

core::Status seal_secret_keys(const std::string& data_folder, const core::Json* sensitive) {
  // A null pointer seals an empty object, which replaces whatever was sealed before.
  std::string text = sensitive ? canonjson::write_unchecked(*sensitive) : "{}";
  auto r = atrest::write_sealed_file(data_folder, atrest::SealedFile::kHelperSettings,
                                     crypto::view(text));
  // text holds the sensitive values in the clear, so it is wiped before the result is checked and
  // the failure return cannot skip it.
  crypto::wipe(text);
  if (!r) return core::fail(kSealFailed, "the sealed Helper settings could not be written");
  return core::Done{};
}

core::Status write_helper_json(const std::string& data_folder, const core::Json& object) {
  core::Json copy = object;
  if (copy.is_object()) {
    for (const char* k : kSensitive) copy.erase(k);
  }
  // With the default handler, dump would throw on invalid UTF-8; replace writes U+FFFD instead.
  std::string text = copy.dump(2, ' ', false, core::Json::error_handler_t::replace);
  if (!fsutil::write_atomic(helper_json_path(data_folder), text)) {
    return core::fail(kWriteFailed, "this PC's Helper settings could not be written");
  }
  return core::Done{};
}

std::vector<std::pair<std::string, core::Json>> sealed_key_entries(const core::Json& object) {
  std::vector<std::pair<std::string, core::Json>> out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) {
    if (is_sensitive(k)) out.emplace_back(k, v);
  }
  return out;
}

core::Status set_projects_root(const std::string& data_folder, const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  if (ec) return core::fail(kNoDataFolder, "the Helper's data folder could not be made");

  core::Json object = core::Json::object();
  auto read = read_helper_json(data_folder);
  if (!read) {
    object = plain_only(data_folder);  // the sealed members are not part of it
  } else if (read->has_value()) {
    object = std::move(**read);
  }
  object["projects_root"] = textfmt::lossy_utf8(folder);

  core::Json sensitive = core::Json::object();
  for (auto& [name, value] : sealed_key_entries(object)) sensitive[name] = std::move(value);
  // After a failed read, object comes from helper.json alone, so this replaces the sealed file
  // with just the sensitive members found there. It must succeed before helper.json is written,
  // because that write drops them from the plain file.
  auto sealed = seal_secret_keys(data_folder, &sensitive);  // always rewritten
  if (!sealed) return sealed;
  return write_helper_json(data_folder, object);
}

core::Json read_settings(const std::string& data_folder) {
  auto read = read_helper_json(data_folder);
  if (read) return read->has_value() ? std::move(**read) : core::Json::object();
  static std::atomic<bool> logged{false};
  // exchange returns the earlier value, so one call logs and later ones stay quiet, even across
  // threads.
  if (!logged.exchange(true)) {
    pclog::error("CV-1003: the sealed Helper settings could not be opened;" + std::string(61, ' ') +
                 "the Helper acts signed out until it is signed in again");
  }
  core::Json plain = plain_only(data_folder);
  // Sensitive members still in helper.json are dropped too, so after a failed read none of them
  // reaches the caller.
  for (const char* k : kSensitive) plain.erase(k);
  return plain;
}

std::optional<std::string> get_string(const std::string& data_folder, std::string_view name) {
  // Each call reads the settings from disk again, with the writes a read can bring. An empty
  // string is returned as a value; a missing or non-string member gives none.
  core::Json s = read_settings(data_folder);
  auto it = s.find(std::string(name));
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace settings
