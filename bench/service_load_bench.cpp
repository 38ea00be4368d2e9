// service_load_bench: the built program's `run` against the stand-in server
// under load, with figures to compare between builds.
//   1. One steps answer of 600 version.report while the server answers every
//      result 75 ms late: results taken, steps with one result, steps sent
//      twice, bad signatures, and the seconds until the last result.
//   2. One answer of 200 file.hash steps (of a 32 MiB file), the service
//      killed (SIGKILL) after its first 20 results and started again: steps
//      cut off ("interrupted"), steps run twice (a "succeeded" and an
//      "interrupted" record for one command), steps without a result, and
//      the seconds of the round.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "platform/spawn.h"
#include "support/program.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One computer's folders and the service running `run` on them.
class Service {
 public:
  Service(support::StandIn& server, const core::Json& settings) : server_(server) {
    fs::create_directories(home_ / "data");
    home_.write("data/helper.json", core::compact(settings));
  }
  const support::ScopedTempDir& home() const { return home_; }
  void start() {
    auto child = support::start_tied(support::service_plan(home_.str(), platform::Stream::kNull));
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
    const std::string token = server_.token() + "\n";
    (void)!::write(child_.stdin_pipe().get(), token.data(), token.size());
  }
  void kill() {
    child_.signal(SIGKILL);
    (void)child_.wait();
  }

 private:
  support::StandIn& server_;
  support::ScopedTempDir home_;
  platform::Child child_;
};

struct Figures {
  std::size_t results = 0, bad_signatures = 0, steps_with_one = 0, sent_twice = 0, interrupted = 0,
              run_twice = 0;
};

Figures figures(const core::Json& results) {
  Figures f;
  f.results = results.size();
  std::map<std::string, std::vector<std::string>> by_id;  // command id -> statuses
  for (const auto& r : results) {
    if (!r["verified"].get<bool>()) ++f.bad_signatures;
    auto record = core::Json::parse(r["result"].get<std::string>());
    by_id[record["command_id"].get<std::string>()].push_back(record["status"].get<std::string>());
  }
  for (const auto& [id, statuses] : by_id) {
    if (statuses.size() == 1) ++f.steps_with_one;
    if (statuses.size() > 1) ++f.sent_twice;
    bool cut = false, ran = false;
    for (const auto& s : statuses) {
      cut = cut || s == "interrupted";
      ran = ran || s == "succeeded";
    }
    f.interrupted += cut;
    f.run_twice += cut && ran;
  }
  return f;
}

core::Json settings(support::StandIn& server) {
  return {{"server", server.url()}, {"directory_key", crypto::base64url_encode(server.directory_key())}};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void slow_results() {
  constexpr int kSteps = 600;
  support::StandIn server;
  Service service(server, settings(server));
  service.start();
  server.wait({{"seal_keys", 1}});
  server.post("config", {{"result_delay", 0.075}});
  const auto t0 = Clock::now();
  server.queue_steps(std::vector<core::Json>(kSteps, core::Json{{"command", "version.report"}}));
  auto log = server.wait({{"results", kSteps}}, 290);
  const double s = seconds_since(t0);
  auto f = figures(log["results"]);
  std::printf("slow results: %d version.report, 75 ms per result: %zu results, %zu steps with one result, "
              "%zu sent twice, %zu bad signatures, %.1f s\n",
              kSteps, f.results, f.steps_with_one, f.sent_twice, f.bad_signatures, s);
  service.kill();
}

void kill_mid_run() {
  constexpr int kSteps = 200;
  support::StandIn server;
  core::Json s = settings(server);
  support::ScopedTempDir shoot;
  shoot.write("edit/notes.txt", std::string(std::size_t(32) << 20, 'n'));  // some time per hash
  s["projects"] = {{"p1", {{"root", shoot.str()}}}};
  Service service(server, s);
  service.start();
  server.wait({{"seal_keys", 1}});
  std::vector<core::Json> specs;
  for (int i = 0; i < kSteps; ++i)
    specs.push_back({{"command_id", "hash-" + std::to_string(i)},
                     {"command", "file.hash"},
                     {"project_id", "p1"},
                     {"arguments", {{"path", "edit/notes.txt"}}}});
  const auto t0 = Clock::now();
  server.queue_steps(specs);
  server.wait({{"results", 20}}, 290);
  service.kill();
  service.start();
  auto log = server.wait({{"results", kSteps}}, 290);
  const double secs = seconds_since(t0);
  auto f = figures(log["results"]);
  std::printf("kill -9 after 20 results: %d file.hash: %zu steps with one result, %zu cut off, %zu run twice, "
              "%zu sent twice, %zu without a result, %zu bad signatures, %.1f s\n",
              kSteps, f.steps_with_one, f.interrupted, f.run_twice, f.sent_twice,
              std::size_t(kSteps) - f.steps_with_one - f.sent_twice, f.bad_signatures, secs);
  service.kill();
}

}  // namespace

int main() {
  slow_results();
  kill_mid_run();
  return 0;
}
