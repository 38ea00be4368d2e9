// Times the file commands against the standard tools on the same input:
// file.hash of a 512 MiB file against `openssl dgst -sha256`, and
// file.receive of a 1 GiB download from the stand-in server against
// `curl -o` of the same address. Prints each time and the ratio (ours over
// theirs; below 1 is faster).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/fsutil.h"
#include "jobs/files.h"
#include "support/program.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file of `size` bytes of a repeating, not constant, pattern.
void make_file(const std::string& path, std::size_t size) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131 + i / 4096) % 251);
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  for (std::size_t done = 0; done < size; done += block.size())
    (void)fsutil::write_all(fd.get(), std::string_view(block.data(), std::min(block.size(), size - done)));
}

bool failed(const runner::FileCommandResult& r) {
  if (auto* e = std::get_if<runner::FileError>(&r)) {
    std::fprintf(stderr, "failed: %s: %s\n", e->code.c_str(), e->message.c_str());
    return true;
  }
  return false;
}

}  // namespace

int main() {
  support::ScopedTempDir dir;
  std::filesystem::create_directories(dir / "shoot/edit");
  std::filesystem::create_directories(dir / "shoot/03_audio");
  runner::RegisteredProject project;
  project.root = (dir / "shoot").string();
  support::StandIn server;
  files::FileContext ctx;
  ctx.project = &project;
  ctx.backups_folder = (dir / "backups").string();
  ctx.link = {server.url(), server.token()};

  // file.hash of 512 MiB.
  const std::string big = (dir / "shoot/edit/big.bin").string();
  make_file(big, std::size_t(512) << 20);
  auto start = std::chrono::steady_clock::now();
  auto hashed = files::run_file_command("file.hash", {{"path", "edit/big.bin"}}, ctx);
  double ours = seconds_since(start);
  if (failed(hashed)) return 1;
  start = std::chrono::steady_clock::now();
  auto openssl = support::run("/usr/bin/openssl", {"dgst", "-sha256", big});
  double theirs = seconds_since(start);
  if (openssl.exit_code != 0) return 1;
  std::printf("file.hash 512 MiB: %.3f s, openssl dgst -sha256: %.3f s, ratio %.2f\n", ours, theirs, ours / theirs);

  // file.receive of 1 GiB.
  const std::string blob = (dir / "blob.bin").string();
  make_file(blob, std::size_t(1) << 30);
  std::filesystem::remove(big);
  const std::string digest = server.post("blobs", {{"add", {{"file", blob}}}})["sha256"].get<std::string>();
  start = std::chrono::steady_clock::now();
  auto received = files::run_file_command(
      "file.receive", {{"path", "03_audio/big.bin"}, {"sha256", digest}, {"size", std::int64_t(1) << 30}}, ctx);
  ours = seconds_since(start);
  if (failed(received)) return 1;
  std::filesystem::remove(dir / "shoot/03_audio/big.bin");
  const std::string url = server.url() + std::string(constants::kPathBlobPrefix) + digest;
  start = std::chrono::steady_clock::now();
  auto curl = support::run("/usr/bin/curl", {"-s", "-f", "-H", "Authorization: Bearer " + server.token(), "-o",
                                             (dir / "curl.bin").string(), url});
  theirs = seconds_since(start);
  if (curl.exit_code != 0) return 1;
  std::printf("file.receive 1 GiB: %.3f s, curl -o: %.3f s, ratio %.2f\n", ours, theirs, ours / theirs);
  return 0;
}
