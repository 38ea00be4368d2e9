#include "footage/linkget.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/sync.h"
#include "footage/addfootage.h"
#include "footage/import.h"
#include "footage/links.h"
#include "pipeline/brain.h"
#include "pipeline/quiet.h"
#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/pyjson.h"
#include "core/textfmt.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "platform/writeback.h"

namespace linkget {
namespace {

// --- Regular expressions ------------------------------------------------------

// One compiled pattern, matched byte by byte (no UTF mode: the inputs come
// from outside and need not be valid UTF-8; every class below is ASCII).
// Matches run with a match and depth limit, so a hostile page cannot make a
// pattern run for long; a match that hits a limit counts as no match.
class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), 0, &err, &at, nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Match {
    std::size_t begin = 0, end = 0;
    std::vector<std::string> groups;  // group 1, 2, ... ("" when unset)
  };

  // The first match at or after `start`.
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const {
    if (!code_ || start > text.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> ctx(
        pcre2_match_context_create(nullptr), pcre2_match_context_free);
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
    if (!ctx || !md) return std::nullopt;
    pcre2_set_match_limit(ctx.get(), 1'000'000);
    pcre2_set_depth_limit(ctx.get(), 10'000);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md.get(),
                         ctx.get());
    if (rc <= 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    for (int i = 1; i < rc; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) {
        m.groups.emplace_back();
      } else {
        m.groups.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    std::uint32_t count = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    while (m.groups.size() < count) m.groups.emplace_back();
    return m;
  }

  // Group 1 of the first match.
  std::optional<std::string> first(std::string_view text) const {
    auto m = find(text);
    if (!m || m->groups.empty()) return std::nullopt;
    return m->groups[0];
  }

  // Every match in order, each starting after the end of the one before.
  std::vector<Match> all(std::string_view text) const {
    std::vector<Match> out;
    std::size_t at = 0;
    while (at <= text.size()) {
      auto m = find(text, at);
      if (!m) break;
      at = m->end > m->begin ? m->end : m->end + 1;
      out.push_back(std::move(*m));
    }
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// --- Small text helpers -----------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The text after the first "://", or "" when there is none.
std::string_view after_scheme(std::string_view address) {
  auto at = address.find("://");
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 3);
}

// The authority: after "://" up to the first "/", "?" or "#".
std::string_view authority(std::string_view address) {
  std::string_view rest = after_scheme(address);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool ends_with_domain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Decodes UTF-8 into code points; invalid bytes become U+FFFD (the text is
// made valid first, so every sequence here is well formed).
std::u32string to_u32(std::string_view text) {
  std::string valid = textfmt::lossy_utf8(text);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < valid.size(); ++k) cp = (cp << 6) | (valid[i + k] & 0x3F);
    out.push_back(cp);
    i += std::size_t(len);
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Forbidden characters and controls below U+0020 become "_".
std::u32string replace_bad_chars(std::u32string text) {
  for (char32_t& c : text)
    if (is_forbidden_name_char(c) || c < 0x20) c = U'_';
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// --- Hosts and choices ------------------------------------------------------------

const Hosts& builtin_hosts() {
  static const Hosts* hosts = new Hosts();
  return *hosts;
}

bool is_choice(std::string_view choice) {
  return choice == "video" || choice == "audio" || choice == "both" || choice == "reference" ||
         choice == "tempo";
}

bool is_audio_choice(std::string_view choice) { return choice == "audio" || choice == "tempo"; }

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return core::os_error_text(ec.value());
  return ec.message();
}

std::string io_error_text(int err) { return core::os_error_text(err); }

// --- Addresses ----------------------------------------------------------------------

std::string link_key(std::string_view address) {
  crypto::Digest d = crypto::sha256(crypto::view(address));
  return textfmt::to_hex(std::span<const std::uint8_t>(d.data(), 8));
}

std::string url_host(std::string_view address) {
  std::string_view host = authority(address);
  return textfmt::ascii_lower(host.substr(0, host.find(':')));
}

bool has_user_info(std::string_view address) { return authority(address).find('@') != std::string_view::npos; }

bool is_drive_host(std::string_view address, const Hosts& hosts) {
  if (has_user_info(address)) return false;
  std::string host = url_host(address);
  return host == hosts.drive_web || host == hosts.docs || host == hosts.drive_content;
}

bool is_dropbox_host(std::string_view address, const Hosts& hosts) {
  if (has_user_info(address)) return false;
  std::string host = url_host(address);
  return host == hosts.dropbox || ends_with_domain(host, hosts.dropbox);
}

// --- Names ------------------------------------------------------------------------

bool is_forbidden_name_char(char32_t c) {
  return c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' || c == U'|' ||
         c == U'?' || c == U'*';
}

bool is_reserved_device_name(std::string_view name) {
  std::string stem = textfmt::ascii_lower(trim(name.substr(0, name.find('.'))));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

std::string cut_name(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::string ext;
  auto dot = name.rfind('.');
  // A long "extension" is part of the name; only a short one is kept whole.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) ext = name.substr(dot);
  std::size_t keep = kMaxNameBytes - ext.size();
  // Back up to the start of a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + ext;
}

std::string safe_file_name(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::u32string part = replace_bad_chars(to_u32(parts[i]));
    std::size_t b = 0, e = part.size();
    while (b < e && textfmt::is_white_space(part[b])) ++b;
    while (e > b && textfmt::is_white_space(part[e - 1])) --e;
    while (e > b && (part[e - 1] == U'.' || part[e - 1] == U' ')) --e;
    std::string text = to_utf8(part.substr(b, e - b));
    if (text.empty()) text = "_";
    if (is_reserved_device_name(text)) text = "_" + text;
    if (i > 0) joined += "__";
    joined += text;
  }
  return cut_name(std::move(joined));
}

std::string file_name_from_answer(const http::Response& answer, std::string_view key) {
  static const Pattern kStar("(?i)filename\\*=(?:UTF-8'')?([^;]+)");
  static const Pattern kPlain("(?i)filename=\"?([^\";]+)\"?");
  std::string disposition = answer.header("Content-Disposition").value_or("");
  std::optional<std::string> capture = kStar.first(disposition);
  if (!capture) capture = kPlain.first(disposition);
  std::string candidate;
  if (capture) {
    std::string_view c = trim(*capture);
    while (!c.empty() && c.front() == '"') c.remove_prefix(1);
    while (!c.empty() && c.back() == '"') c.remove_suffix(1);
    candidate = std::string(c);
  } else {
    std::string_view url = answer.url;
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    candidate = std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
  }
  std::string text = textfmt::lossy_utf8(percent_decode(candidate));
  std::replace(text.begin(), text.end(), '\\', '/');
  if (auto slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
  text = to_utf8(replace_bad_chars(to_u32(text)));
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == '.' || text[b] == ' ')) ++b;
  while (e > b && (text[e - 1] == '.' || text[e - 1] == ' ')) --e;
  text = text.substr(b, e - b);
  if (text.empty() || text == "uc" || text == "download") return "download_" + std::string(key);
  if (is_reserved_device_name(text)) text = "_" + text;
  return cut_name(std::move(text));
}

// --- Headers ---------------------------------------------------------------------

std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool content_range_matches(const std::optional<std::string>& header, std::uint64_t offset,
                           std::optional<std::uint64_t> recorded_total) {
  if (!header) return false;
  std::string_view v = trim(*header);
  if (v.size() < 6 || !v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view range = v.substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  auto start = read_unsigned(trim(range.substr(0, dash)));
  if (!start || *start != offset) return false;
  auto total = read_unsigned(trim(v.substr(slash + 1)));
  if (!total) return false;
  return !recorded_total || *total == *recorded_total;
}

std::string resume_validator(const http::Response& answer) {
  if (auto etag = answer.header("ETag")) {
    std::string_view t = trim(*etag);
    if (!t.empty() && !t.starts_with("W/")) return std::string(t);
  }
  if (auto lm = answer.header("Last-Modified")) {
    std::string_view t = trim(*lm);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::optional<core::Json> parse_json_bytes(std::string_view bytes) {
  auto v = core::parse_json(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string write_error_text(const std::string& path, const std::string& error) {
  return path + " could not be written: " + error;
}
std::string read_error_text(const std::string& error) {
  return "The download stopped (" + error + "): add the link again to resume";
}
std::string save_error_text(const std::string& error) { return "The download could not be saved: " + error; }

// --- Google Drive's confirm page ---------------------------------------------------

core::Result<std::string> confirm_address(std::string_view page, std::string_view address, const Hosts& hosts) {
  static const Pattern kFormIdFirst("<form[^>]+id=\"download-form\"[^>]+action=\"([^\"]+)\"");
  static const Pattern kFormActionFirst("<form[^>]+action=\"([^\"]+)\"[^>]*id=\"download-form\"");
  static const Pattern kHidden("<input[^>]+type=\"hidden\"[^>]+name=\"([^\"]+)\"[^>]+value=\"([^\"]*)\"");
  static const Pattern kConfirm("confirm=([0-9A-Za-z_-]+)");
  std::optional<std::string> action = kFormIdFirst.first(page);
  if (!action) action = kFormActionFirst.first(page);
  std::string next;
  if (action) {
    next = replace_all(*action, "&amp;", "&");
    std::string pairs;
    for (const auto& m : kHidden.all(page)) {
      if (!pairs.empty()) pairs += "&";
      pairs += textfmt::percent_encode(m.groups[0]) + "=" + textfmt::percent_encode(m.groups[1]);
    }
    if (!pairs.empty()) next += "?" + pairs;
  } else if (auto token = kConfirm.first(page)) {
    next = std::string(address) + "&confirm=" + *token;
  } else {
    return core::fail(kDownloadFailed, std::string(kDriveNoFile));
  }
  bool google = is_drive_host(next, hosts) ||
                (!has_user_info(next) && ends_with_domain(url_host(next), hosts.usercontent_domain));
  if (!next.starts_with("https://") || !google) return core::fail(kDownloadFailed, std::string(kDriveBadTarget));
  return next;
}

// --- Drive and Dropbox links --------------------------------------------------------

bool is_drive_folder_link(std::string_view address, const Hosts& hosts) {
  if (!is_drive_host(address, hosts)) return false;
  std::string_view rest = after_scheme(address);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.find("/folders/") != std::string_view::npos) return true;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest.ends_with("/folderview") || rest.ends_with("/embeddedfolderview");
}

std::string html_unescape(std::string_view text) {
  std::string out(text);
  out = replace_all(std::move(out), "&amp;", "&");
  out = replace_all(std::move(out), "&lt;", "<");
  out = replace_all(std::move(out), "&gt;", ">");
  out = replace_all(std::move(out), "&quot;", "\"");
  out = replace_all(std::move(out), "&#39;", "'");
  out = replace_all(std::move(out), "&#x27;", "'");
  return out;
}

core::Result<std::string> drive_file_address(std::string_view link, const Hosts& hosts) {
  static const Pattern kPathId("/(?:file/)?d/([A-Za-z0-9_-]{10,})");
  static const Pattern kQueryId("[?&]id=([A-Za-z0-9_-]{10,})");
  std::string_view rest = after_scheme(link);
  if (rest.find("/folders/") != std::string_view::npos)
    return core::fail(kDownloadFailed,
                      "That is a Google Drive folder link: share each file, or download the folder and add it");
  std::optional<std::string> id = kPathId.first(rest);
  if (!id) id = kQueryId.first(rest);
  if (!id) return core::fail(kDownloadFailed, "No file id in the Google Drive link: " + std::string(link));
  return "https://" + hosts.drive_web + "/uc?export=download&id=" + *id;
}

std::string dropbox_address(std::string_view link) {
  std::string_view base = link.substr(0, link.find('?'));
  base = base.substr(0, base.find('#'));
  std::string_view query;
  std::string fragment;
  if (auto q = link.find('?'); q != std::string_view::npos) {
    query = link.substr(q + 1);
    if (auto h = query.find('#'); h != std::string_view::npos) {
      fragment = "#" + std::string(query.substr(h + 1));
      query = query.substr(0, h);
    }
  }
  std::string parts;
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty() && !part.starts_with("dl=") && !part.starts_with("raw=")) {
      parts += std::string(part) + "&";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  parts += "dl=1";
  return std::string(base) + "?" + parts + fragment;
}

std::vector<ListingEntry> read_listing_entries(std::string_view page) {
  static const Pattern kHref("href=\"([^\"]+)\"");
  static const Pattern kTitle("(?s)class=\"flip-entry-title\"[^>]*>(.*?)</div>");
  static const Pattern kTag("<[^>]+>");
  static const Pattern kFolder("/folders/([A-Za-z0-9_-]{10,})");
  static const Pattern kFile("/file/d/([A-Za-z0-9_-]{10,})");
  constexpr std::string_view kCut = "<div class=\"flip-entry\"";
  std::vector<ListingEntry> out;
  std::size_t at = page.find(kCut);
  while (at != std::string_view::npos) {
    std::size_t next = page.find(kCut, at + kCut.size());
    std::string_view piece = page.substr(at + kCut.size(), next == std::string_view::npos ? std::string_view::npos
                                                                                          : next - at - kCut.size());
    at = next;
    auto href = kHref.first(piece);
    auto title = kTitle.first(piece);
    if (!href || !title) continue;
    std::string link = html_unescape(*href);
    std::string plain;
    std::size_t from = 0;
    for (const auto& m : kTag.all(*title)) {
      plain += title->substr(from, m.begin - from);
      from = m.end;
    }
    plain += title->substr(from);
    ListingEntry e;
    e.title = std::string(trim(html_unescape(plain)));
    if (auto id = kFolder.first(link)) {
      e.kind = ListingEntry::Kind::kFolder;
      e.id = *id;
    } else if (auto fid = kFile.first(link)) {
      e.kind = ListingEntry::Kind::kFile;
      e.id = *fid;
    }
    out.push_back(std::move(e));
  }
  return out;
}

core::Json downloaded_file_record(const std::string& path, std::string_view site) {
  core::Json r = core::Json::object();
  auto name = fsutil::file_name(path);
  r["file"] = name ? core::Json(textfmt::lossy_utf8(*name)) : core::Json(nullptr);
  std::optional<std::string_view> folder;
  auto parent = fsutil::parent_path(path);
  if (parent) folder = fsutil::file_name(*parent);
  r["folder"] = folder ? core::Json(textfmt::lossy_utf8(*folder)) : core::Json(nullptr);
  r["path"] = textfmt::lossy_utf8(path);
  r["title"] = r["file"];
  r["site"] = std::string(site);
  return r;
}

// --- Site downloads through the downloader ------------------------------------------

namespace {

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The local time as "YYYY-MM-DD HH:MM".
std::string local_minute() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

const core::Json* member(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

core::Json member_or_null(const core::Json& obj, const char* key) {
  const core::Json* v = member(obj, key);
  return v ? *v : core::Json(nullptr);
}

// The canonical form of `path`, or none.
std::optional<std::string> canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.string();
}

// True when `path` lies inside `folder` (or is it), component by component.
bool inside(const std::string& path, const std::string& folder) {
  std::filesystem::path p(path), f(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing "/" of the folder
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> downloader_args(const std::string& target, const std::optional<std::string>& ffmpeg_dir,
                                         std::string_view choice, const std::string& link) {
  std::vector<std::string> a = {"--ignore-config", "--no-cache-dir",  "--newline",
                                "--no-overwrites", "--no-part",       "--restrict-filenames",
                                "-o",              slashes(target) + "/%(title).80B [%(id)s].%(ext)s",
                                "--print",         "after_move:%()j", "--no-playlist"};
  if (ffmpeg_dir) {
    a.push_back("--ffmpeg-location");
    a.push_back(slashes(*ffmpeg_dir));
  }
  if (is_audio_choice(choice)) {
    a.insert(a.end(), {"-x", "--audio-format", "wav", "--postprocessor-args", "ExtractAudio:-ar 48000"});
  } else {
    a.insert(a.end(), {"-f", "bv*+ba/b", "--merge-output-format", "mp4"});
  }
  a.insert(a.end(), {"--max-filesize", "4G", "--", link});
  return a;
}

Records read_downloader_info(std::string_view output, const std::string& target, const std::string& link) {
  Records records;
  auto folder = canonical(target);
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    std::string_view line = trim(output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? output.size() : end + 1;
    if (!line.starts_with("{")) continue;
    auto report = parse_json_bytes(line);
    if (!report || !report->is_object()) continue;
    std::optional<std::string> path;
    for (const char* key : {"filepath", "_filename", "filename"}) {
      const core::Json* v = member(*report, key);
      if (v && v->is_string()) {
        path = v->get<std::string>();
        break;
      }
    }
    if (!path) {
      const core::Json* rd = member(*report, "requested_downloads");
      if (rd && rd->is_array() && !rd->empty() && (*rd)[0].is_object()) {
        const core::Json* v = member((*rd)[0], "filepath");
        if (v && v->is_string()) path = v->get<std::string>();
      }
    }
    if (!path || !folder) continue;
    auto resolved = canonical(*path);
    std::error_code ec;
    if (!resolved || !inside(*resolved, *folder) || !std::filesystem::is_regular_file(*resolved, ec)) continue;

    core::Json source = core::Json::object();
    source["downloaded"] = local_minute();
    source["duration"] = member_or_null(*report, "duration");
    source["page"] = member_or_null(*report, "webpage_url");
    source["site"] = member(*report, "extractor_key") ? member_or_null(*report, "extractor_key")
                                                      : member_or_null(*report, "extractor");
    source["title"] = member_or_null(*report, "title");
    source["uploader"] =
        member(*report, "uploader") ? member_or_null(*report, "uploader") : member_or_null(*report, "channel");
    source["url"] = link;
    pyjson::Options style;
    style.indent = 2;
    (void)fsutil::write_atomic(*resolved + ".source.json", pyjson::to_string(source, style));

    core::Json record = core::Json::object();
    auto name = fsutil::file_name(*resolved);
    auto folder_name = fsutil::file_name(target);
    record["file"] = name ? core::Json(textfmt::lossy_utf8(*name)) : core::Json(nullptr);
    record["folder"] = folder_name ? core::Json(textfmt::lossy_utf8(*folder_name)) : core::Json(nullptr);
    record["path"] = textfmt::lossy_utf8(*resolved);
    record["title"] = member_or_null(*report, "title");
    record["site"] = member_or_null(*report, "extractor_key");
    record["duration"] = member_or_null(*report, "duration");
    records.push_back(std::move(record));
  }
  return records;
}

std::string downloader_error_message(std::string_view errors) {
  if (trim(errors).empty()) return "Nothing was downloaded from this link.";
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= errors.size();) {
    std::size_t end = errors.find('\n', at);
    lines.push_back(errors.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::vector<std::string_view> tail;
  for (auto it = lines.rbegin(); it != lines.rend() && tail.size() < 5; ++it)
    if (!trim(*it).empty()) tail.insert(tail.begin(), trim(*it));
  std::string condensed;
  for (std::size_t i = 0; i < tail.size(); ++i) condensed += (i ? " | " : "") + std::string(tail[i]);
  std::u32string chars = to_u32(condensed);
  if (chars.size() > 500) condensed = to_utf8(chars.substr(chars.size() - 500));
  pclog::log(platform::system_clock().wall_ms(), "helper", "warn", "link download: the downloader said: " + condensed);

  std::vector<std::string> error_lines;
  for (auto line : lines) {
    std::string low = textfmt::ascii_lower(line);
    std::string_view t = low;
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    if (t.starts_with("error:")) error_lines.push_back(low);
  }
  if (error_lines.empty()) return "The download failed.";
  struct Group {
    std::vector<std::string_view> phrases;
    std::string_view message;
  };
  static const Group kGroups[] = {
      {{"private video", "sign in", "login required", "log in", "logged-in", "members-only", "cookies"},
       "This link needs a logged-in account; download it yourself and use Pick a folder."},
      {{"in your country", "geo-restrict", "geo restrict", "in your region"}, "This video is not available in your country."},
      {{"has been removed", "video unavailable", "no longer available", "does not exist", "http error 404"},
       "This video was removed or is not available any more."},
      {{"unsupported url"},
       "This site is not supported by the downloader. Download the file yourself and use Pick a folder."},
  };
  for (const auto& g : kGroups)
    for (const auto& line : error_lines)
      for (auto phrase : g.phrases)
        if (line.find(phrase) != std::string::npos) return std::string(g.message);
  return "The downloader could not read this link; it may need an update (Settings > Status > Repair tools).";
}

std::string read_pipe(int fd, std::size_t cap, bool& over) {
  std::string out;
  over = false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the pipe is still drained, so the child never blocks on it.
    std::size_t room = cap > out.size() ? cap - out.size() : 0;
    if (std::size_t(n) > room) over = true;
    out.append(buf, std::min(room, std::size_t(n)));
  }
  return out;
}

core::Status extract_audio(const std::string& ffmpeg, const std::string& video, const std::string& wav) {
  std::filesystem::path part(wav);
  part.replace_extension("part.wav");
  platform::ChildPlan plan;
  plan.program = ffmpeg;
  plan.args = {"-y", "-hide_banner", "-loglevel", "error", "-i", video, "-vn", "-ar", "48000", "-ac", "2",
               part.string()};
  plan.env = platform::current_environment();
  plan.stdin_mode = platform::Stream::kNull;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kNull;
  auto run = platform::run_and_capture(platform::system_spawner(), plan, 0, std::chrono::hours(24 * 365));
  std::error_code ec;
  if (!run || !run->status.exited() || run->status.code != 0) {
    std::filesystem::remove(part, ec);
    return core::fail(kDownloadFailed, "The sound could not be taken from the video.");
  }
  std::filesystem::rename(part, wav, ec);
  if (ec) return core::fail(kIoError, io_error_text(ec));
  return core::Done{};
}

// --- Resumable HTTP download -----------------------------------------------------

namespace {

constexpr std::size_t kBufferBytes = std::size_t(1) << 20;
constexpr std::uint64_t kProgressEvery = 52'428'800;  // 50 MiB
constexpr std::uint64_t kFreeReserve = 2'000'000'000;  // 2 GB on top of what is to come
constexpr std::uint64_t kMiB = 1'048'576;

// Each read from the connection may wait this long; the whole has no limit.
constexpr std::chrono::milliseconds kReadLimit = std::chrono::seconds(120);

#if defined(CORVANE_TEST_HOOKS)
std::atomic<platform::Clock*> g_read_clock{nullptr};
std::atomic<std::uint64_t> g_free_reserve{kFreeReserve};
core::Mutex g_free_mu;
std::optional<std::optional<std::uint64_t>> g_free GUARDED_BY(g_free_mu);
platform::Clock* read_clock() { return g_read_clock.load(); }
std::uint64_t free_reserve() { return g_free_reserve.load(); }
std::optional<std::uint64_t> free_bytes(const std::string& folder) {
  {
    core::Lock l(g_free_mu);
    if (g_free) return *g_free;
  }
  return fsutil::free_bytes_near(folder);
}
#else
platform::Clock* read_clock() { return nullptr; }  // the HTTP client's own
std::uint64_t free_reserve() { return kFreeReserve; }
std::optional<std::uint64_t> free_bytes(const std::string& folder) { return fsutil::free_bytes_near(folder); }
#endif

struct ResumeRecord {
  std::optional<std::string> name;
  std::optional<std::uint64_t> total;
  std::optional<std::string> version;
  // The bytes at the head of the part file that a finished sync covers; a
  // record without it (an older one) trusts the whole part file.
  std::optional<std::uint64_t> synced;
};

ResumeRecord parse_record(std::string_view bytes) {
  ResumeRecord r;
  auto json = parse_json_bytes(bytes);
  if (!json || !json->is_object()) return r;
  if (auto it = json->find("name"); it != json->end() && it->is_string()) r.name = it->get<std::string>();
  if (auto it = json->find("total"); it != json->end() && it->is_number_unsigned()) r.total = it->get<std::uint64_t>();
  if (auto it = json->find("version"); it != json->end() && it->is_string()) r.version = it->get<std::string>();
  if (auto it = json->find("synced"); it != json->end() && it->is_number_unsigned()) r.synced = it->get<std::uint64_t>();
  return r;
}

ResumeRecord read_record(const std::string& path) {
  auto bytes = fsutil::read_file(path, kPageCap);
  return bytes ? parse_record(*bytes) : ResumeRecord{};
}

void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True while `fd` is the file that `path` names.
bool still_named(int fd, const std::string& path) {
  struct stat open_st, named_st;
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named_st) == 0 && same_file(open_st, named_st);
}

std::uint64_t size_of_fd(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// The hidden file the atomic writer leaves when it is cut off while it
// writes a resume record: "..<key>.json.<pid>.<n>.tmp". Gives the key.
std::optional<std::string> record_temp_key(std::string_view name) {
  if (!name.starts_with("..") || name.size() < 2 + 16 + 6 + 4 + 4) return std::nullopt;
  std::string_view key = name.substr(2, 16);
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::string_view rest = name.substr(18);
  if (!rest.starts_with(".json.") || !rest.ends_with(".tmp")) return std::nullopt;
  rest = rest.substr(6, rest.size() - 6 - 4);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != dot && !(rest[i] >= '0' && rest[i] <= '9')) return std::nullopt;
  return std::string(key);
}

// Removes what cut-off writes of resume records left in `folder`. A record
// is written only by the download that holds its key's part file locked,
// so a temporary file whose key has no part file, or one that nobody holds,
// belongs to no live run. `own_key` is held by the caller.
void remove_dead_record_temps(const std::string& folder, const std::string& own_key) {
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> found;  // (name, key)
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto key = record_temp_key(name)) found.emplace_back(std::move(name), std::move(*key));
  }
  for (const auto& [name, key] : found) {
    if (key != own_key) {
      core::Fd part(::open(fsutil::join(folder, "." + key + ".part").c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (part.valid() && ::flock(part.get(), LOCK_SH | LOCK_NB) != 0) continue;  // held: a live run's
    }
    remove_quietly(fsutil::join(folder, name));
  }
}

// Moves the part file to a free name for `wanted`, never over a file that
// is there (a name taken after it was picked gets the next one). Volumes
// without a rename that refuses to replace (FAT, some network shares) get a
// hard link and an unlink instead, and those without links either a rename
// after a last look. Answers 0 or the errno value; `final_path` is the name.
int place_part(const std::string& part, const std::string& wanted, std::string& final_path) {
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    final_path = import::unique_path(wanted);
    e = platform::rename_noreplace(AT_FDCWD, part.c_str(), final_path.c_str());
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP && e != EOPNOTSUPP) continue;
    if (::link(part.c_str(), final_path.c_str()) == 0) {
      remove_quietly(part);
      return 0;
    }
    e = errno;
    if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP && e != EMLINK) continue;
    struct stat st;
    if (::lstat(final_path.c_str(), &st) == 0) e = EEXIST;
    else e = ::rename(part.c_str(), final_path.c_str()) == 0 ? 0 : errno;
  }
  return e;
}

bool is_loopback_http(std::string_view address) {
  if (!address.starts_with("http://") || has_user_info(address)) return false;
  std::string host = url_host(address);
  return host == "127.0.0.1" || host == "localhost";
}

// The media type of a Content-Type value, lower-cased.
bool is_html(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  return textfmt::ascii_lower(content_type->substr(0, content_type->find(';'))).find("text/html") != std::string::npos;
}

core::Json progress_record(const std::string& name, std::uint64_t done, std::optional<std::uint64_t> total) {
  core::Json p = core::Json::object();
  p["step"] = "Downloading";
  p["file"] = name;
  p["bytes_done"] = done;
  p["bytes_total"] = total ? core::Json(*total) : core::Json(nullptr);
  return p;
}

// Starts the write-back of what the part file gains and makes it durable
// every 50 MiB, on a thread of its own: a sync on the thread that reads the
// connection held the transfer up for as long as the disk took. After each
// finished sync the record callback names the bytes that sync covers, so a
// resume trusts only bytes that were on the disk.
//
// Threads: the receiving thread calls wrote() and stop(); the sync thread
// only reads the part file's descriptor, which outlives it, and calls the
// record callback, which must touch nothing the receiving thread changes
// while the syncer runs.
class PartSyncer {
 public:
  using Record = std::function<core::Status(std::uint64_t synced)>;
  PartSyncer(int fd, std::uint64_t start, Record record)
      : fd_(fd), written_(start), record_(std::move(record)) {
    thread_ = core::start_thread("download sync", [this, start](std::stop_token stop) { loop(stop, start); });
  }
  ~PartSyncer() { (void)stop(); }
  PartSyncer(const PartSyncer&) = delete;
  PartSyncer& operator=(const PartSyncer&) = delete;

  // The part file now holds `bytes`. Answers the failure of an earlier sync
  // or record write, which ends the download.
  core::Status wrote(std::uint64_t bytes) EXCLUDES(mu_) {
    core::Lock l(mu_);
    if (error_) return *error_;
    written_ = bytes;
    cv_.notify_one();
    return core::Done{};
  }
  // Ends the thread once its current sync is done; answers its failure.
  core::Status stop() EXCLUDES(mu_) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    core::Lock l(mu_);
    if (error_) return *error_;
    return core::Done{};
  }

 private:
  static constexpr std::uint64_t kWritebackEvery = std::uint64_t(8) << 20;

  void loop(std::stop_token stop, std::uint64_t start) EXCLUDES(mu_) {
    std::uint64_t begun = start, synced = start;
    for (;;) {
      std::uint64_t written;
      {
        core::Lock l(mu_);
        cv_.wait(l.native(), stop, [&]() REQUIRES(mu_) { return written_ >= begun + kWritebackEvery; });
        if (stop.stop_requested()) return;
        written = written_;
      }
      (void)platform::start_writeback(fd_, begun, written - begun);  // only a head start
      begun = written;
      if (written - synced < kProgressEvery) continue;
      core::Status st = core::Done{};
      if (int err = platform::data_sync(fd_); err != 0) st = core::fail(kIoError, save_error_text(io_error_text(err)));
      if (st) st = record_(written);
      if (!st) {
        core::Lock l(mu_);
        error_ = std::move(st).error();
        return;
      }
      synced = written;
    }
  }

  const int fd_;
  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t written_ GUARDED_BY(mu_);
  std::optional<core::Error> error_ GUARDED_BY(mu_);
  const Record record_;
  std::jthread thread_;  // last: it starts once the fields above exist
};

#if defined(CORVANE_TEST_HOOKS)
core::Mutex g_part_hook_mu;
std::function<void(std::uint64_t)> g_part_hook GUARDED_BY(g_part_hook_mu);
void after_part_write(std::uint64_t in_part) {
  std::function<void(std::uint64_t)> hook;
  {
    core::Lock l(g_part_hook_mu);
    hook = g_part_hook;
  }
  if (hook) hook(in_part);
}
#else
void after_part_write(std::uint64_t) {}
#endif

// One download call: the state that the header and body callbacks share.
class Download {
 public:
  Download(const std::string& address, const std::string& folder, const std::optional<std::string>& name,
           bool drive_confirm, const Progress& progress, const DownloadSetup& setup)
      : address_(address), folder_(folder), caller_name_(name), drive_confirm_(drive_confirm),
        progress_(progress), hosts_(setup.hosts ? *setup.hosts : builtin_hosts()),
        plain_http_(setup.plain_http_first || is_loopback_http(address)) {}
  ~Download() { leave_part(); }

  core::Result<std::string> run();

 private:
  enum class Outcome { kFile, kPage, kRangeNotSatisfiable };
  core::Result<std::optional<std::string>> hold_part();
  core::Result<std::string> download();
  core::Result<Outcome> get(const std::string& url, bool allow_page);
  core::Status on_header(const http::HeaderEvent& ev, bool allow_page);
  core::Status start_file(long status);
  core::Status on_body(std::string_view piece);
  core::Status flush();
  core::Status settle();
  core::Status write_record(std::uint64_t synced) const;
  core::Result<std::string> finish(bool from_416);
  void stop_writing() {
    if (syncer_) (void)syncer_->stop();
    syncer_.reset();
    writing_ = false;
  }
  void leave_part();
  void drop_hidden_files() {
    remove_quietly(part_);
    remove_quietly(record_path_);
  }
  // A download refused for room leaves nothing behind: hidden files that
  // hold the drive's space could only be found and removed by hand. The
  // text names what is needed: the rest of the file, or the reserve when
  // its size is not known.
  core::Error no_room(std::uint64_t needed) {
    drop_hidden_files();
    return core::fail(kDownloadFailed,
                      "Not enough free space for " + name_ + " (" + std::to_string(needed / kMiB) + " MB)");
  }

  const std::string& address_;
  const std::string& folder_;
  const std::optional<std::string>& caller_name_;
  bool drive_confirm_;
  const Progress& progress_;
  const Hosts& hosts_;
  bool plain_http_;

  std::string key_, part_, record_path_;
  // Open on the part file for the whole call, holding its lock (flock): the
  // part file and the resume record of a key are read and written only by
  // the download that holds it, and a second download of the same address
  // into the same folder waits for the first one's end.
  core::Fd part_fd_;
  ResumeRecord record_;
  std::uint64_t offset_ = 0;
  std::string validator_;

  // Of the answer being read.
  std::vector<http::Header> block_;
  std::string answer_url_;
  Outcome outcome_ = Outcome::kFile;
  bool started_ = false;  // the body of the file answer is being copied
  bool writing_ = false;  // the part file takes the body (started_, and not ended)
  std::string page_;
  std::string buffer_;  // body bytes not yet in the part file, at most kBufferBytes
  std::uint64_t in_part_ = 0, since_progress_ = 0;
  std::unique_ptr<PartSyncer> syncer_;  // while writing_
  // Fixed before the body's first byte (the sync thread reads them).
  std::optional<std::uint64_t> total_;
  std::string name_, version_;
};

// Opens the part file (made when missing) and locks it, waiting for another
// download that holds it, with a progress line that says so. Gives the
// final path instead when the download waited for did this one's work.
core::Result<std::optional<std::string>> Download::hold_part() {
  bool said = false;
  for (int tries = 0; tries < 100; ++tries) {
    // Opened without waiting and checked to be a plain file: a FIFO or
    // device left under the part file's name must not block or take the body.
    core::Fd fd(::open(part_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.valid()) return core::fail(kIoError, write_error_text(part_, io_error_text(errno)));
    struct stat st;
    int err = ::fstat(fd.get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) return core::fail(kIoError, write_error_text(part_, io_error_text(err)));
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    err = platform::lock_file(fd.get(), false);
    if (err == EWOULDBLOCK) {
      if (!said) progress_(core::Json{{"step", "Waiting"}, {"message", std::string(kWaitingText)}});
      said = true;
      if (int e = platform::lock_file(fd.get(), true); e != 0)
        return core::fail(kIoError, write_error_text(part_, io_error_text(e)));
    } else if (err != 0 && !platform::locks_unsupported(err)) {
      return core::fail(kIoError, write_error_text(part_, io_error_text(err)));
    }
    if (still_named(fd.get(), part_)) {
      part_fd_ = std::move(fd);
      return std::optional<std::string>();
    }
    // The holder finished while we waited: its part file has its final name
    // in this folder (a removed one has no name left, and is started afresh).
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
      if (auto path = platform::path_of_fd(fd.get())) {
        struct stat there, here;
        auto parent = fsutil::parent_path(*path);
        auto name = fsutil::file_name(*path);
        if (parent && name && ::stat(parent->c_str(), &there) == 0 && ::stat(folder_.c_str(), &here) == 0 &&
            same_file(there, here))
          return std::optional<std::string>(fsutil::join(folder_, std::string(*name)));
      }
    }
  }
  return core::fail(kIoError, write_error_text(part_, "it kept changing while it was opened"));
}

// The part file is left with the lock: an empty one goes (nothing to resume
// from, and it was most likely made by this call).
void Download::leave_part() {
  stop_writing();
  if (!part_fd_.valid()) return;
  if (size_of_fd(part_fd_.get()) == 0 && still_named(part_fd_.get(), part_)) remove_quietly(part_);
  part_fd_.reset();
}

core::Result<std::string> Download::run() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return core::fail(kIoError, folder_ + " could not be made: " + io_error_text(ec));
  key_ = link_key(address_);
  part_ = fsutil::join(folder_, "." + key_ + ".part");
  record_path_ = fsutil::join(folder_, "." + key_ + ".json");
  auto held = hold_part();
  if (!held) return std::move(held).error();
  if (*held) return **held;
  remove_dead_record_temps(folder_, key_);
  auto r = download();
  leave_part();
  return r;
}

core::Result<std::string> Download::download() {
  record_ = read_record(record_path_);
  offset_ = size_of_fd(part_fd_.get());
  // Bytes past the last finished sync may not have reached the disk before
  // a power cut: the resume starts after the ones that did.
  if (record_.synced && *record_.synced < offset_ && ::ftruncate(part_fd_.get(), off_t(*record_.synced)) == 0)
    offset_ = *record_.synced;
  if (record_.version && !record_.version->empty()) validator_ = *record_.version;

  auto first = get(address_, drive_confirm_);
  if (!first) return std::move(first).error();
  if (*first == Outcome::kPage) {
    auto next = confirm_address(page_, address_, hosts_);
    if (!next) return std::move(next).error();
    plain_http_ = false;  // the confirm target is https by the rule above
    auto second = get(*next, false);
    if (!second) return std::move(second).error();
    return finish(*second == Outcome::kRangeNotSatisfiable);
  }
  return finish(*first == Outcome::kRangeNotSatisfiable);
}

core::Result<Download::Outcome> Download::get(const std::string& url, bool allow_page) {
  if (has_user_info(url)) return core::fail(kDownloadFailed, "The download could not start: the address holds a user name");
  http::AgentOptions ao;
  ao.max_redirects = 5;
  ao.max_body_bytes = kPageCap;  // error pages
  http::Agent client(ao);
  http::Request req;
  req.url = url;
  if (offset_ > 0) {
    req.headers.push_back({"Range", "bytes=" + std::to_string(offset_) + "-"});
    if (!validator_.empty()) req.headers.push_back({"If-Range", validator_});
  }
  http::StreamOptions so;
  so.protocols = plain_http_ ? "http,https" : "https";
  so.redirect_protocols = "https";
  so.overall_limit = std::chrono::milliseconds(0);
  so.connect_limit = std::chrono::seconds(30);
  so.idle_limit = kReadLimit;
  so.clock = read_clock();
  bool own_error = false;
  so.on_header = [&](const http::HeaderEvent& ev) -> core::Status {
    auto st = on_header(ev, allow_page);
    if (!st) own_error = true;
    return st;
  };
  so.on_body = [&](std::string_view piece) -> core::Status {
    auto st = on_body(piece);
    if (!st) own_error = true;
    return st;
  };
  outcome_ = Outcome::kFile;
  started_ = false;
  page_.clear();
  buffer_.reserve(kBufferBytes);
  auto r = client.stream(req, so);
  // Bytes received before a cut belong in the part file, so the next call resumes after them.
  auto flushed = flush();
  if (!r) {
    if (own_error) {
      stop_writing();
      return std::move(r).error();
    }
    if (started_) {
      // A cut connection: what arrived is made durable and recorded, so the
      // next call resumes after all of it.
      if (flushed) (void)settle();
      stop_writing();
      return core::fail(kDownloadFailed, read_error_text(r.error().text));
    }
    stop_writing();
    return core::fail(kDownloadFailed, "The download could not start: " + r.error().text);
  }
  if (r->status == 416) return Outcome::kRangeNotSatisfiable;
  if (r->status >= 400) return core::fail(kDownloadFailed, "Download failed (HTTP " + std::to_string(r->status) + ")");
  if (!flushed) {
    stop_writing();
    return std::move(flushed).error();
  }
  if (outcome_ == Outcome::kPage) return Outcome::kPage;
  if (!started_) {
    // A success without a header end we could act on (should not happen).
    if (auto st = start_file(r->status); !st) return std::move(st).error();
  }
  // The data is on the disk before the file counts as complete.
  auto settled = settle();
  stop_writing();
  if (!settled) return std::move(settled).error();
  return Outcome::kFile;
}

core::Status Download::on_header(const http::HeaderEvent& ev, bool allow_page) {
  if (ev.kind == http::HeaderEvent::kStatus) {
    block_.clear();
    return core::Done{};
  }
  if (ev.kind == http::HeaderEvent::kField) {
    block_.push_back({std::string(ev.name), std::string(ev.value)});
    return core::Done{};
  }
  // The end of one answer's header block: act only on the final answer.
  long status = ev.status;
  if (status < 200) return core::Done{};
  bool has_location = false;
  for (const auto& h : block_)
    if (textfmt::ascii_lower(h.name) == "location") has_location = true;
  if (status >= 300 && status < 400 && has_location) return core::Done{};  // followed
  if (status >= 400) return core::Done{};
  answer_url_ = std::string(ev.url);
  http::Response head;
  head.headers = block_;
  auto ctype = head.header("Content-Type");
  if (is_html(ctype)) {
    if (allow_page) {
      outcome_ = Outcome::kPage;
      return core::Done{};
    }
    return core::fail(kDownloadFailed, std::string(kWebPage));
  }
  return start_file(status);
}

core::Status Download::write_record(std::uint64_t synced) const {
  core::Json rec = core::Json::object();
  rec["name"] = name_;
  rec["synced"] = synced;
  rec["total"] = total_ ? core::Json(*total_) : core::Json(nullptr);
  rec["url"] = address_;
  rec["version"] = version_;
  return fsutil::write_atomic(record_path_, core::compact(rec));
}

core::Status Download::start_file(long status) {
  stop_writing();  // the sync thread reads what is set below
  http::Response head;
  head.status = status;
  head.url = answer_url_.empty() ? address_ : answer_url_;
  head.headers = block_;
  // The server ignored the range: start over. The part file is emptied
  // below, so its bytes count as free room.
  std::uint64_t emptied = 0;
  if (status == 200 && offset_ > 0) {
    emptied = offset_;
    offset_ = 0;
  }
  if (status == 206 && !content_range_matches(head.header("Content-Range"), offset_, record_.total)) {
    drop_hidden_files();
    return core::fail(kDownloadFailed, std::string(kCouldNotContinue));
  }
  version_ = resume_validator(head);
  total_.reset();
  if (auto cr = head.header("Content-Range")) {
    auto slash = cr->rfind('/');
    if (slash != std::string::npos) total_ = read_unsigned(trim(std::string_view(*cr).substr(slash + 1)));
  }
  if (!total_) {
    if (auto cl = head.header("Content-Length")) {
      if (auto n = read_unsigned(trim(*cl))) total_ = status == 206 ? *n + offset_ : *n;
    }
  }
  if (offset_ > 0 && record_.name) {
    name_ = *record_.name;
  } else if (caller_name_) {
    name_ = cut_name(*caller_name_);
  } else {
    name_ = file_name_from_answer(head, key_);
  }
  // Room is checked before the resume record is written: on a drive that a
  // cut download left full even that small write would fail, and the hidden
  // files that hold the drive would stay for ever.
  if (auto free = free_bytes(folder_)) {
    // The bytes already in the part file are there: only the rest needs room.
    // Without a total nothing is known to come, but the reserve must be
    // there to begin with (the body is watched as it comes, see flush).
    std::uint64_t to_come = total_ && *total_ > offset_ ? *total_ - offset_ : 0;
    std::uint64_t room = *free > UINT64_MAX - emptied ? UINT64_MAX : *free + emptied;
    // Compared without the sum, which a total near 2^64 would wrap.
    if (room < to_come || room - to_come < free_reserve()) return no_room(total_ ? to_come : free_reserve());
  }
  if (auto st = write_record(offset_); !st) return std::move(st).error();
  record_.name = name_;
  record_.total = total_;
  progress_(progress_record(name_, offset_, total_));
  if (offset_ == 0 && ::ftruncate(part_fd_.get(), 0) != 0)
    return core::fail(kIoError, write_error_text(part_, io_error_text(errno)));
  if (::lseek(part_fd_.get(), off_t(offset_), SEEK_SET) < 0)
    return core::fail(kIoError, write_error_text(part_, io_error_text(errno)));
  in_part_ = offset_;
  since_progress_ = 0;
  started_ = true;
  writing_ = true;
  syncer_ = std::make_unique<PartSyncer>(part_fd_.get(), offset_,
                                         [this](std::uint64_t synced) { return write_record(synced); });
  return core::Done{};
}

core::Status Download::on_body(std::string_view piece) {
  if (outcome_ == Outcome::kPage) {
    if (page_.size() + piece.size() > kPageCap)
      return core::fail(kDownloadFailed, "Google Drive's page is larger than 8 MiB");
    page_.append(piece);
    return core::Done{};
  }
  if (!writing_) return core::fail(kDownloadFailed, save_error_text("the part file is not open"));
  // More bytes than the answer's own total: the server is not sending the
  // file it named, and would fill the disk that the free-space check measured.
  if (total_ && in_part_ + buffer_.size() + piece.size() > *total_) {
    buffer_.clear();
    stop_writing();
    drop_hidden_files();
    return core::fail(kDownloadFailed, std::string(kCouldNotContinue));
  }
  // Pieces gather in the 1 MiB buffer and go to the part file a buffer at a time.
  while (!piece.empty()) {
    std::size_t n = std::min(piece.size(), kBufferBytes - buffer_.size());
    buffer_.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (buffer_.size() == kBufferBytes) {
      if (auto st = flush(); !st) return st;
    }
  }
  if (since_progress_ >= kProgressEvery) {
    since_progress_ = 0;
    progress_(progress_record(name_, in_part_, total_));
  }
  return core::Done{};
}

core::Status Download::flush() {
  if (buffer_.empty() || !writing_) return core::Done{};
  // Without a total only the reserve could be checked before the first
  // byte: the drive's free space is watched instead, and the download stops
  // before a write would take it below the reserve rather than fill it.
  if (!total_) {
    if (auto free = free_bytes(folder_); free && (*free < buffer_.size() || *free - buffer_.size() < free_reserve())) {
      buffer_.clear();
      stop_writing();
      return no_room(free_reserve());
    }
  }
  if (int err = fsutil::write_all(part_fd_.get(), buffer_); err != 0) {
    buffer_.clear();
    return core::fail(kIoError, save_error_text(io_error_text(err)));
  }
  in_part_ += buffer_.size();
  since_progress_ += buffer_.size();
  buffer_.clear();
  after_part_write(in_part_);
  return syncer_ ? syncer_->wrote(in_part_) : core::Done{};
}

// Makes everything in the part file durable and records it.
core::Status Download::settle() {
  if (!writing_) return core::Done{};
  auto synced = syncer_ ? syncer_->stop() : core::Status(core::Done{});
  syncer_.reset();
  if (!synced) return synced;
  if (int err = platform::data_sync(part_fd_.get()); err != 0)
    return core::fail(kIoError, save_error_text(io_error_text(err)));
  return write_record(in_part_);
}

core::Result<std::string> Download::finish(bool from_416) {
  std::optional<std::uint64_t> total = total_;
  if (from_416) {
    if (!(offset_ > 0 && record_.total && *record_.total == offset_)) {
      drop_hidden_files();
      return core::fail(kDownloadFailed, std::string(kCouldNotContinue));
    }
    total = record_.total;
  }
  std::uint64_t size = size_of_fd(part_fd_.get());
  if (total && size != *total)
    return core::fail(kDownloadFailed, "Download incomplete (" + std::to_string(size / kMiB) + " of " +
                                           std::to_string(*total / kMiB) + " MB): add the link again to resume");
  if (size == 0) {
    remove_quietly(part_);
    return core::fail(kDownloadFailed, std::string(kEmptyFile));
  }
  auto kept = fsutil::read_file(record_path_, kPageCap);
  std::string name = (kept ? parse_record(*kept) : ResumeRecord{}).name.value_or("download");
  // The record goes while the part file still has its name: once that name
  // is free, another download may make a part file and a record under the
  // key, and that record must not be removed here.
  remove_quietly(record_path_);
  std::string final_path;
  if (int e = place_part(part_, fsutil::join(folder_, name), final_path); e != 0) {
    if (kept) (void)fsutil::write_atomic(record_path_, *kept);  // both hidden files stay, as before
    return core::fail(kIoError, io_error_text(e));
  }
  return final_path;
}

}  // namespace

core::Result<std::string> http_download(const std::string& address, const std::string& folder,
                                        const std::optional<std::string>& name, bool drive_confirm,
                                        const Progress& progress, const DownloadSetup& setup) {
  Download d(address, folder, name, drive_confirm, progress, setup);
  return d.run();
}

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
void set_read_clock(platform::Clock* clock) { g_read_clock.store(clock); }
void set_free_bytes(std::optional<std::optional<std::uint64_t>> bytes) {
  core::Lock l(g_free_mu);
  g_free = bytes;
}
void set_free_reserve(std::optional<std::uint64_t> bytes) { g_free_reserve.store(bytes.value_or(kFreeReserve)); }
void set_part_hook(std::function<void(std::uint64_t)> hook) {
  core::Lock l(g_part_hook_mu);
  g_part_hook = std::move(hook);
}
}  // namespace testing
#endif

// --- Google Drive folders and file links ----------------------------------------

namespace {

constexpr int kMaxFolderDepth = 5;
constexpr std::size_t kMaxFolderFiles = 2000;
// A listing can name sub-folders without end (fresh ids on every page), and
// each page can name thousands of entries: the walk reads at most this many
// folder pages and keeps at most this many notes.
constexpr std::size_t kMaxFolderPages = 1000;
constexpr std::size_t kMaxFolderNotes = 2000;
#if defined(CORVANE_TEST_HOOKS)
std::atomic<std::size_t> g_max_folder_pages{kMaxFolderPages};
std::size_t max_folder_pages() { return g_max_folder_pages.load(); }
#else
std::size_t max_folder_pages() { return kMaxFolderPages; }
#endif

bool signin_page(const http::Response& r, const Hosts& hosts) {
  if (url_host(r.url) == hosts.signin) return true;
  if (r.body.find(hosts.signin + "/ServiceLogin") != std::string::npos) return true;
  if (r.body.find(hosts.signin + "/v3/signin") != std::string::npos) return true;
  if (r.body.find("type=\"password\"") != std::string::npos) return true;
  return r.status == 401 || r.status == 403 || r.status == 404;
}

std::string join_path(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::u32string chars = to_u32(text);
  if (chars.size() <= n) return textfmt::lossy_utf8(text);
  return to_utf8(chars.substr(0, n));
}

core::Json line(std::initializer_list<std::pair<const char*, core::Json>> members) {
  core::Json j = core::Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

core::Result<std::vector<DriveFile>> read_drive_folder_listing(const std::string& folder_id,
                                                               const std::optional<std::string>& resource_key,
                                                               http::Agent& client, std::vector<std::string>& notes,
                                                               const Hosts& hosts) {
  struct Item {
    std::string id;
    std::vector<std::string> path;
    int depth = 0;
  };
  std::vector<Item> stack{{folder_id, {}, 0}};
  std::vector<std::string> seen;
  std::vector<DriveFile> files;
  std::vector<std::string> found;
  bool cut_walk = false;
  auto note = [&](std::string text) {
    if (found.size() < kMaxFolderNotes) found.push_back(std::move(text));
  };
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (std::find(seen.begin(), seen.end(), item.id) != seen.end()) continue;
    if (seen.size() == max_folder_pages()) {
      cut_walk = true;
      break;
    }
    seen.push_back(item.id);
    http::Request req;
    req.url = "https://" + hosts.drive_web + "/embeddedfolderview?id=" + textfmt::percent_encode(item.id);
    if (item.path.empty() && resource_key) req.url += "&resourcekey=" + textfmt::percent_encode(*resource_key);
    http::StreamOptions so;
    so.protocols = "https";
    so.redirect_protocols = "https";
    so.connect_limit = std::chrono::seconds(30);
    auto r = client.stream(req, so);
    if (!r) {
      if (r.error().text == http::kTooBig)
        return core::fail(kDownloadFailed, "The Google Drive folder page is larger than 8 MiB");
      return core::fail(kDownloadFailed, "Could not open the Google Drive folder: " + r.error().text);
    }
    if (r->status >= 400) r->body.clear();
    if (signin_page(*r, hosts)) return core::fail(kDownloadFailed, std::string(kShareFolder));
    if (r->status != 200)
      return core::fail(kDownloadFailed,
                        "Could not read the Google Drive folder (HTTP " + std::to_string(r->status) + "): try again");
    auto entries = read_listing_entries(r->body);
    if (item.path.empty() && entries.empty()) return core::fail(kDownloadFailed, std::string(kShareFolder));
    std::vector<Item> fresh;
    for (const auto& e : entries) {
      std::vector<std::string> path = item.path;
      path.push_back(e.title);
      if (e.kind == ListingEntry::Kind::kFolder) {
        if (item.depth < kMaxFolderDepth) {
          fresh.push_back({e.id, std::move(path), item.depth + 1});
        } else {
          note("Skipped " + join_path(path) + ": more than " + std::to_string(kMaxFolderDepth) +
               " folder levels deep");
        }
      } else if (e.kind == ListingEntry::Kind::kFile) {
        if (files.size() < kMaxFolderFiles) files.push_back({e.id, std::move(path)});
      } else {
        note("Skipped " + e.title + ": Google Docs, Sheets and Slides are not footage");
      }
    }
    // Depth first in page order: the first new folder is read next.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) stack.push_back(std::move(*it));
  }
  notes.insert(notes.end(), found.begin(), found.end());
  if (cut_walk)
    notes.push_back("The folder has more than " + std::to_string(max_folder_pages()) + " sub-folders: only the first " +
                    std::to_string(max_folder_pages()) + " are read");
  if (files.size() == kMaxFolderFiles)
    notes.push_back("The folder has more than 2000 files: only the first 2000 are added");
  return files;
}

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
void set_max_folder_pages(std::size_t pages) { g_max_folder_pages.store(pages); }
}  // namespace testing
#endif

core::Result<Records> download_drive_folder(const std::string& link, const std::string& shoot,
                                            const std::vector<DriveFile>& files, const Progress& progress,
                                            std::vector<std::string>& notes, const Hosts& hosts) {
  const std::string record_path = shoot + "/08_logs/downloads/" + link_key(link) + ".folder.json";
  core::Json record = core::Json::object();
  if (auto bytes = fsutil::read_file(record_path, kPageCap)) {
    if (auto j = parse_json_bytes(*bytes); j && j->is_object()) record = std::move(*j);
  }
  if (!record.contains("done") || !record["done"].is_object()) record["done"] = core::Json::object();

  struct Wanted {
    const DriveFile* file;
    std::string name;
  };
  std::vector<Wanted> wanted;
  for (const auto& f : files) {
    if (f.path.empty() || addfootage::media_kind(f.path.back()) == addfootage::FootageKind::kNone) continue;
    wanted.push_back({&f, safe_file_name(f.path)});
  }
  const std::size_t skipped = files.size() - wanted.size();
  core::Json plan = core::Json::array();
  for (const auto& w : wanted) plan.push_back(w.name);
  progress(line({{"plan", plan}}));

  Records records;
  std::size_t failed = 0;
  for (const auto& w : wanted) {
    const core::Json& done = record["done"];
    if (auto it = done.find(w.file->id); it != done.end() && it->is_object()) {
      auto p = it->find("path");
      if (p != it->end() && p->is_string() && is_regular_file(p->get<std::string>())) {
        progress(line({{"file", w.name}, {"note", "already downloaded"}, {"state", "done"}}));
        records.push_back(downloaded_file_record(p->get<std::string>(), "Google Drive"));
        continue;
      }
    }
    const char* sub = "00_brief";
    switch (addfootage::media_kind(w.name)) {
      case addfootage::FootageKind::kVideo: sub = "01_raw_video"; break;
      case addfootage::FootageKind::kPhoto: sub = "02_photos"; break;
      case addfootage::FootageKind::kAudio: sub = "03_audio"; break;
      case addfootage::FootageKind::kNone: break;
    }
    progress(line({{"file", w.name}, {"state", "copying"}}));
    DownloadSetup setup;
    setup.hosts = &hosts;
    auto saved = http_download("https://" + hosts.drive_web + "/uc?export=download&id=" + w.file->id,
                               fsutil::join(shoot, sub), w.name, true, progress, setup);
    if (!saved) {
      progress(line({{"file", w.name}, {"note", first_chars(saved.error().text, 200)}, {"state", "failed"}}));
      ++failed;
      continue;
    }
    progress(line({{"file", w.name}, {"state", "done"}}));
    record["done"][w.file->id] = line({{"name", w.name}, {"path", textfmt::lossy_utf8(*saved)}});
    (void)fsutil::write_atomic(record_path, core::compact(record));
    records.push_back(downloaded_file_record(*saved, "Google Drive"));
  }
  if (records.empty()) {
    if (failed > 0)
      return core::fail(kDownloadFailed, "No file of the folder could be downloaded: add the link again to resume");
    return core::fail(kDownloadFailed, "The folder has no video, audio or photo files");
  }
  if (failed > 0 || skipped > 0 || !notes.empty()) {
    core::Json n = core::Json::array();
    for (const auto& t : notes) n.push_back(t);
    progress(line({{"failed", failed}, {"notes", n}, {"skipped", skipped}, {"step", "Ready"}}));
  }
  return records;
}

core::Result<Records> download_file_link(const LinkDownloadRequest& request, const std::string& target,
                                         const Progress& progress, const Hosts& hosts) {
  const std::string& link = request.link;
  if (is_drive_folder_link(link, hosts)) {
    static const Pattern kFolderId("/folders/([A-Za-z0-9_-]{10,})");
    static const Pattern kQueryId("[?&]id=([A-Za-z0-9_-]{10,})");
    static const Pattern kResourceKey("[?&]resourcekey=([A-Za-z0-9_-]+)");
    std::optional<std::string> id = kFolderId.first(link);
    if (!id) id = kQueryId.first(link);
    if (!id) return core::fail(kDownloadFailed, "No folder id in the Google Drive link: " + link);
    std::optional<std::string> key = kResourceKey.first(link);
    http::AgentOptions ao;
    ao.overall_limit = std::chrono::seconds(60);
    ao.max_redirects = 5;
    ao.max_body_bytes = kPageCap;
    http::Agent client(ao);
    progress(line({{"step", "Reading the Google Drive folder"}}));
    std::vector<std::string> notes;
    auto files = read_drive_folder_listing(*id, key, client, notes, hosts);
    if (!files) return std::move(files).error();
    auto shoot = canonical(request.shoot_folder);
    if (!shoot) return core::fail(kDownloadFailed, std::string(kShootMissing));
    return download_drive_folder(link, *shoot, *files, progress, notes, hosts);
  }
  std::string address;
  DownloadSetup setup;
  setup.hosts = &hosts;
  if (is_drive_host(link, hosts)) {
    auto a = drive_file_address(link, hosts);
    if (!a) return std::move(a).error();
    address = std::move(*a);
  } else if (is_dropbox_host(link, hosts)) {
    address = dropbox_address(link);
    // A pasted http Dropbox link is asked for as it is; its redirects are https.
    setup.plain_http_first = address.starts_with("http://");
  } else {
    return core::fail(kDownloadFailed, std::string(kCannotDownload));
  }
  auto saved = http_download(address, target, std::nullopt, is_drive_host(address, hosts), progress, setup);
  if (!saved) return std::move(saved).error();
  return Records{downloaded_file_record(*saved, is_drive_host(link, hosts) ? "Google Drive" : "Dropbox")};
}

// --- Site downloads: the run -------------------------------------------------------

namespace {

// What a reader thread hands back: the bytes and whether the cap cut them.
struct PipeText {
  std::string bytes;
  bool over = false;
};

// Starts a detached reader of `fd` and gives the future of its text. The
// thread owns the pipe end and ends when the pipe closes, so a reader still
// blocked on a pipe that a grandchild holds open does not hold the caller.
std::future<PipeText> read_in_background(core::Fd fd) {
  auto promise = std::make_shared<std::promise<PipeText>>();
  auto future = promise->get_future();
  std::thread([promise, fd = std::move(fd)]() mutable {
    PipeText t;
    t.bytes = read_pipe(fd.get(), kDownloaderOutputCap, t.over);
    promise->set_value(std::move(t));
  }).detach();
  return future;
}

PipeText take(std::future<PipeText>& f, std::chrono::seconds wait) {
  if (f.wait_for(wait) != std::future_status::ready) return {};
  return f.get();
}

}  // namespace

core::Result<Records> run_downloader(const LinkDownloadRequest& request, const std::string& target) {
  auto ytdlp = links::checked_tool_program(request.tools_folder, "yt-dlp", "yt-dlp");
  if (!ytdlp) return std::move(ytdlp).error();
  std::optional<std::string> ffmpeg_dir;
  if (auto ffmpeg = links::checked_tool_program(request.tools_folder, "ffmpeg", "ffmpeg"))
    ffmpeg_dir = fsutil::parent_path(*ffmpeg);
  if (!is_choice(request.choice)) return core::fail(kDownloadFailed, std::string(kUnknownChoice));

  platform::ChildPlan plan;
  plan.program = slashes(*ytdlp);
  plan.args = downloader_args(target, ffmpeg_dir, request.choice, request.link);
  plan.env = platform::current_environment();
  plan.stdin_mode = platform::Stream::kNull;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kPipe;
  auto started = platform::system_spawner().start(plan);
  if (!started)
    return core::fail(kDownloadFailed, "the downloader could not start: " +
                                           (started.error().sys_errno ? io_error_text(started.error().sys_errno)
                                                                      : started.error().text));
  platform::Child child = std::move(*started);
  auto out_future = read_in_background(std::move(child.stdout_pipe()));
  auto err_future = read_in_background(std::move(child.stderr_pipe()));

  platform::Clock& clock = platform::system_clock();
  const auto start = clock.monotonic();
  bool stopped = false;
  while (true) {
    auto ended = child.try_wait();
    if (!ended)
      return core::fail(kDownloadFailed, "the downloader could not be watched: " + io_error_text(ended.error().sys_errno));
    if (*ended) break;
    if (clock.monotonic() - start >= std::chrono::seconds(14'400) || quiet::paused() || quiet::stopped()) {
      child.signal(SIGKILL);
      (void)child.wait();
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto wait = stopped ? std::chrono::seconds(5) : std::chrono::seconds(60);
  PipeText out = take(out_future, wait);
  PipeText err = take(err_future, wait);
  if (stopped) {
    if (quiet::paused()) return core::fail(kDownloadFailed, std::string(quiet::kPausedText));
    if (quiet::stopped()) return core::fail(kDownloadFailed, std::string(quiet::kStoppedText));
    pclog::warn("link download: the downloader ran past its time limit and was stopped");
    return core::fail(kDownloadFailed, "The download took too long and was stopped. Try the link again.");
  }
  if (out.over || err.over)
    return core::fail(kDownloadFailed, "The downloader printed more than 64 MiB: its output was not used");
  Records records = read_downloader_info(textfmt::lossy_utf8(out.bytes), target, request.link);
  if (!records.empty()) return records;
  return core::fail(kDownloadFailed, downloader_error_message(textfmt::lossy_utf8(err.bytes)));
}

// --- The link download command -----------------------------------------------------

std::string link_check_body(const LinkDownloadRequest& request) {
  core::Json body = core::Json::object();
  body["choice"] = request.choice;
  body["confirmed"] = request.confirmed;
  body["project"] = request.key;
  body["url"] = request.link;
  return core::compact(body);
}

core::Result<std::string> target_folder(const LinkDownloadRequest& request) {
  const std::string& shoot = request.shoot_folder;
  std::string folder;
  if (request.choice == "video" || request.choice == "both") {
    folder = fsutil::join(shoot, "01_raw_video");
  } else if (request.choice == "audio") {
    folder = fsutil::join(shoot, "03_audio");
  } else if (request.choice == "reference") {
    folder = request.client_references ? fsutil::join(*request.client_references, "references")
                                       : shoot + "/04_brand/references";
  } else if (request.choice == "tempo") {
    folder = shoot + "/08_logs/references";
  } else {
    return core::fail(kDownloadFailed, std::string(kUnknownChoice));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::fail(kIoError, folder + " could not be made: " + io_error_text(ec));
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return core::fail(kIoError, io_error_text(ec));
  auto shoot_resolved = canonical(shoot);
  if (!shoot_resolved) return core::fail(kDownloadFailed, std::string(kShootMissing));
  std::optional<std::string> refs;
  if (request.client_references) refs = canonical(*request.client_references);
  if (!inside(resolved.string(), *shoot_resolved) && !(refs && inside(resolved.string(), *refs)))
    return core::fail(kDownloadFailed, std::string(kNotInside));
  return resolved.string();
}

std::optional<std::string> first_file_name(const Records& files) {
  if (files.empty() || !files[0].is_object()) return std::nullopt;
  auto it = files[0].find("file");
  if (it == files[0].end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

core::Json download_summary(const LinkDownloadRequest& request, const Records& files, const std::string& folder,
                            const std::optional<std::string>& tempo_file) {
  core::Json s = core::Json::object();
  s["url"] = request.link;
  s["mode"] = request.choice;
  s["project"] = request.key;
  s["files"] = core::Json::array();
  for (const auto& f : files) s["files"].push_back(f);
  s["folder"] = folder;
  if (request.choice == "both" || request.choice == "video") {
    s["added"] = files.size();
    s["known"] = 0;
    s["failed"] = 0;
    auto shoot_name = fsutil::file_name(request.shoot_folder);
    s["message"] = std::to_string(files.size()) + " file(s) downloaded into " +
                   (shoot_name ? std::string(*shoot_name) : std::string()) + ".";
  }
  if (tempo_file) s["tempo_file"] = *tempo_file;
  return s;
}

namespace {

// The sound of every downloaded video into 03_audio, for the choice "both".
// The downloader's video branch saves only videos, whatever their container,
// so each of its records counts; a file link (a Drive folder above all) also
// saves photos and sounds, and only its records of video kind have a sound to
// take: ffmpeg on a photo would fail the whole download after every file was
// saved.
core::Status add_sounds(const LinkDownloadRequest& request, Records& files, bool all_videos) {
  const std::string audio = fsutil::join(request.shoot_folder, "03_audio");
  std::error_code ec;
  std::filesystem::create_directories(audio, ec);
  if (ec) return core::fail(kIoError, io_error_text(ec));
  auto ffmpeg = links::checked_tool_program(request.tools_folder, "ffmpeg", "ffmpeg");
  if (!ffmpeg) return std::move(ffmpeg).error();
  const std::size_t videos = files.size();
  for (std::size_t i = 0; i < videos; ++i) {
    core::Json video = files[i];
    std::string path;
    if (video.is_object() && video.contains("path") && video["path"].is_string()) path = video["path"];
    if (!all_videos && addfootage::media_kind(path) != addfootage::FootageKind::kVideo) continue;
    std::string stem = std::filesystem::path(path).stem().string();
    std::string sound = fsutil::join(audio, stem + ".wav");
    struct stat st;
    if (::lstat(sound.c_str(), &st) != 0) {
      if (auto st2 = extract_audio(*ffmpeg, path, sound); !st2) return std::move(st2).error();
    }
    auto name = fsutil::file_name(sound);
    core::Json rec = core::Json::object();
    rec["file"] = name ? core::Json(textfmt::lossy_utf8(*name)) : core::Json(nullptr);
    rec["folder"] = "03_audio";
    rec["path"] = textfmt::lossy_utf8(sound);
    auto copy = [&](const char* key) {
      return video.is_object() && video.contains(key) ? video[key] : core::Json(nullptr);
    };
    rec["site"] = copy("site");
    rec["title"] = copy("title");
    rec["sound_of"] = copy("file");
    files.push_back(std::move(rec));
  }
  return core::Done{};
}

}  // namespace

core::Result<core::Json> run_link_download(const LinkDownloadRequest& request, const std::string& server,
                                           const std::string& device_token, const Progress& progress) {
  if (!is_choice(request.choice)) return core::fail(kDownloadFailed, std::string(kUnknownChoice));
  const std::string body = link_check_body(request);
  auto base = brain::check_server_address(server);
  if (!base) return std::move(base).error();
  http::AgentOptions ao;
  ao.overall_limit = std::chrono::seconds(30);
  ao.max_body_bytes = kPageCap;
  http::Agent client(ao);
  http::Request req;
  req.method = "POST";
  req.url = *base + std::string(constants::kPathLinkCheck);
  req.body = body;
  req.headers.push_back({"Content-Type", "application/json"});
  brain::client_header(req, "Bearer " + device_token);
  http::StreamOptions so;
  // Plain http only to this computer, which the address rule alone lets through.
  so.protocols = base->starts_with("https://") ? "https" : "http";
  so.redirect_protocols = "https";
  so.connect_limit = std::chrono::seconds(30);
  auto r = client.stream(req, so);
  if (!r) return core::fail(kDownloadFailed,
                            "Corvane could not be reached: " + r.error().text);
  if (r->status >= 400) {
    auto answer = parse_json_bytes(r->body);
    std::string message(kCannotDownload);
    if (answer && answer->is_object() && answer->contains("detail") && (*answer)["detail"].is_string())
      message = (*answer)["detail"].get<std::string>();
    return core::fail(kDownloadFailed, first_chars(message, 300));
  }
  auto answer = core::parse_json(r->body);
  if (!answer) return core::fail(kDownloadFailed, "the server's answer: " + answer.error().text);
  const core::Json& a = *answer;
  auto is_true = [&](const char* key) { return a.is_object() && a.contains(key) && a[key] == true; };
  if (is_true("needs_confirmation")) return *answer;
  if (!is_true("ok") || !a.contains("url") || !a["url"].is_string() || a["url"].get<std::string>() != request.link)
    return core::fail(kDownloadFailed, std::string(kCannotDownload));
  auto folder = target_folder(request);
  if (!folder) return std::move(folder).error();
  progress(line({{"step", "Downloading"}, {"url", request.link}}));
  bool share = a.contains("way") && a["way"] == "share";
  auto files = share ? download_file_link(request, *folder, progress) : run_downloader(request, *folder);
  if (!files) return std::move(files).error();
  if (request.choice == "both") {
    if (auto st = add_sounds(request, *files, !share); !st) return std::move(st).error();
  }
  std::optional<std::string> tempo;
  if (request.choice == "tempo") tempo = first_file_name(*files);
  return download_summary(request, *files, *folder, tempo);
}

}  // namespace linkget
