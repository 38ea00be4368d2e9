// ledger_bench: the time of one admission with its persist (serialise, seal,
// fully synced write, rename) for a ledger that already holds 1,000, 10,000
// and 100,000 finished steps, and the ratio 100,000 / 1,000. Two histories:
// steps finished recently (all kept), and steps whose results the server
// took and whose envelopes were issued more than a day ago (forgotten by the
// first admission, so later persists stay small).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipeline/ledger.h"
#include "support/tempdir.h"

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1800000000;

Json envelope(std::int64_t sequence, std::int64_t now) {
  return Json{{"arguments", {{"detail", "full"}}},
              {"command", "version.report"},
              {"command_id", "new-" + std::to_string(sequence)},
              {"device_epoch", 3},
              {"device_id", "d"},
              {"expires_at", now + 200},
              {"issued_at", now - 5},
              {"job_id", "job-" + std::to_string(sequence)},
              {"key_id", "k1"},
              {"nonce", "bench-nonce-" + std::to_string(sequence)},
              {"project_id", nullptr},
              {"sequence", sequence},
              {"signature", std::string(86, 's')},
              {"version", "1.0"}};
}

// A stored outcome of about the size of a real result record.
std::string outcome(bool with_body) {
  std::string record(700, 'r');
  return with_body ? R"({"body":")" + std::string(300, 'b') + R"(","result":")" + record + R"("})"
                   : R"({"result":")" + record + R"("})";
}

void fill(ledger::ReplayLedger& l, int n, bool taken_long_ago) {
  const std::string count = std::to_string(n);
  const std::string cte = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + count + ") ";
  auto run = [&](const std::string& sql) {
    auto r = ledger::test_query(l, sql);
    if (!r.ok()) {
      std::fprintf(stderr, "fill failed: %s\n", r.error().text.c_str());
      std::exit(1);
    }
  };
  run("BEGIN");
  run(cte +
      "INSERT INTO commands(device_id, epoch, command_id, intent, state, outcome, started_by) "
      "SELECT 'd', 3, 'c'||i, lower(hex(randomblob(32))), 'done', '" +
      outcome(!taken_long_ago) + "', lower(hex(randomblob(32))) FROM n");
  run(cte +
      "INSERT INTO envelopes(digest, device_id, epoch, command_id, sequence, nonce) "
      "SELECT lower(hex(randomblob(32))), 'd', 3, 'c'||i, i, lower(hex(randomblob(16))) FROM n");
  run("INSERT INTO epochs(device_id, epoch, watermark) VALUES('d', 3, " + count + ")");
  if (taken_long_ago)
    run(cte + "INSERT INTO taken(device_id, epoch, command_id, issued_at) SELECT 'd', 3, 'c'||i, " +
        std::to_string(kNow - 2 * 86400) + " FROM n");
  run("COMMIT");
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figure {
  double first_ms;   // the first admission (the one that forgets, when any)
  double median_ms;  // the admissions after it
  std::uintmax_t file_bytes;
};

Figure measure(int n, bool taken_long_ago) {
  support::ScopedTempDir dir;
  const std::string path = (dir / "ledger.db").string();
  auto l = ledger::open(path);
  if (!l.ok()) {
    std::fprintf(stderr, "open failed: %s\n", l.error().text.c_str());
    std::exit(1);
  }
  fill(**l, n, taken_long_ago);
  std::vector<double> times;
  double first = 0;
  for (int k = 0; k <= 7; ++k) {
    Json env = envelope(n + 1 + k, kNow);
    std::string text = core::compact(env);
    auto t = Clock::now();
    auto a = ledger::admit(**l, env, text, kNow);
    double ms = ms_since(t);
    if (!a.ok() || (*a)["status"] != "execute") {
      std::fprintf(stderr, "admission failed: %s\n", a.ok() ? core::compact(*a).c_str() : a.error().text.c_str());
      std::exit(1);
    }
    if (k == 0) first = ms; else times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return {first, times[times.size() / 2], std::filesystem::file_size(path)};
}

void report(const char* title, bool taken_long_ago) {
  std::printf("%s\n", title);
  const int sizes[] = {1000, 10000, 100000};
  double at_1k = 0, at_100k = 0;
  for (int n : sizes) {
    Figure f = measure(n, taken_long_ago);
    std::printf("  %6d finished steps: one admission with persist %8.2f ms (first %8.2f ms), ledger.db %8.1f KiB\n",
                n, f.median_ms, f.first_ms, double(f.file_bytes) / 1024.0);
    if (n == 1000) at_1k = f.median_ms;
    if (n == 100000) at_100k = f.median_ms;
  }
  std::printf("  ratio 100000/1000: %.1f\n", at_100k / at_1k);
}

}  // namespace

int main() {
  report("steps finished recently (all kept):", false);
  report("steps taken by the server and issued over a day ago (forgotten at the first admission):", true);
  return 0;
}
