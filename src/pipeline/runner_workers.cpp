// Step workers: the dispatch of admitted steps and the two worker bodies.
#include <string>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"

namespace runner {
namespace {

// Routes each admitted step to the code that runs it and turns the result into a StepOutcome.
// dispatch_step loads the settings, then queues media jobs and file commands on the worker pool,
// sends Premiere calls to the lane, or answers at once. The worker bodies hold a job slot while
// working and then call finish_step. LaneChannel is the locked queue that carries steps to the
// lane.
bool is_file_command(std::string_view c) {
  return c == "file.list" || c == "file.hash" || c == "file.send" || c == "file.backup" ||
         c == "file.upload" || c == "file.receive";
}

std::string command_of(const core::Json& envelope) {
  auto it = envelope.find("command");
  return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tells a missing or non-text command from an empty one, which command_of returns alike.
bool command_is_text(const core::Json& envelope) {
  auto it = envelope.find("command");
  return it != envelope.end() && it->is_string();
}

StepOutcome unsupported() {
  return error_outcome("refused", "this command is not available", "unsupported_command");
}

}  // namespace

StepOutcome file_command_outcome(FileCommandResult result) {
  if (auto* err = std::get_if<FileError>(&result)) {
    // These two codes mean the request itself was turned down; other errors count as a failed
    // attempt.
    bool refused = err->code == "path_denied" || err->code == "invalid_arguments";
    return error_outcome(refused ? "refused" : "failed", err->message, err->code);
  }
  auto& answer = std::get<FileAnswer>(result);
  StepOutcome o = error_outcome("succeeded", "", "ok");
  o.data = std::move(answer.object);
  // The hash is added only for a non-empty body, and must be taken before the body is moved into
  // the outcome. Data that is not an object is replaced by one, so the member can be set.
  if (!answer.body.empty()) {
    if (!o.data.is_object()) o.data = core::Json::object();
    o.data["body_sha256"] = textfmt::to_hex(crypto::sha256(crypto::view(answer.body)));
  }
  o.body = std::move(answer.body);
  return o;
}

core::Json version_report_data() {
  return core::Json{{"arch", "aarch64"}, {"helper", std::string(constants::kVersion)}, {"os", "macos"}};
}

bool LaneChannel::send(LaneStep step) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // False means the step was not queued, and the caller must finish it itself.
    if (receiver_closed_ || sender_closed_) return false;
    queue_.push_back(std::move(step));
  }
  cv_.notify_one();
  return true;
}

std::optional<LaneStep> LaneChannel::receive() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !queue_.empty() || sender_closed_; });
  // Steps queued before close_sender are still handed out; none is returned only once the queue is
  // empty and the sender is closed.
  if (queue_.empty()) return std::nullopt;
  LaneStep step = std::move(queue_.front());
  queue_.pop_front();
  return step;
}

void LaneChannel::close_sender() {
  {
    std::lock_guard<std::mutex> l(mu_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

// Steps still waiting are dropped here, and later sends return false.
void LaneChannel::close_receiver() {
  std::lock_guard<std::mutex> l(mu_);
  receiver_closed_ = true;
  queue_.clear();
}

void job_thread(StepWork work) {
  StepOutcome outcome;
  {
    JobSlot slot;  // freed on every way out of the work
    outcome = work.shared->workers.media_job
                  ? work.shared->workers.media_job(*work.shared, work.settings, work.envelope)
                  : unsupported();
  }
  // Runs after the inner block, so the job slot is already free while the step is being finished.
  finish_step(*work.shared, work.envelope, work.envelope_text, std::move(outcome));
}

void file_command_thread(StepWork work) {
  StepOutcome outcome;
  {
    JobSlot slot;
    // Checked once the slot is held, so a pause or stop that came in before then still keeps the
    // command from starting.
    if (quiet::paused() || quiet::stopped()) {
      outcome = error_outcome("interrupted", quiet::kPausedText, "interrupted");
    } else if (work.shared->workers.file_command) {
      const core::Json& env = work.envelope;
      std::optional<ProjectRef> project;
      auto pid = env.find("project_id");
      if (pid != env.end() && pid->is_string()) {
        auto found = work.settings.projects.find(pid->get<std::string>());
        // The reference points into work.settings, which must stay alive and unchanged until the
        // command returns. An unknown id leaves `project` unset.
        if (found != work.settings.projects.end()) project = ProjectRef{found->first, &found->second};
      }
      auto args = env.find("arguments");
      outcome = file_command_outcome(work.shared->workers.file_command(
          command_of(env), args != env.end() ? *args : core::Json(), project,
          fsutil::join(work.shared->data_folder, "backups"), *work.shared));
    } else {
      outcome = unsupported();
    }
  }
  finish_step(*work.shared, work.envelope, work.envelope_text, std::move(outcome));
}

void dispatch_step(const std::shared_ptr<ServiceShared>& shared, const core::Json& envelope,
                   std::string_view envelope_text) {
  // Raised here once per step; finish_step lowers it.
  shared->running_steps.fetch_add(1);
  // Settings are read anew for each step, so a changed helper.json applies from the next step
  // without a restart.
  auto settings = load_settings(shared->data_folder);
  if (!settings) {
    finish_step(*shared, envelope, envelope_text,
                error_outcome("refused", settings.error().text, "ledger_unavailable"));
    return;
  }
  const std::string command = command_of(envelope);
  const bool text = command_is_text(envelope);
  // A known command whose worker is not set falls through to the unsupported answer at the end.
  if (text && command == "media.job" && shared->workers.media_job) {
    // The work owns copies of the envelope and its text, because the caller's reference and view
    // may be gone when a pool thread gets to it. `mutable` lets the lambda move them on.
    run_on_worker([work = StepWork{std::move(*settings), envelope, std::string(envelope_text), shared}]() mutable {
      job_thread(std::move(work));
    });
  } else if (text && is_file_command(command) && shared->workers.file_command) {
    run_on_worker([work = StepWork{std::move(*settings), envelope, std::string(envelope_text), shared}]() mutable {
      file_command_thread(std::move(work));
    });
  } else if (text && command == "premiere.call" && shared->lane) {
    // Only a failed send is finished here; finishing a queued step as well would lower
    // running_steps twice.
    if (!shared->lane->send(LaneStep{std::string(envelope_text), std::move(*settings), envelope})) {
      finish_step(*shared, envelope, envelope_text,
                  error_outcome("failed", "the Premiere lane has stopped: restart the Helper",
                                "tool_failed"));
    }
  } else if (text && command == "version.report") {
    StepOutcome o = error_outcome("succeeded", "", "ok");
    o.data = version_report_data();
    finish_step(*shared, envelope, envelope_text, std::move(o));
  } else {
    finish_step(*shared, envelope, envelope_text, unsupported());
  }
}

}  // namespace runner
