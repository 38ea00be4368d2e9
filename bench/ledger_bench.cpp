// ledger_bench: the time of one admission with its persist (serialise, seal,
// fully synced write, rename) for a ledger that already holds 1,000, 10,000
// and 100,000 finished steps, and the ratio 100,000 / 1,000. Two histories:
// steps finished recently (all kept), and steps whose results the server
// took and whose envelopes were issued more than a day ago (forgotten by the
// first admission, so later persists stay small).
//
// Then the memory the ledger costs: for 1,000, 10,000 and 20,000 finished
// steps of history, a process that opens the ledger from its file (as the
// service starts) runs admissions on its main thread and saves each step's
// outcome on one of four step threads and its re-saved outcome on a fifth
// (as the result sender), then prints its peak and settled resident memory
// over the baseline it had before opening, in MiB and in ledger images.
// Each size runs in a process of its own, forked before anything else, so
// that no size inherits the heap of another.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "pipeline/ledger.h"
#include "platform/procinfo.h"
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

// One long-lived thread that runs the jobs it is given in order, like a
// step thread or the result sender of the service.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs `job` on this thread and waits for it.
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> l(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(l, [&] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || bool(job_); });
      if (!job_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

std::shared_ptr<ledger::ReplayLedger> open_or_exit(const std::string& path) {
  auto l = ledger::open(path);
  if (!l.ok()) {
    std::fprintf(stderr, "open failed: %s\n", l.error().text.c_str());
    std::_Exit(1);
  }
  return std::move(*l);
}

void admit_or_exit(ledger::ReplayLedger& l, const Json& env) {
  auto a = ledger::admit(l, env, core::compact(env), kNow);
  if (!a.ok() || (*a)["status"] != "execute") {
    std::fprintf(stderr, "admission failed: %s\n", a.ok() ? core::compact(*a).c_str() : a.error().text.c_str());
    std::_Exit(1);
  }
}

void check_or_exit(const core::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().text.c_str());
    std::_Exit(1);
  }
}

double mib(std::uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

constexpr int kMemorySteps = 12;

// In a forked child: opens the ledger of `path` (n steps of history), runs
// the steps, prints the figures and ends the process.
[[noreturn]] void memory_run(int n, const std::string& path) {
  auto before = platform::memory_use();
  if (!before.ok()) {
    std::fprintf(stderr, "memory use: %s\n", before.error().text.c_str());
    std::_Exit(1);
  }
  const bool peak_reset = platform::reset_peak_memory();
  std::vector<double> admit_ms, save_ms;
  {
    std::deque<Worker> steps(4);
    Worker sender;
    auto l = open_or_exit(path);
    for (int k = 0; k < kMemorySteps; ++k) {
      Json env = envelope(n + 2 + k, kNow);
      auto t = Clock::now();
      admit_or_exit(*l, env);
      admit_ms.push_back(ms_since(t));
      steps[std::size_t(k) % steps.size()].run([&] {
        auto t2 = Clock::now();
        check_or_exit(ledger::save_outcome(*l, env, std::string(300, 'b'), std::string(700, 'r')), "save");
        save_ms.push_back(ms_since(t2));
      });
      sender.run([&] {
        check_or_exit(ledger::resave_outcome(*l, env, Json{{"result", std::string(700, 'r')}}), "resave");
      });
    }
    auto settled = platform::memory_use();
    if (!settled.ok()) std::_Exit(1);
    const double image = double(std::filesystem::file_size(path));
    const double base = double(before->resident_bytes);
    // Without a reset the peak is the process's own since it began, which
    // is at least the baseline.
    const double peak = double(settled->peak_bytes);
    const double rest = double(settled->resident_bytes);
    std::sort(admit_ms.begin(), admit_ms.end());
    std::sort(save_ms.begin(), save_ms.end());
    std::printf(
        "  %6d steps of history: ledger.db %7.1f MiB; RSS baseline %7.1f MiB, peak %7.1f MiB "
        "(+%5.1f images), settled %7.1f MiB (+%5.1f images); admission %7.2f ms, saved "
        "result %7.2f ms%s\n",
        n, mib(std::uint64_t(image)), mib(before->resident_bytes), mib(settled->peak_bytes),
        (peak - base) / image, mib(settled->resident_bytes), (rest - base) / image,
        admit_ms[admit_ms.size() / 2], save_ms[save_ms.size() / 2],
        peak_reset ? "" : " (peak since the process began)");
    std::fflush(stdout);
  }
  std::_Exit(0);
}

// Runs `body` in a forked child and waits for it; false when it failed.
bool in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void report_memory() {
  std::printf("memory of the ledger (%d admissions, saved and re-saved results, after opening it):\n",
              kMemorySteps);
  for (int n : {1000, 10000, 20000}) {
    support::ScopedTempDir dir;
    const std::string path = (dir / "ledger.db").string();
    // The history is made by a process of its own; the admission writes it.
    bool made = in_child([&] {
      auto l = open_or_exit(path);
      fill(*l, n, false);
      admit_or_exit(*l, envelope(n + 1, kNow));
    });
    if (!made || !in_child([&] { memory_run(n, path); })) {
      std::fprintf(stderr, "the run of %d steps failed\n", n);
      std::exit(1);
    }
  }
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
  // As the service starts.
  platform::map_large_blocks();
  // Before anything fills this process's heap: the children inherit it.
  report_memory();
  report("steps finished recently (all kept):", false);
  report("steps taken by the server and issued over a day ago (forgotten at the first admission):", true);
  return 0;
}
