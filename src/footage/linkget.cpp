#include "footage/linkget.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/pyjson.h"
#include "core/textfmt.h"
#include "platform/platform.h"
#include "platform/spawn.h"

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

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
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
  return lower_ascii(host.substr(0, host.find(':')));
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
  std::string stem = lower_ascii(trim(name.substr(0, name.find('.'))));
  for (char& c : stem) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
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
  char buf[32];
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
    std::string low = lower_ascii(line);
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

}  // namespace linkget
