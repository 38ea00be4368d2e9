// Prints, for a synthetic gzip project of at least 200 MB of XML: the time of
// prscan::scan_project against the floor (reading the file, a bare inflate
// and pugixml's in-place parse of the same bytes) as a ratio, and the peak
// memory of the scan as a multiple of the XML size. Each measured run is a
// fresh process (this program started again with --scan or --floor), so its
// peak resident size is its own.
//
//   bench_prscan_bench [MB of XML, default 200]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pugixml.hpp>

#include "analysis/prscan.h"
#include "support/prproj.h"
#include "support/tempdir.h"

namespace {

std::string synthetic_project(std::size_t min_bytes) {
  support::ProjectBuilder b;
  std::size_t clips = 0;
  std::string last;
  for (int s = 0; ; ++s) {
    support::SequenceSpec seq;
    seq.name = s % 7 == 0 ? "Final V" + std::to_string(s) : "Edit " + std::to_string(s);
    support::TrackSpec v1, v2, a1;
    for (int i = 0; i < 200; ++i) {
      support::ClipSpec c{double(i), double(i) + 1.0 + (i % 3), "Shot " + std::to_string(i), "shot.mov",
                          "/Volumes/Card/shot" + std::to_string(i) + ".mov"};
      c.components = {{"AE.ADBE Motion", "Motion", {{"Scale", "100", "", "0,100,0;254016000000,120,0"}}},
                      {"AE.ADBE Lumetri", "Lumetri Color", {{"Exposure", "0.5"}, {"Contrast", "10"}}}};
      (i % 4 == 0 ? v2 : v1).clips.push_back(c);
      a1.clips.push_back({double(i), double(i) + 2.0, "Audio", "a.wav", "/a.wav"});
      a1.clips.back().components = {{"AE.ADBE Volume", "Volume", {{"Level", "0.7"}}}};
      clips += 2;
    }
    v1.transitions.push_back({});
    seq.video = {v1, v2};
    seq.audio = {a1};
    b.sequence(seq);
    if (s % 16 == 0) {
      std::string x = b.xml();
      if (x.size() >= min_bytes) return x;
    }
  }
}

long peak_kib_of_child(const char* mode, const std::string& file, double* seconds) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execl("/proc/self/exe", "bench", mode, file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[128] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  *seconds = n > 0 ? std::atof(buf) : -1;
  return ru.ru_maxrss;
}

int run_mode(const char* mode, const char* file) {
  auto start = std::chrono::steady_clock::now();
  if (std::strcmp(mode, "--scan") == 0) {
    auto scan = prscan::scan_project(file);
    if (!scan) {
      std::fprintf(stderr, "scan failed: %s\n", scan.error().text.c_str());
      return 1;
    }
  } else {
    auto bytes = prscan::read_regular_file(file);
    auto xml = prscan::read_gzip_capped(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(xml->data(), xml->size(), pugi::parse_default, pugi::encoding_utf8)) return 1;
  }
  std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", secs.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return run_mode(argv[1], argv[2]);
  std::size_t mb = argc > 1 ? std::size_t(std::atol(argv[1])) : 200;
  support::ScopedTempDir dir;
  std::string xml = synthetic_project(mb * 1000 * 1000);
  std::size_t xml_size = xml.size();
  std::string path = (dir / "bench.prproj").string();
  {
    std::string gz = support::gzip(xml);
    xml.clear();
    xml.shrink_to_fit();
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(gz.data(), 1, gz.size(), f);
    std::fclose(f);
    std::printf("project: %.1f MB of XML, %.1f MB gzip\n", xml_size / 1e6, gz.size() / 1e6);
  }
  double floor_s = 0, scan_s = 0;
  long floor_kib = peak_kib_of_child("--floor", path, &floor_s);
  long scan_kib = peak_kib_of_child("--scan", path, &scan_s);
  std::printf("floor (read, inflate, in-place parse): %.3f s, peak %.1f MB\n", floor_s, floor_kib / 1024.0);
  std::printf("scan_project: %.3f s, peak %.1f MB\n", scan_s, scan_kib / 1024.0);
  std::printf("scan / floor time: %.2f\n", scan_s / floor_s);
  std::printf("scan peak memory / XML size: %.2f\n", scan_kib * 1024.0 / double(xml_size));
}
