#include "footage/import.h"

#include <sys/stat.h>

#include <filesystem>

namespace import {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string unique_path(const std::string& path) {
  if (!exists(path)) return path;
  std::filesystem::path p(path);
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  for (unsigned long n = 2;; ++n) {
    std::filesystem::path candidate = p.parent_path() / (stem + "_" + std::to_string(n) + ext);
    if (!exists(candidate.string())) return candidate.string();
  }
}

}  // namespace import
