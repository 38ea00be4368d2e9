// Prints, for the Premiere project readers, time and peak memory against a
// floor measured in the same run: reading the file, a bare zlib inflate and
// pugixml's in-place parse of the same bytes. Times are the CPU time (user
// and system) of the measured child; each case runs five rounds of all its
// runs in turn (the machine is shared), and a ratio is the median of the
// rounds' ratios. Peaks are the largest of the five.
//
// Cases:
//   ordinary  a synthetic gzip project of at least 200 MB of XML (many
//             sequences of 200 clips with effects): prscan::scan_project and
//             handoff::check_project, each as a ratio of the floor's time,
//             and their peak memory as a multiple of the XML size;
//   fan-out   one video track that lists one clip item 600,000 times, in a
//             track group that lists that track 600,000 times: the scan's
//             answer (refused as too large) and its peak memory;
//   lying     a gzip file of about 800 KB whose trailer claims 4 GiB: the
//             scan's peak memory.
//
// Peak memory is the maximum resident set size (getrusage of a forked
// child): every measured run is this program started again in a child of
// its own (--floor, --scan or --handoff with a file), so its peak is its own.
//
//   bench_prscan_bench [MB of XML of the ordinary project, default 200]
//   bench_prscan_bench --write <file>    writes the ordinary project only
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pugixml.hpp>
#include <zlib.h>

#include "analysis/handoff.h"
#include "analysis/prscan.h"
#include "support/prproj.h"
#include "support/tempdir.h"

namespace {

std::string ordinary_project(std::size_t min_bytes) {
  support::ProjectBuilder b;
  for (int s = 0;; ++s) {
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

// References that fan out: n tracks named in the group, all the same track,
// which names the same clip item n times.
std::string fan_out_project(int n) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<PremiereData Version=\"3\">\n"
      "<Project ObjectID=\"1\" Version=\"40\"/>\n"
      "<Sequence ObjectID=\"2\"><Name>Final</Name><TrackGroups><TrackGroup><Second ObjectRef=\"3\"/>"
      "</TrackGroup></TrackGroups></Sequence>\n"
      "<VideoTrackGroup ObjectID=\"3\"><TrackGroup><FrameRect>0,0,1920,1080</FrameRect><Tracks>\n";
  for (int i = 0; i < n; ++i) x += "\t\t<Track Index=\"" + std::to_string(i) + "\" ObjectURef=\"4\"/>\n";
  x += "</Tracks></TrackGroup></VideoTrackGroup>\n<VideoClipTrack ObjectUID=\"4\"><ClipTrack><ClipItems><TrackItems>\n";
  for (int i = 0; i < n; ++i) x += "\t\t<TrackItem Index=\"" + std::to_string(i) + "\" ObjectRef=\"5\"/>\n";
  x += "</TrackItems></ClipItems></ClipTrack></VideoClipTrack>\n"
       "<VideoClipTrackItem ObjectID=\"5\"><ClipTrackItem><TrackItem><Start>0</Start><End>254016000000</End>"
       "</TrackItem><SubClip ObjectRef=\"6\"/></ClipTrackItem></VideoClipTrackItem>\n"
       "<SubClip ObjectID=\"6\"><Name>Shot</Name></SubClip>\n</PremiereData>\n";
  return x;
}

// A gzip stream of a small project with a title of pseudo-random letters
// (so that it hardly compresses), whose trailer claims 4 GiB - 1 bytes.
std::string lying_gzip(std::size_t letters) {
  std::string text;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < letters; ++i) {
    x = x * 1103515245u + 12345u;
    text += char('a' + (x >> 16) % 26);
  }
  std::string gz = support::gzip("<PremiereData><Sequence><Name>" + text + "</Name></Sequence></PremiereData>");
  for (std::size_t i = gz.size() - 4; i < gz.size(); ++i) gz[i] = char(0xFF);
  return gz;
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct Run {
  double seconds = -1;  // CPU time (user and system) of the child: steadier than wall time on a shared machine
  double peak_mb = -1;
  std::string answer;
};

// Runs this program again as `mode file` in a child; its time (as it
// measured itself), its peak resident size and its answer line.
Run run_once(const char* mode, const std::string& file) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execl("/proc/self/exe", "bench", mode, file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.peak_mb = double(ru.ru_maxrss) * 1024.0 / 1e6;  // KiB on Linux
  r.seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::size_t nl = out.find('\n');
  if (nl != std::string::npos) {
    r.answer = out.substr(nl + 1);
    while (!r.answer.empty() && r.answer.back() == '\n') r.answer.pop_back();
  }
  return r;
}

int run_mode(const char* mode, const char* file) {
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  if (std::strcmp(mode, "--scan") == 0) {
    auto scan = prscan::scan_project(file);
    answer = scan ? "scanned, " + std::to_string((*scan)["sequences"].size()) + " sequences" : scan.error().text;
  } else if (std::strcmp(mode, "--handoff") == 0) {
    setenv("CORVANE_FONT_DIRS", "", 1);  // no font folders: the walk of this machine's fonts is not measured
    auto list = handoff::check_project("/nonexistent/Acme", file, false, "2024-01-01 00:00");
    answer = list ? "listed, " + std::to_string((*list)["media"].size()) + " media files" : list.error().text;
  } else {
    // The floor: what any reader must do, done as simply as it can be: the
    // file read whole, inflated by zlib into one buffer of the trailer's
    // size (a file of our own, so it is believed) and parsed in place.
    FILE* f = std::fopen(file, "rb");
    std::string gz;
    char chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) gz.append(chunk, n);
    std::fclose(f);
    std::uint32_t isize = 0;
    std::memcpy(&isize, gz.data() + gz.size() - 4, 4);
    std::string xml(isize, '\0');
    z_stream zs{};
    inflateInit2(&zs, 16 + MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_in = uInt(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(xml.data());
    zs.avail_out = uInt(xml.size());
    int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    gz.clear();
    gz.shrink_to_fit();
    pugi::xml_document doc;
    answer = rc == Z_STREAM_END &&
                     doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)
                 ? "parsed"
                 : "not parsed";
  }
  std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n%s\n", secs.count(), answer.c_str());
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Measured {
  const char* mode;
  const char* name;
  const char* time_target;    // none: no time ratio is asked
  const char* memory_target;
  std::vector<double> seconds, ratios;  // per round; ratios to the round's floor
  double peak_mb = 0;
  std::string answer;
};

// Five rounds, each running every mode once in turn (the floor first), so
// that a change of the machine's load falls on all of them alike; a mode's
// time ratio is the median of its rounds' ratios to that round's floor.
void measure(const std::string& file, double xml_mb, std::vector<Measured> modes) {
  for (int round = 0; round < 5; ++round) {
    double floor = 0;
    for (auto& m : modes) {
      Run r = run_once(m.mode, file);
      if (std::strcmp(m.mode, "--floor") == 0) floor = r.seconds;
      m.seconds.push_back(r.seconds);
      m.ratios.push_back(r.seconds / floor);
      m.peak_mb = std::max(m.peak_mb, r.peak_mb);
      m.answer = r.answer;
    }
  }
  for (const auto& m : modes) {
    std::printf("  %-14s %7.3f s CPU  peak %8.1f MB  %s\n", m.name, median(m.seconds), m.peak_mb, m.answer.c_str());
    if (m.time_target) std::printf("  %-14s time / floor %.2f (within %s)\n", "", median(m.ratios), m.time_target);
    std::printf("  %-14s peak / XML %.2f (within %s)\n", "", m.peak_mb / xml_mb, m.memory_target);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {  // keeps the ordinary project, for a profiler
    write_file(argv[2], support::gzip(ordinary_project(200'000'000)));
    return 0;
  }
  if (argc == 3 && argv[1][0] == '-') return run_mode(argv[1], argv[2]);
  std::size_t mb = argc > 1 ? std::size_t(std::atol(argv[1])) : 200;
  support::ScopedTempDir dir;
  std::printf("peak memory: getrusage maximum resident set size of a forked child per run\n");

  std::string path = (dir / "ordinary.prproj").string();
  double xml_mb = 0;
  {
    std::string xml = ordinary_project(mb * 1000 * 1000);
    xml_mb = double(xml.size()) / 1e6;
    std::string gz = support::gzip(xml);
    write_file(path, gz);
    std::printf("ordinary: %.1f MB of XML, %.1f MB gzip\n", xml_mb, double(gz.size()) / 1e6);
  }
  measure(path, xml_mb,
          {{"--floor", "floor", nullptr, "4.1 for the DOM alone"},
           {"--scan", "scan_project", "2.5", "5"},
           {"--handoff", "check_project", "1.3", "5"}});
  std::remove(path.c_str());

  path = (dir / "fanout.prproj").string();
  {
    std::string xml = fan_out_project(600'000);
    xml_mb = double(xml.size()) / 1e6;
    std::string gz = support::gzip(xml);
    write_file(path, gz);
    std::printf("fan-out: %.1f MB of XML, %.1f MB gzip\n", xml_mb, double(gz.size()) / 1e6);
  }
  measure(path, xml_mb, {{"--floor", "floor", nullptr, "-"}, {"--scan", "scan_project", nullptr, "6"}});
  std::remove(path.c_str());

  path = (dir / "lying.prproj").string();
  {
    std::string gz = lying_gzip(1'300'000);
    write_file(path, gz);
    std::printf("lying trailer: 1.3 MB of XML, %.2f MB gzip, its trailer claims 4 GiB\n",
                double(gz.size()) / 1e6);
  }
  Run lying = run_once("--scan", path);
  std::printf("  %-14s %7.3f s CPU  peak %8.1f MB  %s\n", "scan_project", lying.seconds, lying.peak_mb,
              lying.answer.c_str());
}
