#pragma once
// tasteauto: the automatic Taste scans of the service. A poller thread asks
// the brain every minute whether automatic scans are on for this computer and
// whether an administrator sent a command (pause, stop, run, scan now),
// starts at most one volume scan at a time (the walk over the home folder
// and every volume with the brain as sink) and reports an AutoScanStatus
// back whenever something changed or enough time passed.
//
// Threads: the poller and at most one volume scan share AutoScanShared under
// its mutex (held only briefly, never across a request or the walk). The
// poller stops for good at its stop token; it pauses while the service's
// stop/pause gate is closed and then sends nothing. The pure parts
// (should_start_scan, build_status, status_due) are plain functions.
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/sync.h"
#include "pipeline/http.h"
#include "platform/platform.h"

namespace tasteauto {

struct AutoScanShared {
  core::Mutex mu;
  std::optional<std::string> last_error GUARDED_BY(mu);  // of the last volume scan
  std::uint64_t next_time GUARDED_BY(mu) = 0;             // no automatic start before
  bool running GUARDED_BY(mu) = false;
  std::uint64_t wakeups GUARDED_BY(mu) = 0;  // the wake-up channel: raised by a finishing scan
  std::condition_variable_any woken;
};

struct StatusMemory {
  bool has_time = false;
  std::uint64_t last_time = 0;
  std::optional<std::string> last_phase;
  bool failed = false;
};

struct StateCache {
  bool known = false;
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  std::int64_t size = 0;
  core::Json value;
};

enum class ScanAuto { kOff, kOn, kUnknown };

struct StatusInputs {
  std::optional<std::string> last_error;
  std::optional<std::string> control;
  std::string version;
  std::uint64_t now = 0;
  std::uint64_t first_start = 0;
  std::uint64_t next_time = 0;
  std::uint64_t scan_now_done = 0;
  ScanAuto scan_auto = ScanAuto::kUnknown;
  bool running = false;
};

// Applies an administrator command (device_control) and records it in
// "taste scan/admin.json"; answers whether a scan-now request is to be
// carried out.
bool apply_device_control(const std::string& data_folder, const core::Json& command);
std::uint64_t read_scan_now_done(const std::string& data_folder);
core::Json read_state_cached(StateCache& cache, const std::string& data_folder);

bool should_start_scan(const core::Json& state, std::uint64_t now, const std::optional<std::string>& control,
                       bool scan_auto_on, bool scan_now, bool warm_up_over, bool next_time_reached);
core::Json build_status(const core::Json& state, const StatusInputs& in);
bool status_due(const StatusMemory& memory, const core::Json& status, std::uint64_t now);
void note_status_sent(StatusMemory& memory, const core::Json& status, std::uint64_t now, bool delivered);

// Where a volume scan looks: the home folder first, then every real folder
// directly inside the volumes folder.
struct ScanPlaces {
  std::optional<std::string> home;  // none: HOME unset
  std::string volumes = "/Volumes";
};
ScanPlaces default_places();
std::vector<std::string> scan_roots(const ScanPlaces& places);

struct VolumeScanJob {
  std::string data_folder;
  std::string server;
  std::string token;
  AutoScanShared* shared = nullptr;
  bool rescan = false;
  ScanPlaces places;
  std::uint64_t pause_ms = 40;
};
// The agent of a volume scan's BrainTasteSink: 30 s to connect, 60 s for a
// whole request.
http::AgentOptions sink_agent_options();
// The volume scan thread's body: the walk with a BrainTasteSink, then the
// outcome noted in `shared` and one wake-up.
void scan_volumes(VolumeScanJob job, platform::Platform& platform);

// The poller: one cycle at a time (tests call cycle()), or run() until
// stopped.
class Poller {
 public:
  Poller(std::string data_folder, std::string server, std::string token, platform::Platform& platform,
         ScanPlaces places = default_places());
  ~Poller();
  // False when the server address is not acceptable (no automatic scans).
  bool ok() const { return ok_; }
  // One cycle: the device query, a start decision, a status report when due.
  void cycle();
  // Cycles every 60 s (sooner when a scan ends) until `stop`.
  void run(std::stop_token stop);
  // Waits until no volume scan runs (tests).
  void wait_idle();
  AutoScanShared& shared() { return shared_; }

 private:
  std::string data_;
  std::string base_;
  std::string token_;
  platform::Platform& platform_;
  ScanPlaces places_;
  bool ok_ = false;
  std::uint64_t first_start_ = 0;
  AutoScanShared shared_;
  StatusMemory memory_;
  StateCache cache_;
  std::jthread scan_thread_;
};

// Starts the poller thread for this service run; a second call does nothing.
void start_poller(const std::string& data_folder, const std::string& server, const std::string& token);
// Stops the poller thread and waits for it (service shutdown, tests).
void stop_poller();

}  // namespace tasteauto
