#pragma once
// tasteflow: the Taste scan of one finished project inside a job (the verb
// `taste scan`): ask the brain which scan switches are on, read the project,
// build its Taste scan record and send it under the job. Prints one progress
// line per step. Runs on the caller's thread; keeps nothing between calls.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "analysis/taste.h"
#include "core/json.h"
#include "core/result.h"
#include "pipeline/http.h"

namespace tasteflow {

inline constexpr std::string_view kScanFailed = "taste_scan_failed";
inline constexpr std::string_view kNoJobText =
    "Start a job first: a Taste scan runs only inside a job with Corvane Credits held.";

// The four switches, each true only when the answer's member of that name is
// JSON true. Never fails.
taste::ScanSwitches switches_from_answer(const core::Json& answer);

// Authorization ("Bearer " + token), the client header and X-Corvane-Job.
http::Request& add_job_header(http::Request& request, std::string_view token, std::string_view job_id);

struct NoFinalCut {};
// The brain's answer, or NoFinalCut (nothing was sent).
using JobScanOutcome = std::variant<core::Json, NoFinalCut>;

// Fails with "taste_scan_failed", the text saying why (see the header of
// each step in the source).
core::Result<JobScanOutcome> run_job_scan(std::string_view server, std::string_view token, std::string_view job_id,
                                          const std::string& project_file, std::string_view project_id);

}  // namespace tasteflow
