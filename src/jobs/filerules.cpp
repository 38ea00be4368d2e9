/*
 * Checks the arguments of the file commands before they are used and answers with a list of
 * problem texts, empty when all is well. A table gives each command its required and optional
 * fields; argument_problems uses it for unknown and missing fields, then applies the rules of the
 * single command. Value checks run only on fields that are present, so a missing field is reported
 * once, as missing. The helpers keep no state and can be called on their own.
 */
#include "jobs/filerules.h"

#include <utf8proc.h>

#include <algorithm>

#include "jobs/jobrules.h"
#include "core/textfmt.h"

namespace filerules {
namespace {

// The required fields of all commands as one table; each command takes a
// slice of it (see kCommands).
constexpr std::string_view kRequired[] = {"job", "path", "path", "path", "sha256",
                                          "size", "max_bytes", "path", "depth", "dir"};

struct Command {
  std::string_view name;
  std::size_t first, count;    // its slice of kRequired
  std::string_view optional;   // "" when none
};

// The numbers are start and length in kRequired: file.receive with 3, 3 takes path, sha256 and
// size, and file.send with 6, 2 takes max_bytes and path. Inserting a name into kRequired shifts
// every later slice, so both tables must change together.
constexpr Command kCommands[] = {
    {"file.upload", 0, 2, ""},  {"file.backup", 2, 1, ""},           {"file.hash", 2, 1, ""},
    {"file.receive", 3, 3, "replaces"}, {"file.send", 6, 2, "head"}, {"file.list", 8, 2, ""},
};

const Command* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Without a slash, find gives npos and the whole path is the first component.
std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

const core::Json* member(const core::Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// The string test must come before get_ref, which demands that type.
bool is_place_string(const core::Json* v) {
  return v && v->is_string() && jobrules::is_allowed_place_text(v->get_ref<const std::string&>());
}

}  // namespace

bool is_file_command(std::string_view command) { return find(command) != nullptr; }

// The limit counts code points, not bytes: 200 two-byte letters take 400 bytes and still pass.
// Empty text fails through the final count.
bool check_job_text(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0, count = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + at, utf8proc_ssize_t(text.size() - at), &cp);
    if (n <= 0) return false;  // not UTF-8
    if (cp < 0x20 || cp == 0x7f) return false;
    at += std::size_t(n);
    if (++count > 200) return false;
  }
  return count > 0;
}

// The suffix is compared without regard to ASCII case, so "Cut.PRPROJ" counts as a project.
bool lacks_prproj_suffix(std::string_view path) {
  return path.size() < 7 || !textfmt::ascii_lower(path).ends_with(".prproj");
}

bool is_unknown_field(std::string_view command, std::string_view key) {
  const Command* c = find(command);
  if (!c) return true;
  for (std::size_t i = c->first; i < c->first + c->count; ++i)
    if (kRequired[i] == key) return false;
  // The emptiness test matters for the key "": without it, that key would equal the "" that means
  // no optional field and pass as known.
  return c->optional.empty() || c->optional != key;
}

// Accepts JSON integers only, so 5.0 is refused, and a negative value fails even when min is below
// zero. The caller must pass a max of zero or more, because it is cast to unsigned below.
bool is_whole_number(const core::Json& v, std::int64_t min, std::int64_t max) {
  if (!v.is_number_integer()) return false;
  // Unsigned values are compared as such, since one above the signed 64-bit maximum would turn
  // negative if read as int64. min is raised to 0 first, as a negative min would become a huge
  // unsigned bound.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u >= std::uint64_t(std::max<std::int64_t>(min, 0)) && u <= std::uint64_t(max);
  }
  auto i = v.get<std::int64_t>();
  return i >= 0 && i >= min && i <= max;
}

bool is_lower_hex64(const core::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The trailing slash is part of the match, so the bare folder "_previews" is not a preview path,
// while "_Previews/a.mp4" is.
bool is_preview_path(std::string_view path) {
  std::string l = textfmt::ascii_lower(path);
  return l.starts_with("01_raw_video/_previews/") || l.starts_with("_previews/");
}

// Collects problems instead of stopping at the first, except that an unknown command or a
// non-object ends the check at once. At most one unknown and one missing field are named, so
// file.receive with {} gives only "missing field path".
std::vector<std::string> argument_problems(std::string_view command, const core::Json& args) {
  const Command* c = find(command);
  if (!c) return {"not a file command"};
  if (!args.is_object()) return {"arguments must be an object"};
  std::vector<std::string> problems;

  // Unknown keys: the first in byte order (the object iterates so).
  for (const auto& [key, value] : args.items()) {
    if (is_unknown_field(command, key)) {
      problems.push_back("no field " + key);
      break;
    }
  }
  for (std::size_t i = c->first; i < c->first + c->count; ++i) {
    if (!member(args, kRequired[i])) {
      problems.push_back("missing field " + std::string(kRequired[i]));
      break;
    }
  }

  const core::Json* path = member(args, "path");
  const core::Json* head = member(args, "head");
  bool path_ok = false;
  std::string p;
  if (command != "file.list" && path) {
    path_ok = is_place_string(path);
    if (!path_ok) problems.push_back("path must be a project path");
    else p = path->get<std::string>();
  }
  // A view into p, so p must stay unchanged from here on; it is empty when the path was absent or
  // refused.
  std::string_view first = first_component(p);

  if (path_ok && (command == "file.send" || command == "file.upload")) {
    // Any top folder starting with "_" counts as footage unless exempted. Preview paths are exempt
    // for both commands, the other exemptions only for file.send: "_client/a.mov" may be sent but
    // not uploaded.
    bool footage = jobrules::is_footage_folder_name(first) || first.starts_with("_");
    bool exempt = is_preview_path(p);
    if (command == "file.send") {
      // A file under 02_photos is exempt only when head is given and lies within 1 to
      // kMaxPhotoHead; without head, this exemption does not apply.
      exempt = exempt || first == "_client" || first == "_library" ||
               (textfmt::ascii_iequals(first, "02_photos") && p.find('/') != std::string::npos && head &&
                is_whole_number(*head, 1, kMaxPhotoHead));
    }
    if (footage && !exempt) problems.push_back("original footage is never sent");
  }

  if (command == "file.upload") {
    const core::Json* job = member(args, "job");
    if (job && !(job->is_string() && check_job_text(job->get_ref<const std::string&>())))
      problems.push_back("job must be 1 to 200 characters with no control characters");
  }
  if (command == "file.backup" && path_ok && lacks_prproj_suffix(p))
    problems.push_back("only a Premiere project is backed up");

  if (command == "file.send") {
    const core::Json* max = member(args, "max_bytes");
    if (max && !is_whole_number(*max, 1, kMaxSendBytes))
      problems.push_back("max_bytes must be a whole number from 1 to " + std::to_string(kMaxSendBytes));
    // This is the general limit for head; the tighter photo limit above only decides the
    // exemption.
    if (head && !is_whole_number(*head, 1, kMaxSendBytes))
      problems.push_back("head must be a whole number from 1 to " + std::to_string(kMaxSendBytes));
  }

  if (command == "file.receive") {
    if (path_ok) {
      bool area = std::find(std::begin(kReceiveAreas), std::end(kReceiveAreas), first) != std::end(kReceiveAreas);
      if (!area) {
        std::string names;
        for (auto a : kReceiveAreas) names += (names.empty() ? "" : ", ") + std::string(a);
        problems.push_back("a received file goes into " + names + " only");
      }
      // Independent of the area test: a path that is just an allowed area name passes that one and
      // is caught here.
      if (p.find('/') == std::string::npos) problems.push_back("a received file needs a file name inside its area");
    }
    const core::Json* sha = member(args, "sha256");
    if (sha && !is_lower_hex64(*sha)) problems.push_back("sha256 must be 64 lowercase hex characters");
    const core::Json* size = member(args, "size");
    if (size && !is_whole_number(*size, 0, kMaxSize))
      problems.push_back("size must be a whole number from 0 to " + std::to_string(kMaxSize));
    const core::Json* replaces = member(args, "replaces");
    if (replaces && !is_lower_hex64(*replaces)) problems.push_back("replaces must be 64 lowercase hex characters");
  }

  if (command == "file.list") {
    const core::Json* dir = member(args, "dir");
    // The empty text is let through before the place test because it stands for the project
    // itself.
    if (dir && !(dir->is_string() && (dir->get_ref<const std::string&>().empty() || is_place_string(dir))))
      problems.push_back("dir must be empty (the project) or a project path");
    const core::Json* depth = member(args, "depth");
    if (depth && !is_whole_number(*depth, 1, kMaxDepth))
      problems.push_back("depth must be a whole number from 1 to " + std::to_string(kMaxDepth));
  }
  return problems;
}

}  // namespace filerules
