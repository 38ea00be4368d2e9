#include "analysis/handoff.h"

#include <utf8proc.h>

#include <string>

#include "core/fsutil.h"
#include "core/textfmt.h"

namespace handoff {
namespace {

// Lower-cases valid UTF-8 text. utf8proc gives the simple mapping; the one
// unconditional full mapping that differs, U+0130, is added by hand.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // cannot happen on valid text; keep the byte as it is
      out.push_back(char(*p));
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    if (cp == 0x130) {
      out += "i\xCC\x87";  // U+0069 U+0307
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), std::size_t(len));
  }
  return out;
}

}  // namespace

bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  auto name = fsutil::file_name(path);
  if (!name) return false;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = lower(textfmt::lossy_utf8(name->substr(dot + 1)));
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return false;
}

}  // namespace handoff
