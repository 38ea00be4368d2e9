// Downloads 1 GiB from the download peer over TLS with `corvane-helper link
// download` (a Dropbox link, the peer standing in for the server's link
// check and the file host) and with `curl -o`, in one run, and prints both
// times and their ratio; then cuts a transfer at half and times the resume,
// printing the bytes the resumed request asked for.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/fsutil.h"
#include "core/keystore.h"
#include "support/dlpeer.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kSize = std::uint64_t(1) << 30;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  support::DownloadPeer peer;
  support::ScopedTempDir home;
  const std::string data = (home / "data").string();
  const std::string support_dir = (home / "support").string();
  const std::string shoot = (home / "Shoot").string();
  (void)fsutil::write_atomic(data + "/helper.json", "{\"server\":\"" + peer.http_url() + "\"}");
  (void)keystore::save_entry(support_dir + "/Helper/secrets/Corvane_Helper/device-token", "bench-token");
  peer.route("/v1/links/check", {{"link_check", true}, {"way", "share"}});
  peer.route("/s/big/big.bin?dl=1", {{"size", kSize}, {"etag", "\"big\""}});
  support::ProgramOptions opts;
  opts.timeout_seconds = 600;
  opts.env = {{"HOME", home.str()},
              {"CORVANE_DATA_DIR", support_dir},
              {"CORVANE_TEST_CA_FILE", peer.certs().ca_file()},
              {"CORVANE_TEST_CONNECT_TO", peer.connect_to_env()}};
  const std::vector<std::string> args = {"link", "download", "--into", shoot, "--key", "C/S", "--choice", "video",
                                         "--data", data, "--", "https://www.dropbox.com/s/big/big.bin?dl=0"};

  // Each is run twice, in turn, and the second run counts: the first writer
  // of a fresh 1 GiB pays for the system's first touch of the page cache.
  const std::string curl_out = (home / "curl.bin").string();
  double helper_s = 0, curl_s = 0;
  for (int round = 0; round < 2; ++round) {
    auto t = std::chrono::steady_clock::now();
    auto curl = support::run("/usr/bin/curl", {"-s", "--fail", "--cacert", peer.certs().ca_file(), "--connect-to",
                                               "::127.0.0.1:" + std::to_string(peer.port()), "-o", curl_out,
                                               "https://www.dropbox.com/s/big/big.bin?dl=1"},
                             opts);
    curl_s = seconds_since(t);
    if (curl.exit_code != 0) {
      std::printf("curl failed: %s\n", curl.err.c_str());
      return 1;
    }
    fs::remove(curl_out);
    t = std::chrono::steady_clock::now();
    auto run = support::run_helper(args, opts);
    helper_s = seconds_since(t);
    if (run.exit_code != 0) {
      std::printf("link download failed: %s\n", run.out.c_str());
      return 1;
    }
    fs::remove(shoot + "/01_raw_video/big.bin");
  }
  std::printf("1 GiB over TLS: link download %.2f s (%.0f MiB/s), curl -o %.2f s (%.0f MiB/s), ratio %.2f\n",
              helper_s, 1024 / helper_s, curl_s, 1024 / curl_s, helper_s / curl_s);

  // A transfer cut at half, then resumed.
  peer.reset();
  peer.route("/v1/links/check", {{"link_check", true}, {"way", "share"}});
  peer.route("/s/big/big.bin?dl=1", {{"size", kSize}, {"etag", "\"big\""}, {"cut_after", kSize / 2}, {"cut_times", 1}});
  auto cut = support::run_helper(args, opts);
  auto t = std::chrono::steady_clock::now();
  auto resumed = support::run_helper(args, opts);
  double resume_s = seconds_since(t);
  std::string range;
  for (const auto& r : peer.requests_for("/s/big/big.bin?dl=1")) range = r["headers"].value("range", "");
  std::printf("cut at half (exit %d), resumed (exit %d) in %.2f s asking for %s\n", cut.exit_code,
              resumed.exit_code, resume_s, range.c_str());
  return resumed.exit_code == 0 ? 0 : 1;
}
