/*
 * Installs the pinned outside programs into one folder per tool and reports whether the files on
 * disk still match. An install takes each file from the network or a given folder, checks it
 * against the manifest's digest, fills a staging folder, writes the record there and then swaps
 * the folder in by renames. The digests in that record are what the status report here and the
 * check in links compare with later. Installs use fixed names for the staging, old and downloads
 * folders, so they must run one at a time in a tools folder.
 */
#include "footage/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/pyjson.h"
#include "pipeline/http.h"
#include "core/settings.h"
#include "core/textfmt.h"
#include "footage/links.h"
#include "lifecycle/setup.h"

namespace tools {

// An empty setting counts as unset and leads to the default below the home folder. Without a home
// folder there is no default either, and the caller gets nullopt.
std::optional<std::string> tools_folder(std::string_view tools_root_setting) {
  if (!tools_root_setting.empty()) return std::string(tools_root_setting);
  const std::string home = setup::home_dir();
  if (home.empty()) return std::nullopt;
  return fsutil::join(home, "Library/Application Support/Corvane/tools");
}

// A setting that can't be read becomes "", which tools_folder takes as unset, so the default
// folder applies.
std::optional<std::string> tools_folder_of(const std::string& data_folder) {
  return tools_folder(settings::get_string(data_folder, "tools_root").value_or(""));
}

std::string tool_folder(const std::string& tools_folder, std::string_view tool_id) {
  return fsutil::join(tools_folder, tool_id);
}

// A missing, unreadable or non-JSON record gives nullopt. Valid JSON that is not an object is
// still returned, so callers must test the type before they look inside, as member() does.
std::optional<core::Json> read_version_record(const std::string& tool_folder) {
  auto text = fsutil::read_file(fsutil::join(tool_folder, kVersionFileName));
  if (!text) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  return std::move(*json);
}

// Both failures keep the errno but name the path instead of the low-level step, since the text
// from hash_open_file does not say which file it was.
core::Result<std::string> sha256_file(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::sys_fail(kIoError, path + " could not be read", errno);
  auto digest = links::hash_open_file(fd.get());
  if (!digest) return core::sys_fail(kIoError, path + " could not be read", digest.error().sys_errno);
  return *digest;
}

// Hashes the whole program on each call through checked_tool_program. The reason for a refusal is
// dropped: not installed, unreadable and changed all give nullopt, so a caller that must tell them
// apart has to call the check itself.
std::optional<std::string> ffmpeg_location(const std::string& data_folder) {
  auto folder = tools_folder_of(data_folder);
  if (!folder) return std::nullopt;
  auto program = links::checked_tool_program(*folder, "ffmpeg", "ffmpeg");
  if (!program) return std::nullopt;
  return *program;
}

// --- Manifest --------------------------------------------------------------

namespace {

// The pinned tools. The sha256 values are those of the files at the
// addresses; they are set when a release pins new builds.
constexpr std::string_view kManifest = R"json({
  "ffmpeg": {
    "label": "FFmpeg",
    "version": "9.0.2",
    "licence": "GPL v3 (this build)",
    "maker": "static macOS builds from evermeet.cx; Windows builds from the FFmpeg-Builds releases on github.com",
    "programs": ["ffmpeg", "ffprobe"],
    "files": {
      "windows": [
        {"url": "https://github.com/BtbN/FFmpeg-Builds/releases/download/n9.0.2/ffmpeg-n9.0.2-win64-gpl.zip",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "unzip": ["ffmpeg.exe", "ffprobe.exe"], "licence_file": "LICENSE"}
      ],
      "macos-arm64": [
        {"url": "https://evermeet.cx/ffmpeg/9.0.2/arm64/ffmpeg.zip",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "unzip": ["ffmpeg"]},
        {"url": "https://evermeet.cx/ffmpeg/9.0.2/arm64/ffprobe.zip",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "unzip": ["ffprobe"]}
      ],
      "macos-x86_64": [
        {"url": "https://evermeet.cx/ffmpeg/9.0.2/x86_64/ffmpeg.zip",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "unzip": ["ffmpeg"]},
        {"url": "https://evermeet.cx/ffmpeg/9.0.2/x86_64/ffprobe.zip",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "unzip": ["ffprobe"]}
      ]
    }
  },
  "yt-dlp": {
    "label": "yt-dlp",
    "version": "2026.10.21",
    "licence": "Unlicense",
    "maker": "the yt-dlp project's releases on github.com",
    "programs": ["yt-dlp"],
    "files": {
      "windows": [
        {"url": "https://github.com/yt-dlp/yt-dlp/releases/download/2026.10.21/yt-dlp.exe",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "save_as": "yt-dlp.exe"}
      ],
      "macos-arm64": [
        {"url": "https://github.com/yt-dlp/yt-dlp/releases/download/2026.10.21/yt-dlp_macos",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "save_as": "yt-dlp"}
      ],
      "macos-x86_64": [
        {"url": "https://github.com/yt-dlp/yt-dlp/releases/download/2026.10.21/yt-dlp_macos",
         "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
         "save_as": "yt-dlp"}
      ]
    }
  }
})json";

#if defined(CORVANE_TEST_HOOKS)
// Zero stands for "no override", so max_download() then falls back to kMaxToolDownload. Atomic
// because a test may set it while another thread downloads.
std::atomic<std::uint64_t> g_max_download{0};
std::uint64_t max_download() {
  std::uint64_t v = g_max_download.load();
  return v ? v : kMaxToolDownload;
}
#else
std::uint64_t max_download() { return kMaxToolDownload; }
#endif

// The pointer leads into `obj` and is good only while that object lives unchanged, so never pass a
// temporary and keep the result. A non-object gives null just like a missing key, which spares
// callers a type test at each level of the manifest.
const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// A missing member and one of another type both become "". In download_tools an empty url then
// fails allowed_address, and an empty sha256 can't equal a real digest.
std::string text_of(const core::Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

core::Error fail(std::string text) { return core::fail("tools_download_failed", std::move(text)); }

// The host of an allowed download address, or none.
bool allowed_address(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  std::string_view host = url.substr(8);
  host = host.substr(0, host.find('/'));
  return host == kCodeHost || host == kFfmpegHost;
}

// "ffmpeg.zip" is written as "ffmpeg.part"; "yt-dlp_macos" as "yt-dlp_macos.part".
std::string part_name(const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot is not taken as the start of an extension: ".zip" becomes ".zip.part", where
  // cutting at the dot would leave the bare name ".part".
  if (dot == std::string::npos || dot == 0) return name + ".part";
  return name.substr(0, dot) + ".part";
}

// Errors are dropped on purpose of the signature: a path that does not exist is no failure, and
// callers get no word of a folder that could not be removed. For the ".old" folder such a leftover
// shows up later, when the rename onto it fails.
void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Tests the error code and not the return value, because create_directories returns false when the
// folder already exists, which is a success here.
bool make_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec;
}

// The part file, made or emptied for writing; invalid when it cannot be, or
// when something other than a plain file (a FIFO, a device) has its name:
// opened without waiting, so such a thing cannot block the download.
core::Fd open_part(const std::string& part) {
  // O_TRUNC means a download starts from byte 0 and never continues an earlier part file.
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the target
  // of the link is not emptied.
  core::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  struct stat st;
  // The type is tested on the open descriptor, not on the path, so the answer is about the very
  // file that will be written. Returning an empty Fd lets the local one close.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::Fd();
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Downloads `url` to `path` through its part file.
core::Status fetch(const std::string& url, const std::string& path) {
  // `path` must have both a parent folder and a file name, since the two results are used without
  // a test. The part file sits in the same folder, so the final rename stays within it.
  const std::string part = fsutil::join(*fsutil::parent_path(path), part_name(std::string(*fsutil::file_name(path))));
  http::AgentOptions ao;
  ao.max_redirects = 5;
  ao.max_body_bytes = std::size_t(1) << 20;  // error pages
  http::Agent agent(ao);
  http::Request req;
  req.url = url;
  http::StreamOptions so;
  so.protocols = "https";
  so.redirect_protocols = "https";
  so.overall_limit = std::chrono::milliseconds(0);
  so.connect_limit = std::chrono::seconds(30);
  so.idle_limit = std::chrono::seconds(120);  // each read may wait 120 s; the whole has no limit
  core::Fd fd;
  // The callback can only say "stop", so these flags carry the reason past agent.fetch: `opened`
  // means a first piece came and the part file was tried, `over` that the size limit was hit,
  // `cut` that a write failed.
  bool opened = false, over = false, cut = false;
  std::uint64_t count = 0;
  so.on_body = [&](std::string_view piece) -> core::Status {
    // The part file is opened with the first piece and not before the request, so a connection
    // that fails early neither makes a part file nor empties one.
    if (!opened) {
      opened = true;
      fd = open_part(part);
      if (!fd.valid()) return fail("the download could not be saved");
    }
    std::size_t keep = piece.size();
    // Tested before the write, so the part file never grows past the limit. With a limit of 100
    // and 90 bytes held, a piece of 10 is written (100 is not over), while a piece of 20 is
    // refused whole.
    if (count + keep > max_download()) {
      over = true;
      return fail("the download is far bigger than the official file: it was not used");
    }
    if (fsutil::write_all(fd.get(), piece) != 0) {
      cut = true;
      return fail("the download was cut off: try again");
    }
    count += keep;
    return core::Done{};
  };
  auto answer = agent.fetch(req, so);
  // Must come before the answer is looked at: stopping from the callback would otherwise be
  // reported as a cut-off download, with the oversized part file left behind.
  if (over) {
    fd.reset();
    (void)::unlink(part.c_str());
    return fail("the download is far bigger than the official file: it was not used");
  }
  if (!answer.ok()) {
    const auto& f = answer.failure();
    // A valid descriptor means the body had begun, so the transfer broke midway. `opened` with an
    // invalid one means open_part failed. With neither, no body piece arrived, and the HTTP
    // failure's own text is the useful one.
    if (cut || (opened && fd.valid())) return fail("the download was cut off: try again");
    if (opened) return fail("the download could not be saved");
    // 200 characters, not bytes, so the cut never leaves half a character.
    return fail("the download failed: " + textfmt::first_chars(textfmt::lossy_utf8(f.text), 200));
  }
  if (!opened) {
    // An empty body: the part file is still made.
    fd = open_part(part);
    if (!fd.valid()) return fail("the download could not be saved");
  }
  // Closed first, then renamed: the final name appears only after the whole answer was received,
  // and it replaces an older file of that name. The content is not judged here; download_tools
  // hashes the file afterwards.
  fd.reset();
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) return fail("the download could not be saved");
  return core::Done{};
}

// Unpacks the wanted names (and the licence) of one zip archive into `staging`.
core::Status unpack(const std::string& archive, const std::string& staging, std::vector<std::string> wanted,
                    const std::optional<std::string>& licence) {
  // Opened once just to tell an unreadable file from one that is no zip archive, as the two have
  // different user texts.
  core::Fd probe(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) return fail("the download could not be read");
  probe.reset();
  int err = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks on opening. An archive that fails them
  // ends in the "not a zip file" text below, since only open, read and memory errors are split
  // off.
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!zip) {
    if (err == ZIP_ER_OPEN || err == ZIP_ER_READ || err == ZIP_ER_MEMORY) return fail("the download could not be read");
    return fail("the download is not a zip file");
  }
  // zip_discard closes the archive without writing anything back. The entry guard in the loop is
  // destroyed at the end of each pass, so no entry is still open when the archive goes.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(zip, [](zip_t* z) { zip_discard(z); });
  zip_int64_t n = zip_get_num_entries(zip, 0);
  std::vector<char> buf(1u << 16);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(zip, zip_uint64_t(i), 0);
    if (!raw) return fail("the zip file is damaged");
    std::string name = raw;
    zip_file_t* entry = zip_fopen_index(zip, zip_uint64_t(i), 0);
    if (!entry) return fail("the zip file is damaged");
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry_guard(entry, zip_fclose);
    if (name.ends_with("/") || name.ends_with("\\")) continue;
    // Only the last path segment counts, so an entry's folders can't steer where it is written:
    // "build/bin/ffmpeg" and "../ffmpeg" both give "ffmpeg". What is left must still equal a
    // wanted name or the licence name, or the entry is skipped.
    std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::string dest;
    auto w = std::find(wanted.begin(), wanted.end(), base);
    if (licence && base == *licence) {
      dest = fsutil::join(staging, "LICENSE.txt");
    } else if (w != wanted.end()) {
      dest = fsutil::join(staging, base);
      // Erasing the name has two effects: a second entry with the same base name is skipped, so
      // the first one wins, and whatever remains in `wanted` after the loop is what the archive
      // lacked. The list is a by-value copy, so the caller's stays whole.
      wanted.erase(w);
    } else {
      continue;
    }
    core::Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out.valid()) return fail("a program could not be unpacked");
    for (;;) {
      zip_int64_t got = zip_fread(entry, buf.data(), buf.size());  // checks the CRC at the end
      if (got < 0) return fail("a program could not be unpacked");
      if (got == 0) break;
      if (fsutil::write_all(out.get(), std::string_view(buf.data(), std::size_t(got))) != 0)
        return fail("a program could not be unpacked");
    }
  }
  if (!wanted.empty()) {
    std::string missing;
    for (std::size_t i = 0; i < wanted.size(); ++i) missing += (i ? ", " : "") + wanted[i];
    return fail(archive + " does not contain " + missing);
  }
  return core::Done{};
}

}  // namespace

// A manifest that can't be read or parsed becomes an empty object: the status list is then empty
// and download_tools answers "unknown tool".
core::Json builtin_manifest() {
#if defined(CORVANE_TEST_HOOKS)
  if (const char* file = std::getenv("CORVANE_TEST_TOOLS_MANIFEST"); file && *file) {
    auto text = fsutil::read_file(file);
    auto json = text ? core::parse_json(*text) : core::Result<core::Json>(core::fail("", ""));
    return json ? std::move(*json) : core::Json::object();
  }
#endif
  auto json = core::parse_json(kManifest);
  return json ? std::move(*json) : core::Json::object();
}

core::Json tools_status(const std::string& tools_folder, const core::Json& manifest) {
  core::Json out = core::Json::array();
  if (!manifest.is_object()) return out;
  for (const auto& [id, tool] : manifest.items()) {  // keys in byte order
    const std::string dir = tool_folder(tools_folder, id);
    auto record = read_version_record(dir);
    const core::Json* programs = record ? member(*record, "programs") : nullptr;
    bool ok = true;
    const core::Json* wanted = member(tool, "programs");
    if (wanted && wanted->is_array()) {
      for (const auto& name : *wanted) {
        // A name that is not a string yields null here and leaves the loop below, which is why the
        // later get<std::string>() can't meet another type.
        const core::Json* recorded = programs && name.is_string() ? member(*programs, name.get<std::string>()) : nullptr;
        if (!recorded || !recorded->is_string()) {
          ok = false;
          break;
        }
        auto digest = sha256_file(fsutil::join(dir, name.get<std::string>()));
        if (!digest || *digest != recorded->get<std::string>()) {
          ok = false;
          break;
        }
      }
    }
    const core::Json* installed = record ? member(*record, "version") : nullptr;
    const core::Json* pinned = member(tool, "version");
    if (!installed || !pinned || *installed != *pinned) ok = false;
    core::Json s = core::Json::object();
    s["tool"] = id;
    s["label"] = member(tool, "label") ? *member(tool, "label") : core::Json(nullptr);
    s["version"] = installed ? *installed : core::Json(nullptr);
    s["pinned"] = pinned ? *pinned : core::Json(nullptr);
    s["ok"] = ok;
    s["dir"] = dir;
    out.push_back(std::move(s));
  }
  return out;
}

core::Json tools_status(const std::string& tools_folder) { return tools_status(tools_folder, builtin_manifest()); }

// The installed folder is left alone until the staging folder is complete, so a failed download,
// digest or unpacking keeps the earlier version in use. Calls without `force` first hash the
// installed programs and return early when they match.
core::Result<core::Json> download_tools(const std::string& tools_folder, std::string_view tool_id,
                                        const std::optional<std::string>& source_folder, bool force,
                                        const core::Json& manifest) {
  const core::Json* tool = member(manifest, tool_id);
  if (!tool) return fail("unknown tool " + std::string(tool_id));
  const core::Json* files = member(*tool, "files");
  const core::Json* list = files ? member(*files, "macos-arm64") : nullptr;
  if (!list || !list->is_array() || list->empty()) return fail("no official download is pinned for this system");
  const core::Json version = member(*tool, "version") ? *member(*tool, "version") : core::Json(nullptr);
  const std::string id(tool_id);
  if (!force) {
    for (const auto& s : tools_status(tools_folder, manifest)) {
      if (s["tool"] == id && s["ok"] == true)
        return core::Json{{"tool", id}, {"version", version}, {"action", "already installed"}};
    }
  }
  const std::string staging = fsutil::join(tools_folder, id + ".new");
  const std::string old = fsutil::join(tools_folder, id + ".old");
  const std::string dir = tool_folder(tools_folder, id);
  const std::string downloads = fsutil::join(tools_folder, "downloads");
  // A run that was cut off may have left files in staging; without this they would be swapped in
  // together with the new ones.
  remove_tree(staging);
  if (!make_folders(downloads)) return fail("the tools folder could not be made");

  core::Json installed_files = core::Json::array();
  for (const auto& entry : *list) {
    const std::string url = text_of(member(entry, "url"));
    const std::string expected = text_of(member(entry, "sha256"));
    const std::string name = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    // With a source folder the files are looked up there under the last segment of their address.
    // Nothing is fetched then, and the caller's files are never deleted.
    const std::string path = fsutil::join(source_folder ? *source_folder : downloads, name);
    if (!source_folder) {
      // A file from an earlier failed run is used again when its digest fits. If the second of two
      // archives failed, a retry fetches only that one, because the downloads folder is removed
      // only after a successful install.
      auto have = sha256_file(path);
      if (!have || *have != expected) {
        if (!allowed_address(url)) return fail(url + ": not a maker's download address");
        if (auto st = fetch(url, path); !st) return std::move(st).error();
      }
    }
    // Hashed in both cases, since this is the one check that a fetched file and a source folder's
    // file both pass through before being unpacked or copied.
    auto digest = sha256_file(path);
    if (!digest) return fail(path + " could not be read");
    if (*digest != expected) {
      if (!source_folder) (void)::unlink(path.c_str());
      return fail(name + ": checksum does not match the official file; it was not used");
    }
    if (!make_folders(staging)) return fail("the tools folder could not be made");
    if (const core::Json* save_as = member(entry, "save_as"); save_as && save_as->is_string()) {
      std::error_code ec;
      std::filesystem::copy_file(path, fsutil::join(staging, save_as->get<std::string>()),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return fail("the program could not be saved");
    } else {
      std::vector<std::string> wanted;
      if (const core::Json* u = member(entry, "unzip"); u && u->is_array())
        for (const auto& w : *u)
          if (w.is_string()) wanted.push_back(w.get<std::string>());
      std::optional<std::string> licence;
      if (const core::Json* l = member(entry, "licence_file"); l && l->is_string()) licence = l->get<std::string>();
      if (auto st = unpack(path, staging, wanted, licence); !st) return std::move(st).error();
    }
    installed_files.push_back(core::Json{{"sha256", expected}, {"url", url}});
  }

  // These digests are taken from the unpacked files, not from the manifest, whose sha256 belongs
  // to the download and so to a whole archive for a zip. checked_tool_program compares against
  // them before a program is run.
  core::Json programs = core::Json::object();
  if (const core::Json* names = member(*tool, "programs"); names && names->is_array()) {
    for (const auto& n : *names) {
      if (!n.is_string()) continue;
      if (auto d = sha256_file(fsutil::join(staging, n.get<std::string>()))) programs[n.get<std::string>()] = *d;
    }
  }
  core::Json record = {{"files", installed_files}, {"programs", programs}, {"version", version}};
  pyjson::Options style;
  style.indent = 2;
  // Written into staging before the swap, so the new programs and their record take their place in
  // one rename and a new program is never seen beside an old record.
  if (!fsutil::write_atomic(fsutil::join(staging, kVersionFileName), pyjson::to_string(record, style)))
    return fail("the tools record could not be written");
  // Unpacked files were created with mode 0666, which has no execute bit. Changing the mode leaves
  // the content alone, so the digests just recorded still hold.
  for (const auto& [name, _] : programs.items()) (void)::chmod(fsutil::join(staging, name).c_str(), 0755);
  // An old folder left from before has to go first, as a folder can't be renamed onto one that
  // isn't empty.
  remove_tree(old);
  struct stat st;
  // On a first install there is no folder to move aside, so the failed lstat skips the rename
  // instead of reporting the tool as in use.
  if (::lstat(dir.c_str(), &st) == 0 && ::rename(dir.c_str(), old.c_str()) != 0) {
    const core::Json* label = member(*tool, "label");
    return fail((label && label->is_string() ? label->get<std::string>() : id) +
                " is in use: close Premiere's renders and try again");
  }
  // Both names lie directly in the tools folder, so this moves a name and copies no data. The
  // earlier version is deleted only after it succeeds.
  if (::rename(staging.c_str(), dir.c_str()) != 0) return fail("the new tools could not be put in place");
  remove_tree(old);
  if (!source_folder) remove_tree(downloads);
  return core::Json{{"tool", id}, {"version", version}, {"action", "installed"}, {"dir", dir}};
}

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Passing 0 brings back the built-in limit.
void set_max_download(std::uint64_t bytes) { g_max_download.store(bytes); }
}  // namespace testing
#endif

core::Result<core::Json> download_tools(const std::string& tools_folder, std::string_view tool_id,
                                        const std::optional<std::string>& source_folder, bool force) {
  return download_tools(tools_folder, tool_id, source_folder, force, builtin_manifest());
}

}  // namespace tools
