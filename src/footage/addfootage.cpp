#include "footage/addfootage.h"

#include <utf8proc.h>

#include <string>

namespace addfootage {

FootageKind media_kind(std::string_view path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return FootageKind::kNone;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return FootageKind::kNone;
  std::string_view ext = name.substr(dot + 1);
  // Full lower-casing: a KELVIN SIGN in "MKV" still names a video.
  std::string low;
  for (std::size_t i = 0; i < ext.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ext.data() + i),
                              utf8proc_ssize_t(ext.size() - i), &cp);
    if (n <= 0) return FootageKind::kNone;  // not UTF-8: no extension of the table
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    low.append(reinterpret_cast<const char*>(buf), std::size_t(len));
    i += std::size_t(n);
  }
  for (const char* e : {"mp4", "mov", "mxf", "m4v", "avi", "mkv", "mts", "m2ts"})
    if (low == e) return FootageKind::kVideo;
  for (const char* e : {"jpg", "jpeg", "png", "tif", "tiff", "heic", "webp", "cr2", "cr3", "arw", "nef", "dng",
                        "raf", "orf", "rw2"})
    if (low == e) return FootageKind::kPhoto;
  for (const char* e : {"wav", "mp3", "m4a", "aac", "flac"})
    if (low == e) return FootageKind::kAudio;
  return FootageKind::kNone;
}

}  // namespace addfootage
