/*
 * Takes one project's Taste scan from the first request to the brain's reply, with one agent
 * serving both requests. The job id and server address are checked before a request is made; then
 * the switches are fetched, the project is scanned and a record built under those switches is
 * posted. Each step that goes wrong ends the run with its own text, so the post happens only after
 * every earlier step succeeded.
 */
#include "taste/tasteflow.h"

#include "analysis/prscan.h"
#include "core/constants.h"
#include "core/main.h"
#include "pipeline/brain.h"

namespace tasteflow {
namespace {

using core::Json;

core::Error failure(std::string text) { return core::fail(kScanFailed, std::move(text)); }

// The "error" text of an error answer's JSON body; "" otherwise.
std::string error_text(const std::string& body) {
  // A body that isn't JSON, isn't an object or has no text under "error" gives "", and the
  // caller's message then simply ends after its colon.
  auto json = core::parse_json(body);
  if (!json || !json->is_object()) return "";
  auto it = json->find("error");
  return it != json->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

taste::ScanSwitches switches_from_answer(const Json& answer) {
  Json out = Json::object();
  for (const char* name : {"scan_footage", "scan_audio", "scan_graphics", "scan_text"}) {
    bool on = false;
    if (answer.is_object()) {
      auto it = answer.find(name);
      // A member that is 1 or "true" leaves its switch off, as does an answer that is no object at
      // all.
      on = it != answer.end() && it->is_boolean() && it->get<bool>();
    }
    out[name] = on;
  }
  return out;
}

http::Request& add_job_header(http::Request& request, std::string_view token, std::string_view job_id) {
  brain::client_header(request, "Bearer " + std::string(token));
  request.headers.push_back({std::string(constants::kJobHeader), std::string(job_id)});
  return request;
}

core::Result<JobScanOutcome> run_job_scan(std::string_view server, std::string_view token, std::string_view job_id,
                                          const std::string& project_file, std::string_view project_id) {
  // The id becomes a header value, where a line break would start another header. 200 bytes still
  // pass, 201 don't.
  if (job_id.size() > 200 || prscan::trim(job_id).empty() || job_id.find('\n') != std::string_view::npos ||
      job_id.find('\r') != std::string_view::npos)
    return failure(std::string(kNoJobText));
  auto base = brain::check_server_address(server);
  if (!base) return failure(base.error().text);
  http::AgentOptions opts;
  opts.overall_limit = std::chrono::seconds(30);
  opts.max_redirects = 5;
  http::Agent agent(opts);

  http::Request ask;
  ask.method = "GET";
  ask.url = *base + std::string(constants::kPathTasteSwitches);
  add_job_header(ask, token, job_id);
  http::Answer answer = agent.fetch(ask);
  if (!answer.ok()) return failure("the brain could not be reached, nothing was scanned: " + answer.failure().text);
  auto parsed = core::parse_json(answer.response().body);
  if (!parsed) return failure("the brain's answer: " + parsed.error().text);
  taste::ScanSwitches switches = switches_from_answer(*parsed);
  Json allowed = Json::array();
  for (const auto& [name, on] : switches.items())
    if (on == true) allowed.push_back(name);
  main::print_json(Json{{"allowed", allowed}, {"step", "switches"}});

  auto scan = prscan::scan_project(project_file);
  if (!scan) return failure("the project could not be read: " + scan.error().text);
  auto record = taste::build_scan_record(*scan, switches, project_id);
  main::print_json(Json{{"final_cut", record.has_value()}, {"step", "read"}});
  // A project without a final cut is a success with its own outcome, and the post is skipped.
  if (!record) return JobScanOutcome{NoFinalCut{}};
  main::print_json(Json{{"step", "send"}});

  http::Request send;
  send.method = "POST";
  send.url = *base + std::string(constants::kPathTasteRecords);
  add_job_header(send, token, job_id);
  send.headers.push_back({"Content-Type", "application/json"});
  send.body = core::compact(Json{{"records", Json::array({*record})}, {"schema_version", 1}});
  http::Answer sent = agent.fetch(send);
  if (!sent.ok()) {
    const http::Failure& f = sent.failure();
    // Only an answered request has a status and a body to quote: a 402 with {"error":"x"} reads
    // "the brain refused the scan (402): x".
    if (!f.answered) return failure("the scan could not be sent: " + f.text);
    return failure("the brain refused the scan (" + std::to_string(f.status) + "): " + error_text(f.body));
  }
  auto taken = core::parse_json(sent.response().body);
  // The post has already been answered as good here, so this failure doesn't mean that nothing was
  // sent.
  if (!taken) return failure("the brain's answer: " + taken.error().text);
  return JobScanOutcome{std::move(*taken)};
}

}  // namespace tasteflow
