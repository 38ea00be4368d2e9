// The shared state of one service run.
#include "pipeline/ledger.h"
#include "pipeline/runner.h"

namespace runner {
namespace {

// Builds the state shared by the steps of one service run, including a transfer agent with an
// overall limit of 120 seconds.
http::AgentOptions transfer_options() {
  http::AgentOptions o;
  o.overall_limit = std::chrono::seconds(120);
  return o;
}

}  // namespace

// `results` receives *this before construction has finished. Members are initialised in the order
// the class declares them, not in the order of this list.
ServiceShared::ServiceShared(std::string server_, std::string device_token_, std::string data_folder_,
                             crypto::Ed25519Key proof_key_, std::shared_ptr<ledger::ReplayLedger> ledger_,
                             platform::Clock& clock_, platform::Random& random_, Workers workers_)
    : server(std::move(server_)),
      device_token(std::move(device_token_)),
      data_folder(std::move(data_folder_)),
      proof_key(std::move(proof_key_)),
      clock(clock_),
      random(random_),
      workers(std::move(workers_)),
      ledger(std::move(ledger_)),
      transfer_agent(transfer_options()),
      results(*this) {}

ServiceShared::~ServiceShared() = default;

}  // namespace runner
