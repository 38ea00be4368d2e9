#include "jobs/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/fsutil.h"
#include "core/privtemp.h"
#include "core/textfmt.h"
#include "footage/links.h"
#include "footage/tools.h"
#include "jobs/jobrules.h"
#include "jobs/quiet.h"
#include "jobs/safety.h"
#include "pipeline/quiet.h"

namespace jobs {
namespace {

using textfmt::ascii_iequals;

core::Error deny(std::string_view text) { return core::fail(kPathDenied, std::string(text)); }

std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::string last_name(std::string_view path) {
  auto n = fsutil::file_name(path);
  return n ? std::string(*n) : std::string();
}

// A folder's text with "\" turned into "/" and trailing slashes removed.
std::string normal_folder_text(std::string_view folder) {
  std::string s(folder);
  for (char& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ^(?:[A-Za-z]:[\\/]|[\\/])
bool looks_absolute(std::string_view s) {
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) return true;
  return s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) &&
         s[1] == ':' && (s[2] == '/' || s[2] == '\\');
}

std::optional<double> finite_decimal(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

}  // namespace

std::string join_place_text(const std::string& base, std::string_view place) {
  std::string out = base;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = place.find('/', start);
    std::string_view seg = place.substr(start, slash == std::string_view::npos ? place.npos : slash - start);
    out = fsutil::join(out, seg);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

core::Result<std::string> check_place(const std::string& path) {
  std::vector<std::string> missing;  // last names first
  std::string current = path;
  for (;;) {
    if (auto r = real_path(current)) {
      std::string out = *r;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        out = (out == "/" ? std::string() : out) + "/" + *it;
      return out;
    }
    auto name = fsutil::file_name(current);
    auto parent = fsutil::parent_path(current);
    // Only a plain last name may be missing: "." or ".." would change what
    // the remembered names mean.
    if (!name || !parent || parent->empty() || *name == "." || *name == "..") return deny(kNotChecked);
    std::string_view tail = current;
    while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
    if (tail.size() < name->size() || tail.substr(tail.size() - name->size()) != *name)
      return deny(kNotChecked);
    missing.emplace_back(*name);
    current = *parent;
  }
}

std::optional<std::string> checked_footage_folder(const RegisteredProject& project,
                                                  std::string_view name) {
  auto r = check_place(fsutil::join(project.root, name));
  if (!r) return std::nullopt;
  return *r;
}

std::vector<std::string> checked_read_folders(const RegisteredProject& project) {
  std::vector<std::string> folders;
  if (auto root = check_place(project.root)) folders.push_back(std::move(*root));
  for (const auto& [name, folder] : project.read_roots)
    if (auto c = check_place(folder)) folders.push_back(std::move(*c));
  return folders;
}

std::vector<std::string> checked_footage_folders(const RegisteredProject& project, std::string_view name) {
  std::vector<std::string> out;
  if (auto c = checked_footage_folder(project, name)) out.push_back(*c);
  auto listing = FolderListing::open(project.root);
  if (!listing) return out;
  while (auto entry = next_folder_entry(*listing)) {
    if (*entry == name || !ascii_iequals(*entry, name)) continue;
    auto c = check_place(fsutil::join(project.root, *entry));
    if (c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

bool is_in_original_folder(const RegisteredProject& project, const std::string& canonical) {
  for (std::string_view name : {"01_raw_video", "02_photos"})
    for (const auto& folder : checked_footage_folders(project, name))
      if (fsutil::is_within(canonical, folder)) return true;
  return false;
}

bool is_inside_previews(const std::string& project_folder, const std::string& canonical) {
  std::vector<std::string> candidates{fsutil::join(project_folder, "01_raw_video"), project_folder};
  // 01_raw_video in another case is another folder on a case-sensitive volume.
  if (auto listing = FolderListing::open(project_folder)) {
    while (auto entry = next_folder_entry(*listing))
      if (*entry != "01_raw_video" && ascii_iequals(*entry, "01_raw_video")) candidates.push_back(fsutil::join(project_folder, *entry));
  }
  for (const std::string& candidate : candidates) {
    const std::string previews = fsutil::join(candidate, "_previews");
    std::optional<std::string> acceptable;
    struct stat st{};
    if (::lstat(previews.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        auto checked = check_place(previews);
        auto base = check_place(candidate);
        if (checked && base && ascii_iequals(last_name(*checked), "_previews") &&
            fsutil::parent_path(*checked).value_or("") == *base)
          acceptable = *checked;
      }
    } else if (errno == ENOENT) {
      if (auto base = check_place(candidate)) acceptable = fsutil::join(*base, "_previews");
    }
    if (acceptable && fsutil::is_within(canonical, *acceptable) && canonical.size() > acceptable->size())
      return true;
  }
  return false;
}

bool is_project_file_path(const std::string& path) {
  auto ends_prproj = [](std::optional<std::string_view> name) {
    constexpr std::string_view kExt = ".prproj";
    return name && name->size() >= kExt.size() && ascii_iequals(name->substr(name->size() - kExt.size()), kExt);
  };
  if (ends_prproj(fsutil::file_name(path))) return true;
  auto checked = check_place(path);
  return checked && ends_prproj(fsutil::file_name(*checked));
}

bool names_dangling_link(const std::string& path) {
  std::string current = path;
  while (!real_path(current)) {
    struct stat st{};
    if (::lstat(current.c_str(), &st) == 0) return true;  // there, yet it does not resolve
    auto parent = fsutil::parent_path(current);
    if (!parent || parent->empty() || *parent == current) return false;
    current = *parent;
  }
  return false;
}

core::Result<FilePlace> resolve_file_place(std::string_view kind, std::string_view place,
                                           const RegisteredProject* project,
                                           const std::string& scratch, bool output) {
  if (!jobrules::is_allowed_place_text(place)) return deny(kPlaceNotAllowed);
  if (kind == "scratch") {
    if (place.find('/') != std::string_view::npos) return deny(kScratchOneName);
    return FilePlace{fsutil::join(scratch, place)};
  }
  if (!project) return deny(kNotRegistered);
  if (output && place.find('~') != std::string_view::npos) return deny(kShortName);
  const std::size_t slash = place.find('/');
  const std::string first(place.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : place.substr(slash + 1);
  const bool original = jobrules::is_original_footage(place);
  const bool previews_case = ascii_iequals(first, "01_raw_video") && !original;
  auto linked = project->read_roots.find(first);
  const bool is_linked = linked != project->read_roots.end();
  if (output && (original || is_linked)) return deny(kFootageReadOnly);
  std::string joined;
  if (is_linked) {
    if (rest.empty()) return deny(kPlaceNotAllowed);
    joined = join_place_text(linked->second, rest);
  } else {
    joined = join_place_text(project->root, place);
  }
  auto canonical = check_place(joined);
  if (!canonical) return std::move(canonical).error();
  std::vector<std::string> bases;
  auto root = check_place(project->root);
  if (!root) return std::move(root).error();
  bases.push_back(*root);
  if (!output) {
    for (const auto& [name, folder] : project->read_roots) {
      auto b = check_place(folder);
      if (!b) return std::move(b).error();
      bases.push_back(*b);
    }
  }
  for (const auto& base : bases) {
    if (!fsutil::is_within(*canonical, base)) continue;
    if (output && is_in_original_folder(*project, *canonical) &&
        !(previews_case && is_inside_previews(project->root, *canonical)))
      return deny(kFootageReadOnly);
    return FilePlace{joined};
  }
  return deny(kOutsideProject);
}

// --- Walkers ----------------------------------------------------------------

core::Result<core::Json> resolve_premiere_placeholders(const core::Json& value,
                                                       const RegisteredProject* project,
                                                       const std::string& scratch, bool output) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto p = jobrules::whole_placeholder(s)) {
      auto place = resolve_file_place(p->kind, p->place, project, scratch, output);
      if (!place) return std::move(place).error();
      return core::Json(textfmt::lossy_utf8(place->path));
    }
    if (s.find("{project:") != std::string::npos || s.find("{scratch:") != std::string::npos ||
        looks_absolute(s))
      return deny(kPremiereByPlaceholder);
    return value;
  }
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& item : value) {
      auto r = resolve_premiere_placeholders(item, project, scratch, output);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return out;
  }
  if (value.is_object()) {
    if (value.size() == 1 && value.contains("decimal")) {
      const auto& d = value["decimal"];
      std::optional<double> v;
      if (d.is_string()) v = finite_decimal(d.get_ref<const std::string&>());
      if (!v) return core::fail(kInvalidArguments, std::string(kBadDecimal));
      return core::Json(*v);
    }
    core::Json out = core::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto r = resolve_premiere_placeholders(it.value(), project, scratch, output);
      if (!r) return r;
      out[it.key()] = std::move(*r);
    }
    return out;
  }
  return value;
}

core::Json placeholders_from_paths(const core::Json& value, const RegisteredProject* project) {
  if (!project) return value;
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    for (char& c : s)
      if (c == '\\') c = '/';
    auto under = [&](const std::string& folder) -> std::optional<std::string> {
      std::string f = normal_folder_text(folder);
      if (s.size() > f.size() + 1 && s.compare(0, f.size(), f) == 0 && s[f.size()] == '/')
        return s.substr(f.size() + 1);
      return std::nullopt;
    };
    if (auto rest = under(project->root)) return core::Json("{project:" + *rest + "}");
    for (const auto& [name, folder] : project->read_roots)
      if (auto rest = under(folder)) return core::Json("{project:" + name + "/" + *rest + "}");
    return value;
  }
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& item : value) out.push_back(placeholders_from_paths(item, project));
    return out;
  }
  if (value.is_object()) {
    core::Json out = core::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = placeholders_from_paths(it.value(), project);
    return out;
  }
  return value;
}

bool all_strings_placeholders(const core::Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return jobrules::whole_placeholder(value.get_ref<const std::string&>()).has_value();
  if (value.is_array()) {
    for (const auto& item : value)
      if (!all_strings_placeholders(item)) return false;
    return true;
  }
  return false;
}

bool any_names_project_file(const core::Json& value) {
  if (value.is_string()) return jobrules::looks_like_project_file(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value)
      if (any_names_project_file(item)) return true;
  }
  return false;
}

bool any_project_file_path(const core::Json& value) {
  if (value.is_string()) return is_project_file_path(value.get<std::string>());
  if (value.is_array()) {
    for (const auto& item : value)
      if (any_project_file_path(item)) return true;
  }
  return false;
}

bool any_placeholder_through_dangling_link(const core::Json& given, const core::Json& resolved) {
  if (given.is_string()) {
    // Only a whole placeholder became a path; any other text is no file.
    return resolved.is_string() && jobrules::whole_placeholder(given.get_ref<const std::string&>()) &&
           names_dangling_link(resolved.get_ref<const std::string&>());
  }
  if (given.is_array() && resolved.is_array() && given.size() == resolved.size()) {
    for (std::size_t i = 0; i < given.size(); ++i)
      if (any_placeholder_through_dangling_link(given[i], resolved[i])) return true;
  }
  if (given.is_object() && resolved.is_object()) {
    for (auto it = given.begin(); it != given.end(); ++it) {
      auto r = resolved.find(it.key());
      if (r != resolved.end() && any_placeholder_through_dangling_link(it.value(), *r)) return true;
    }
  }
  return false;
}

}  // namespace jobs

// --- Child runs and job results ---------------------------------------------

namespace jobs {

std::string pipe_tail_thread(core::Fd pipe) {
  std::string held;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held.append(buf.data(), static_cast<std::size_t>(n));
    if (held.size() > kHeldBytes) held.erase(0, held.size() - kTailBytes);
  }
  if (held.size() > kTailBytes) held.erase(0, held.size() - kTailBytes);
  return held;
}

core::Result<ChildRun> run_child(platform::Spawner& spawner, platform::Clock& clock,
                                 const ChildSpec& spec) {
  quiet::QuietRun q = quiet::quiet_ffmpeg_args(quiet::program_stem(spec.program), spec.args);
  platform::ChildPlan plan;
  plan.program = spec.program;
  plan.args = std::move(q.args);
  plan.env = childio::env_texts(spec.env);
  plan.stdin_mode = q.input ? platform::Stream::kPipe : platform::Stream::kNull;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kPipe;
  plan.new_process_group = true;  // a kill reaches whatever the tool started
  plan.cwd = spec.cwd;
  auto started = spawner.start(plan);
  if (!started) return std::move(started).error();
  platform::Child child = std::move(*started);
  childio::spawn_stdin_feeder(child, std::move(q.input));

  // The readers own their results, so a reader left running after a failed
  // wait can be detached safely.
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  std::thread out_reader([out, fd = std::move(child.stdout_pipe())]() mutable {
    *out = pipe_tail_thread(std::move(fd));
  });
  std::thread err_reader([err, fd = std::move(child.stderr_pipe())]() mutable {
    *err = pipe_tail_thread(std::move(fd));
  });

  ChildRun run;
  const auto start = clock.monotonic();
  platform::ExitStatus status;
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) {
      // The child cannot be watched: its end would never be seen, and the
      // job would wait out its whole time limit. The readers end with the
      // pipes' writers; they own what they read.
      out_reader.detach();
      err_reader.detach();
      return std::move(ended).error();
    }
    if (*ended) {
      status = **ended;
      break;
    }
    const bool gated = ::quiet::paused() || ::quiet::stopped();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - start);
    if (gated || elapsed.count() >= static_cast<std::int64_t>(spec.limit_s)) {
      child.signal(SIGKILL);
      auto waited = child.wait();
      if (!waited) {
        out_reader.detach();
        err_reader.detach();
        return std::move(waited).error();
      }
      status = *waited;
      (gated ? run.interrupted : run.timed_out) = true;
      break;
    }
    clock.sleep_for(std::chrono::milliseconds(10), {});
  }
  out_reader.join();
  err_reader.join();
  run.out = std::move(*out);
  run.err = std::move(*err);
  run.exited_normally = status.exited();
  run.exit_code = status.exited() ? status.code : 0;
  return run;
}

core::Result<FolderListing> FolderListing::open(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return core::sys_fail("io_error", folder + " could not be listed", errno);
  return FolderListing(d);
}

core::Result<FolderListing> FolderListing::open_fd(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own >= 0 ? ::fdopendir(own) : nullptr;
  if (!d) {
    const int e = errno;
    if (own >= 0) ::close(own);
    return core::sys_fail("io_error", "an open folder could not be listed", e);
  }
  return FolderListing(d);
}

FolderListing::FolderListing(FolderListing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

FolderListing::~FolderListing() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

std::optional<std::string> next_folder_entry(FolderListing& listing) {
  DIR* d = static_cast<DIR*>(listing.handle());
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    return name;
  }
}

core::Json scratch_texts(const std::string& scratch) {
  core::Json texts = core::Json::object();
  auto listing = FolderListing::open(scratch);
  if (!listing) return texts;
  std::vector<std::string> names;
  while (auto name = next_folder_entry(*listing)) {
    const std::size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0 || name->substr(dot + 1) != "trf") continue;
    names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  std::size_t total = 0;
  for (const auto& name : names) {
    // Links::kRefuse: a link is not a regular file of the scratch folder. The
    // whole job result stays bounded: files past the cap are left out.
    const std::size_t room = std::min(kTailBytes, kScratchTextCap - total);
    auto content = fsutil::read_file(fsutil::join(scratch, name), room, fsutil::Links::kRefuse);
    if (!content || !textfmt::is_utf8(*content) || !textfmt::is_utf8(name)) continue;
    total += content->size();
    texts[name] = std::move(*content);
  }
  return texts;
}

core::Result<std::string> job_result_record(const ChildRun& run, const std::string& scratch) {
  if (!textfmt::is_utf8(run.out)) return core::fail(kBinaryOutput, std::string(kNotText));
  core::Json body = core::Json::object();
  body["exit_code"] = run.exited_normally ? core::Json(run.exit_code) : core::Json(nullptr);
  body["scratch_text"] = scratch_texts(scratch);
  body["stderr"] = textfmt::lossy_utf8(run.err);
  body["stdout"] = run.out;
  body["timed_out"] = run.timed_out;
  return core::compact(body);
}

}  // namespace jobs

// --- The media job executor -------------------------------------------------

namespace jobs {
namespace {

using runner::StepOutcome;

bool is_job_name(std::string_view job) {
  const std::size_t dot = job.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == job.size()) return false;
  for (std::size_t i = 0; i < job.size(); ++i) {
    const char c = job[i];
    if (i == dot) continue;
    const bool letter = (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > dot && digit))) return false;
  }
  return true;
}

std::optional<unsigned> time_limit(const core::Json& v) {
  if (!v.is_number_integer()) return std::nullopt;  // 60.0 and texts are no integers
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n >= 1 && n <= 14400) return static_cast<unsigned>(n);
    return std::nullopt;
  }
  auto n = v.get<std::int64_t>();
  if (n >= 1 && n <= 14400) return static_cast<unsigned>(n);
  return std::nullopt;
}

StepOutcome refused(std::string_view message, std::string_view code) {
  return runner::error_outcome("refused", message, code);
}

StepOutcome failed(std::string_view message, std::string_view code) {
  return runner::error_outcome("failed", message, code);
}

// The first bytes of a file, "" when it cannot be read.
std::string file_head(const std::string& path, std::size_t n) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return "";
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// Why ffmpeg could not open an existing entry for writing without writing
// somewhere else: a link (a hard link too: its other names may lie outside
// the project or in original footage), or a FIFO or device. A folder is
// left to ffmpeg, which fails on it.
std::optional<std::string_view> written_entry_problem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return kOutputIsLink;
  if (S_ISREG(st.st_mode)) return st.st_nlink > 1 ? std::optional(kOutputIsLink) : std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return kOutputNotPlain;
}

bool ascii_affix(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && ascii_iequals(name.substr(0, prefix.size()), prefix) &&
         ascii_iequals(name.substr(name.size() - suffix.size()), suffix);
}

// A frame pattern ("f%03d.png") names every file it expands to. Calls
// `check` with each entry of the path's folder that it could expand to (the
// text before the first "%" and after the last conversion, ignoring ASCII
// case, as a Mac folder usually does) and its lstat, and returns the first
// answer; none at once when the last name holds no "%" or the folder cannot
// be listed (nothing stands there yet).
template <typename Check>
auto first_pattern_problem(const std::string& path, Check check)
    -> decltype(check(std::string(), std::declval<const struct stat&>())) {
  const std::string name = last_name(path);
  const std::size_t first = name.find('%');
  if (first == std::string::npos) return std::nullopt;
  std::size_t end = name.rfind('%') + 1;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  const std::string prefix = name.substr(0, first);
  const std::string suffix = end < name.size() ? name.substr(end + 1) : std::string();
  const std::string folder = fsutil::parent_path(path).value_or("");
  auto listing = FolderListing::open(folder);
  if (!listing) return std::nullopt;
  while (auto entry = next_folder_entry(*listing)) {
    if (!ascii_affix(*entry, prefix, suffix)) continue;
    struct stat es{};
    if (::lstat(fsutil::join(folder, *entry).c_str(), &es) != 0) continue;
    if (auto problem = check(*entry, es)) return problem;
  }
  return std::nullopt;
}

// The problem of one project output, or none. ffmpeg writes more names than
// the one it is given: a frame pattern expands to many, and the playlist
// formats that the extension chooses when no -f names the format (hls,
// dash) write segments and temporary files beside it, each opened through
// whatever stands under its name.
std::optional<std::string_view> output_problem(const std::string& path, bool format_named) {
  const std::string name = last_name(path);
  if (!format_named) {
    const std::size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (ascii_iequals(ext, "m3u8") || ascii_iequals(ext, "mpd")) return kOutputIsPlaylist;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0)
    if (auto problem = written_entry_problem(st)) return problem;
  return first_pattern_problem(
      path, [](const std::string&, const struct stat& es) { return written_entry_problem(es); });
}

// An existing input (links followed) that is a FIFO, socket or device: its
// open would wait for a writer, or read something that is no project file.
// Folders pass (a fonts folder is one).
bool is_special_input(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// ffmpeg's image formats read a whole path as a frame pattern ("%d",
// "%04d", "%%"), folders included. The place text keeps "%" to the last
// name; a project or linked folder whose path holds such a conversion would
// send the file into another folder.
bool folder_holds_pattern(const std::string& path) {
  return jobrules::holds_frame_conversion(fsutil::parent_path(path).value_or(""));
}

// The refusal of an input frame pattern one of whose names is a link to a
// place the job may not read, or a FIFO or device, or none. `link_targets`
// gets what each link among the names leads to.
std::optional<core::Error> input_pattern_problem(const jobrules::Placeholder& input, const RegisteredProject* project,
                                                 const std::string& scratch, const std::string& path,
                                                 std::vector<std::string>& link_targets) {
  const std::string folder_place = input.place.substr(0, input.place.rfind('/') + 1);
  return first_pattern_problem(
      path, [&](const std::string& entry, const struct stat& es) -> std::optional<core::Error> {
        // A name that breaks the place text rule is no name the pattern expands to.
        const std::string place = folder_place + entry;
        if (!jobrules::is_allowed_place_text(place)) return std::nullopt;
        if (S_ISLNK(es.st_mode)) {
          auto r = resolve_file_place(input.kind, place, project, scratch, false);
          if (!r) return std::move(r).error();
          if (auto target = real_path(r->path)) link_targets.push_back(std::move(*target));
        }
        if (is_special_input(fsutil::join(fsutil::parent_path(path).value_or(""), entry)))
          return core::fail(kPathDenied, std::string(kInputNotPlain));
        return std::nullopt;
      });
}

// --- Files that filters read -------------------------------------------------

// The copies of one job's filter files may fill at most this much of the
// data folder's volume.
constexpr std::uint64_t kCopyBytesLimit = std::uint64_t(1) << 30;
constexpr std::size_t kCopyFilesLimit = 1000;

// The extension of a name when it is a short run of letters and digits (the
// filters know a subtitle or table format by it), else none.
std::string plain_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return "";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  return "." + std::string(ext);
}

bool is_font_name(std::string_view name) {
  return fsutil::has_extension(name, {"ttf", "otf", "ttc", "otc", "pfa", "pfb", "woff", "woff2", "dfont"});
}

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// Why the copy step stopped before the run (the reasons of its errors).
constexpr std::string_view kCopyTimedOut = "timed_out";
constexpr std::string_view kCopyInterrupted = "interrupted";

#if defined(CORVANE_TEST_HOOKS)
std::mutex g_open_hook_mu;
std::function<void(const std::string&)> g_open_hook;
#endif

// Test builds: the hook between a filter file's check and its open.
void before_filter_open(const std::string& path) {
#if defined(CORVANE_TEST_HOOKS)
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> l(g_open_hook_mu);
    hook = g_open_hook;
  }
  if (hook) hook(path);
#else
  (void)path;
#endif
}

// Private copies of the files that a job's filters read, made before the
// run in a folder of the job's private folder that no placeholder reaches.
// Nothing the job writes, no link planted in the project and no companion
// file beside the original (a VobSub .sub beside its .idx) can then change
// what a filter reads. Each copy has a fresh name without "%".
//
// A file is opened from the folder it was checked in (the project, a
// linked place or the scratch folder) one name at a time, links refused:
// a sync client or a second program that swaps a name for a link between
// the check and the open gets the job refused, never an outside file
// copied. The step is bounded: at most 1,000 files, folders and folder
// entries read, 1 GiB copied, and it stops at the job's time limit and at a
// pause or stop (errors kCopyTimedOut, kCopyInterrupted).
class FilterCopies {
 public:
  // `bases` are the checked folders that a job's filter files may lie in.
  FilterCopies(std::string folder, std::vector<std::string> bases, platform::Clock& clock,
               std::chrono::nanoseconds deadline)
      : folder_(std::move(folder)), bases_(std::move(bases)), clock_(clock), deadline_(deadline) {}

  // A copy of the regular file at `path` (links inside the bases followed),
  // or, when nothing is there, a fresh name that stays missing so that the
  // filter fails as it would have.
  core::Result<std::string> copy_file(const std::string& path) {
    if (auto go = keep_going(); !go) return std::move(go).error();
    if (auto counted = count(1); !counted) return std::move(counted).error();
    auto in = open_place(path, false);
    if (!in) return std::move(in).error();
    if (auto made = make_folder(); !made) return std::move(made).error();
    const std::string copy = fresh_name(plain_extension(last_name(path)));
    if (!*in) return copy;
    if (auto done = copy_bytes((*in)->get(), copy); !done) return std::move(done).error();
    return copy;
  }

  // A folder holding copies of the regular font files directly inside the
  // folder at `path` (links among them left out, as is everything else the
  // font library would try to load); `sources` gets each copied file's
  // path. Each folder is listed once per job: a second placeholder naming
  // it gets the same copy. A missing folder gives a fresh name that stays
  // missing.
  core::Result<std::string> copy_fonts(const std::string& path, std::vector<std::string>& sources) {
    if (auto go = keep_going(); !go) return std::move(go).error();
    auto canonical = check_place(path);
    if (!canonical) return deny(kFilterFileNotCopied);
    if (auto it = font_copies_.find(*canonical); it != font_copies_.end()) return it->second;
    if (auto counted = count(1); !counted) return std::move(counted).error();
    auto dir = open_place(path, true);
    if (!dir) return std::move(dir).error();
    if (auto made = make_folder(); !made) return std::move(made).error();
    const std::string fonts = fresh_name("");
    font_copies_[*canonical] = fonts;
    if (!*dir) return fonts;
    if (::mkdir(fonts.c_str(), 0700) != 0) return deny(kFilterFileNotCopied);
    const int dir_fd = (*dir)->get();
    auto listing = FolderListing::open_fd(dir_fd);
    if (!listing) return deny(kFilterFileNotCopied);
    unsigned n = 0;
    while (auto next = next_folder_entry(*listing)) {
      const std::string& entry = *next;
      if (auto go = keep_going(); !go) return std::move(go).error();
      if (auto counted = count(1); !counted) return std::move(counted).error();
      if (!is_font_name(entry)) continue;
      core::Fd in(::openat(dir_fd, entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      struct stat fs{};
      if (!in.valid() || ::fstat(in.get(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
      const std::string copy = fsutil::join(fonts, std::to_string(++n) + plain_extension(entry));
      if (auto done = copy_bytes(in.get(), copy); !done) return std::move(done).error();
      sources.push_back(fsutil::join(*canonical, entry));
    }
    return fonts;
  }

 private:
  // The open file (or folder) at `path`, or none when nothing is there.
  // Refuses what is not of the kind asked for, and a place that left the
  // bases or changed since its check.
  core::Result<std::optional<core::Fd>> open_place(const std::string& path, bool folder) {
    auto canonical = check_place(path);
    if (!canonical) return deny(kFilterFileNotCopied);
    const std::string* base = nullptr;
    for (const auto& b : bases_)
      if (fsutil::is_within(*canonical, b)) {
        base = &b;
        break;
      }
    if (!base) return deny(kOutsideProject);
    struct stat st{};
    if (::stat(canonical->c_str(), &st) != 0) {
      if (!is_missing(errno)) return deny(kFilterFileNotCopied);
      return std::optional<core::Fd>();
    }
    if (folder && !S_ISDIR(st.st_mode)) return deny(kFontsNotFolder);
    if (!folder && !S_ISREG(st.st_mode)) return deny(kInputNotPlain);
    before_filter_open(path);
    auto fd = safety::open_beneath(*base, *canonical, folder);
    if (!fd) return deny(kFilterFileNotCopied);
    return std::optional<core::Fd>(std::move(*fd));
  }

  // The job's time limit, a pause and a stop end the copy step.
  core::Status keep_going() {
    if (::quiet::paused() || ::quiet::stopped()) return core::fail(kCopyInterrupted, "switched off while copying");
    if (clock_.monotonic() >= deadline_) return core::fail(kCopyTimedOut, "the time limit came while copying");
    return core::Done{};
  }

  // Counts files, folders and folder entries read against the cap.
  core::Status count(std::size_t n) {
    files_ += n;
    if (files_ > kCopyFilesLimit) return deny(kFilterFilesTooLarge);
    return core::Done{};
  }

  core::Status make_folder() {
    if (made_) return core::Done{};
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return deny(kFilterFileNotCopied);
    made_ = true;
    return core::Done{};
  }

  std::string fresh_name(const std::string& extension) {
    return fsutil::join(folder_, std::to_string(++next_) + extension);
  }

  core::Status copy_bytes(int in, const std::string& to) {
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return deny(kInputNotPlain);
    if (static_cast<std::uint64_t>(st.st_size) > kCopyBytesLimit - bytes_) return deny(kFilterFilesTooLarge);
    core::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return deny(kFilterFileNotCopied);
    std::string buf(std::size_t(1) << 16, '\0');
    for (;;) {
      if (auto go = keep_going(); !go) return go;
      const ssize_t r = ::read(in, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return deny(kFilterFileNotCopied);
      if (r == 0) return core::Done{};
      // A file that grows while it is copied is held to the same limit.
      bytes_ += static_cast<std::uint64_t>(r);
      if (bytes_ > kCopyBytesLimit) return deny(kFilterFilesTooLarge);
      if (fsutil::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(r))) != 0)
        return deny(kFilterFileNotCopied);
    }
  }

  std::string folder_;
  std::vector<std::string> bases_;
  platform::Clock& clock_;
  std::chrono::nanoseconds deadline_;
  std::map<std::string, std::string> font_copies_;  // checked font folder -> its copy
  bool made_ = false;
  unsigned next_ = 0;
  std::size_t files_ = 0;
  std::uint64_t bytes_ = 0;
};

// The checked folders a filter file may lie in: the scratch folder, the
// project folder and its linked places.
std::vector<std::string> filter_bases(const RegisteredProject* project, const std::string& scratch) {
  std::vector<std::string> bases;
  if (auto c = check_place(scratch)) bases.push_back(std::move(*c));
  if (project)
    for (auto& folder : checked_read_folders(*project)) bases.push_back(std::move(folder));
  return bases;
}

// The outcome of a finished run, with the JobResult as its body.
StepOutcome run_outcome(const ChildRun& run, const std::string& program, const std::string& scratch) {
  if (run.interrupted) return runner::switched_off_outcome();
  auto body = job_result_record(run, scratch);
  if (!body) return failed(kNotText, kBinaryOutput);
  if (run.timed_out) return runner::body_outcome("failed", "timed_out", program + " ran past its time limit", std::move(*body));
  if (run.exited_normally && run.exit_code == 0) return runner::body_outcome("succeeded", "ok", "", std::move(*body));
  return runner::body_outcome("failed", "tool_failed", program + " stopped with an error", std::move(*body));
}

// The outcome of a copy step that failed: refused, or ended as a run that
// printed nothing ends at the job's time limit or at a pause or stop.
StepOutcome copy_refusal(const core::Error& e, const std::string& program, const std::string& scratch) {
  ChildRun run;
  run.timed_out = e.reason == kCopyTimedOut;
  run.interrupted = e.reason == kCopyInterrupted;
  if (run.timed_out || run.interrupted) return run_outcome(run, program, scratch);
  return refused(e.text, e.reason);
}

// --- One job's placeholders ------------------------------------------------------

// What a job reads and writes, for the check that no file is both.
struct FileBook {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
};

// A place's checked folder and its last name (links resolved where the
// place exists), for comparing what a job reads with what it writes.
struct PlaceName {
  std::string folder;
  std::string name;
};

std::optional<PlaceName> place_name(const std::string& path) {
  auto canonical = check_place(path);
  if (!canonical) return std::nullopt;
  return PlaceName{fsutil::parent_path(*canonical).value_or(""), last_name(*canonical)};
}

bool same_folder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// What the placeholder steps of one job share.
struct JobPlaces {
  const RegisteredProject* project = nullptr;
  std::string scratch;
  std::string program;
  FilterCopies* copies = nullptr;
  FileBook book;
};

// Makes the folders above an output.
bool make_output_folder(const std::string& path) {
  auto parent = fsutil::parent_path(path);
  if (!parent || parent->empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  return !ec && std::filesystem::is_directory(*parent, ec);
}

// The refusal of a resolved output, or none; its folders are made.
std::optional<StepOutcome> prepare_output(const jobrules::Placeholder& whole, const FilePlace& place,
                                          bool format_named) {
  if (is_project_file_path(place.path)) return refused(kWritesProjectFile, kPathDenied);
  // ffmpeg would write through a link, dangling or not. (A job's own
  // scratch folder is new and holds nothing planted.)
  if (whole.kind == "project")
    if (auto problem = output_problem(place.path, format_named)) return refused(*problem, kPathDenied);
  if (!make_output_folder(place.path)) return refused(kNoOutputFolder, kPathDenied);
  return std::nullopt;
}

// The refusal of a resolved input, or none; what it reads is noted.
std::optional<StepOutcome> check_input(const jobrules::Placeholder& whole, const FilePlace& place, JobPlaces& job) {
  if (is_special_input(place.path)) return refused(kInputNotPlain, kPathDenied);
  job.book.reads.push_back(place.path);
  if (auto problem = input_pattern_problem(whole, job.project, job.scratch, place.path, job.book.reads))
    return refused(problem->text, problem->reason);
  return std::nullopt;
}

// An argument that is one whole placeholder: resolved, checked as the
// output or the input it is, and replaced by its path.
std::optional<StepOutcome> resolve_whole_arg(const jobrules::Placeholder& whole, bool output, bool format_named,
                                             JobPlaces& job, std::string& arg) {
  auto place = resolve_file_place(whole.kind, whole.place, job.project, job.scratch, output);
  if (!place) return refused(place.error().text, place.error().reason);
  if (folder_holds_pattern(place->path)) return refused(kFolderPattern, kPathDenied);
  const std::string resolved = textfmt::lossy_utf8(place->path);
  if (jobrules::widest_frame_name(resolved) > jobrules::kFrameNameMax) return refused(kNameTooLong, kPathDenied);
  if (output) {
    if (auto refusal = prepare_output(whole, *place, format_named)) return refusal;
    job.book.writes.push_back(place->path);
  } else if (auto refusal = check_input(whole, *place, job)) {
    return refusal;
  }
  arg = resolved;
  return std::nullopt;
}

// The refusal of a subtitle file's private copy, or none. The subtitles
// filter opens its file with every demuxer: a playlist would make it open
// whatever it lists. Only a file that is a subtitle source by its content
// is read (a missing or empty one opens nothing).
std::optional<std::string_view> subtitle_copy_problem(const std::string& copy) {
  const std::string head = file_head(copy, jobrules::kPlaylistHeadBytes);
  if (jobrules::starts_like_playlist(head)) return kSubtitlePlaylist;
  if (!head.empty() && !jobrules::is_subtitle_source(head)) return kNotSubtitleFile;
  return std::nullopt;
}

// The path that replaces one placeholder of a filter graph, by what its
// filter does with it: a private copy of what it reads, the place itself
// of what it writes.
std::optional<StepOutcome> filter_file_path(jobrules::FilterFile role, const jobrules::Placeholder& placeholder,
                                            JobPlaces& job, std::string& given) {
  using jobrules::FilterFile;
  const bool reads_file = role == FilterFile::kSubtitle || role == FilterFile::kTable;
  if (reads_file && jobrules::holds_frame_conversion(placeholder.place))
    return refused(kFilterFilePattern, kPathDenied);
  const bool written = role == FilterFile::kWritten;
  auto place = resolve_file_place(placeholder.kind, placeholder.place, job.project, job.scratch, written);
  if (!place) return refused(place.error().text, place.error().reason);
  if (reads_file) {
    auto copy = job.copies->copy_file(place->path);
    if (!copy) return copy_refusal(copy.error(), job.program, job.scratch);
    if (role == FilterFile::kSubtitle)
      if (auto problem = subtitle_copy_problem(*copy)) return refused(*problem, kPathDenied);
    job.book.reads.push_back(place->path);
    given = std::move(*copy);
  } else if (role == FilterFile::kFontFolder) {
    auto fonts = job.copies->copy_fonts(place->path, job.book.reads);
    if (!fonts) return copy_refusal(fonts.error(), job.program, job.scratch);
    given = std::move(*fonts);
  } else if (written) {
    job.book.writes.push_back(place->path);
    given = place->path;
  } else {
    return refused(kPlaceNotAllowed, kPathDenied);
  }
  return std::nullopt;
}

// A filter graph (of a filter option, or a "-f lavfi" input) with each
// placeholder replaced by the escaped path of its file.
std::optional<StepOutcome> resolve_graph_arg(JobPlaces& job, std::string& arg) {
  const std::string original = arg;
  const auto roles = jobrules::filter_files(original);
  std::string rewritten;
  std::size_t from = 0, k = 0;
  for (const auto& span : jobrules::find_placeholders(original, true)) {
    const auto role = k < roles.size() ? roles[k] : jobrules::FilterFile::kNone;
    ++k;
    std::string given;
    if (auto refusal = filter_file_path(role, span.placeholder, job, given)) return refusal;
    rewritten.append(original, from, span.start - from);
    rewritten += escape_graph_path(textfmt::lossy_utf8(given));
    from = span.end;
  }
  rewritten.append(original, from, std::string::npos);
  arg = std::move(rewritten);
  return std::nullopt;
}

// The refusal when a job would write a file that it reads (an output, or a
// name its frame pattern expands to, that is an input or a filter's file):
// the job could change what it reads while it runs.
std::optional<std::string_view> read_write_problem(const FileBook& book) {
  std::vector<PlaceName> read_names;
  for (const auto& r : book.reads)
    if (auto n = place_name(r)) read_names.push_back(std::move(*n));
  for (const auto& w : book.writes) {
    auto wn = place_name(w);
    if (!wn) return kNotChecked;
    for (const auto& rn : read_names)
      if (jobrules::names_can_meet(wn->name, rn.name) && same_folder(wn->folder, rn.folder)) return kReadAndWritten;
  }
  return std::nullopt;
}

// --- The job's steps ---------------------------------------------------------------

// A project's lock, held from its taking until the guard is dropped.
struct ProjectLock {
  std::shared_ptr<std::shared_mutex> mutex;  // kept alive while held
  std::unique_lock<std::shared_mutex> hold;
};

ProjectLock lock_project(runner::ServiceShared& shared, const std::string& project_id) {
  ProjectLock lock;
  {
    std::lock_guard<std::mutex> l(shared.project_locks_mu);
    auto& entry = shared.project_locks[project_id];
    if (!entry) entry = std::make_shared<std::shared_mutex>();
    lock.mutex = entry;
  }
  lock.hold = std::unique_lock<std::shared_mutex>(*lock.mutex);
  return lock;
}

// The job's checked fields: its program, arguments and time limit.
struct JobFields {
  std::string program;
  std::vector<std::string> args;
  unsigned limit_s = 0;
};

// The refusal of the job's `arguments`, checked in their order, or none.
std::optional<StepOutcome> check_job_fields(const core::Json& command, JobFields& fields) {
  auto args_it = command.find("arguments");
  const core::Json arguments = args_it != command.end() && args_it->is_object() ? *args_it : core::Json::object();
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const std::string& key = it.key();
    if (key != "job" && key != "args" && key != "program" && key != "timeout_s" && key != "stdin_sha256")
      return refused(kFieldNotAllowed, kInvalidArguments);
  }
  auto field = [&](const char* name) -> core::Json {
    auto it = arguments.find(name);
    return it != arguments.end() ? *it : core::Json();
  };
  const core::Json job = field("job");
  if (!is_job_name(job.is_string() ? job.get<std::string>() : std::string()))
    return refused(kBadJobName, kInvalidArguments);
  if (arguments.contains("stdin_sha256")) return refused(kNoPipedData, "unsupported_command");
  auto limit = time_limit(field("timeout_s"));
  if (!limit) return refused(kBadTimeLimit, kInvalidArguments);
  const core::Json program_value = field("program");
  auto problems = jobrules::check_ffmpeg_args(program_value, field("args"));
  if (!problems.empty()) return refused(problems.front(), kInvalidArguments);
  fields.program = program_value.get<std::string>();
  for (const auto& a : field("args")) fields.args.push_back(a.get<std::string>());
  fields.limit_s = *limit;
  return std::nullopt;
}

// Every argument's placeholders resolved in order (the first refusal ends
// the job); `guarded` marks each resolved input.
std::optional<StepOutcome> resolve_placeholders(std::vector<std::string>& args, const OutputPositions& at,
                                                JobPlaces& job, std::vector<bool>& guarded) {
  guarded.assign(args.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto whole = jobrules::whole_placeholder(args[i])) {
      if (auto refusal = resolve_whole_arg(*whole, at.output[i], at.format_named[i], job, args[i])) return refusal;
      guarded[i] = !at.output[i];
    } else if (args[i].find('{') != std::string::npos) {
      if (auto refusal = resolve_graph_arg(job, args[i])) return refusal;
    }
  }
  return std::nullopt;
}

// What is left of the job's time limit after the copy step, in whole
// seconds (at least one: the run itself then ends the job in time).
unsigned remaining_limit(platform::Clock& clock, std::chrono::nanoseconds started, unsigned limit_s) {
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - started).count();
  return spent >= static_cast<std::int64_t>(limit_s) ? 1u : limit_s - static_cast<unsigned>(spent);
}

}  // namespace

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
void set_filter_open_hook(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> l(g_open_hook_mu);
  g_open_hook = std::move(hook);
}
}  // namespace testing
#endif

std::optional<std::string> checked_tool_path(runner::ServiceShared& shared, const std::string& tools_folder,
                                           const std::string& program) {
  const std::string path = fsutil::join(fsutil::join(tools_folder, "ffmpeg"), program);
  struct stat st{};
  const bool have_meta = ::stat(path.c_str(), &st) == 0;
  const runner::ToolStamp stamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  if (have_meta) {
    std::lock_guard<std::mutex> l(shared.tool_cache_mu);
    auto it = shared.tool_cache.find(path);
    if (it != shared.tool_cache.end() && it->second.size == stamp.size && it->second.mtime_s == stamp.mtime_s &&
        it->second.mtime_ns == stamp.mtime_ns)
      return path;
  }
  auto checked = links::checked_tool_program(tools_folder, "ffmpeg", program);
  if (!checked) return std::nullopt;
  if (have_meta) {
    std::lock_guard<std::mutex> l(shared.tool_cache_mu);
    shared.tool_cache[*checked] = stamp;
  }
  return *checked;
}

std::string escape_graph_path(std::string_view path) {
  // A backslash is an ordinary character of a Mac file name: it is escaped
  // like the others, never turned into "/" (that would name another file,
  // perhaps outside the project).
  std::string b;
  for (char c : path) {
    if (c == '\\') b += "\\\\";
    else if (c == '\'') b += "\\'";
    else if (c == ':') b += "\\:";
    else b += c;
  }
  std::string out;
  for (char c : b) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

OutputPositions output_positions(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<jobrules::ArgClass>& classes) {
  OutputPositions at{std::vector<bool>(args.size(), false), std::vector<bool>(args.size(), false)};
  if (program != "ffmpeg") return at;
  bool seen_input = false, pending_format = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    at.output[i] = jobrules::is_output_position(classes, args, seen_input, i);
    if (classes[i] != jobrules::ArgClass::kValue) {
      if (at.output[i]) at.format_named[i] = std::exchange(pending_format, false);
      continue;
    }
    if (args[i - 1] == "-f") pending_format = true;
    if (args[i - 1] == "-i") pending_format = false;  // it named the input's format
  }
  return at;
}

std::vector<std::string> with_input_guards(const std::vector<std::string>& args,
                                           const std::vector<jobrules::ArgClass>& classes,
                                           const std::vector<bool>& guarded) {
  std::vector<std::string> out;
  const auto guard = jobrules::input_guard_options();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_i_option = i + 1 < args.size() && guarded[i + 1] && classes[i] == jobrules::ArgClass::kOption &&
                             args[i] == "-i";
    const bool bare_input = guarded[i] && !(i > 0 && classes[i - 1] == jobrules::ArgClass::kOption && args[i - 1] == "-i");
    if (is_i_option || bare_input) out.insert(out.end(), guard.begin(), guard.end());
    out.push_back(args[i]);
  }
  return out;
}

StepOutcome run_media_job(runner::ServiceShared& shared, const runner::HelperSettings& settings,
                          const core::Json& command, platform::Spawner& spawner) {
  // 1-2. The project's lock, held until the outcome is built.
  auto pid_it = command.find("project_id");
  const std::string project_id =
      pid_it != command.end() && pid_it->is_string() ? pid_it->get<std::string>() : std::string();
  const ProjectLock lock = lock_project(shared, project_id);

  // 3. The gate.
  if (::quiet::paused() || ::quiet::stopped()) return runner::switched_off_outcome();

  // 4-8. The job's fields.
  JobFields job;
  if (auto refusal = check_job_fields(command, job)) return *refusal;

  // 9. The private folder; dropping it (on every way out below) wipes it,
  // before the project lock is released.
  auto root = privtemp::check_root(shared.data_folder, fsutil::join(shared.data_folder, privtemp::kRootName));
  if (!root) return failed(kNoTempFolder, "tool_failed");
  auto temp = privtemp::make_folder(*root, shared.random);
  if (!temp) return failed(kNoTempFolder, "tool_failed");
  const std::string scratch = temp->scratch();

  // 10-11. The project and the output positions.
  auto project_it = settings.projects.find(project_id);
  const RegisteredProject* project = project_it != settings.projects.end() ? &project_it->second : nullptr;
  const auto classes = jobrules::classify_ffmpeg_args(job.program, job.args);
  const OutputPositions at = output_positions(job.program, job.args, classes);

  // 12. Placeholders: files that filters read become private copies (the
  // copy step's time counts against the job's limit); no file is both read
  // and written; every resolved input gets the guard options.
  const auto started = shared.clock.monotonic();
  FilterCopies copies(fsutil::join(temp->path(), "filters"), filter_bases(project, scratch), shared.clock,
                      started + std::chrono::seconds(job.limit_s));
  JobPlaces places{project, scratch, job.program, &copies, {}};
  std::vector<bool> guarded;
  if (auto refusal = resolve_placeholders(job.args, at, places, guarded)) return *refusal;
  if (auto problem = read_write_problem(places.book)) return refused(*problem, kPathDenied);
  std::vector<std::string> final_args = with_input_guards(job.args, classes, guarded);

  // 13. The tool check.
  auto tools = tools::tools_folder(settings.tools_root);
  std::optional<std::string> program_path;
  if (tools) program_path = checked_tool_path(shared, *tools, job.program);
  if (!program_path) return failed(job.program + " is not the checked version: download tools again", "tool_failed");

  // 14-15. The run.
  ChildSpec spec;
  spec.program = *program_path;
  spec.args = std::move(final_args);
  spec.limit_s = remaining_limit(shared.clock, started, job.limit_s);
  spec.env = childio::build_tool_environment(temp->path());
  spec.cwd = scratch;
  auto run = run_child(spawner, shared.clock, spec);
  if (!run) return failed(job.program + " could not start: " + run.error().text, "tool_failed");

  // 16-17. The outcome.
  return run_outcome(*run, job.program, scratch);
}

}  // namespace jobs
