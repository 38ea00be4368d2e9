// The taste verbs as a new user tries them, on folders made at test time.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "support/program.h"
#include "support/prproj.h"
#include "support/tempdir.h"

using core::Json;

namespace {

// Splits the helper's output into one JSON value per line. A line that does not parse fails the
// test but is left out of the result, so later indexes move up by one.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> v;
  std::size_t from = 0;
  while (from < out.size()) {
    std::size_t nl = out.find('\n', from);
    auto j = core::parse_json(out.substr(from, nl - from));
    EXPECT_TRUE(j.ok()) << out.substr(from, nl - from);
    if (j.ok()) v.push_back(*j);
    // A last line without a newline is still read, because substr stops at the end of the text.
    // After a final newline the loop ends, so no empty entry is added.
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return v;
}

}  // namespace

TEST(TasteVerbs, DryRunStatusAndControl) {
  support::ScopedTempDir home, work;
  support::SequenceSpec s;
  s.name = "Final V2";
  s.video = {{{support::ClipSpec{0, 3}, support::ClipSpec{3, 5}}, {}}};
  work.write("Acme/Premiere/Spot.prproj", support::gzip(support::project_xml({s})));
  // This project has no sequence, so it is counted under nothing_to_learn while Spot is the one
  // sent.
  work.write("Acme/Premiere/Rough.prproj", "<Project/>");
  support::ProgramOptions opts;
  opts.env["HOME"] = home.str();
  std::string data = (home / "data").string();
  // Both rounds share one data folder, so the second sees what the first remembered. Its status
  // still says one sent, although it writes no record.
  for (int round = 0; round < 2; ++round) {
    auto r = support::run_helper({"taste", "scan-all", "--dry-run", "--root", work.str(), "--data", data}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["step"], "finding");
    Json last = lines.back();
    EXPECT_EQ(last["dry_run"], true);
    EXPECT_EQ(last["status"]["phase"], "done");
    EXPECT_EQ(last["status"]["sent"], 1);
    EXPECT_EQ(last["status"]["nothing_to_learn"], 1);
    std::string records = support::read_file(last["records"].get<std::string>());
    // The file holds only this run's records: the second run passes over the
    // unchanged project that the first one sent.
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), round == 0 ? 1 : 0) << records;
    EXPECT_EQ(last["records"], data + "/taste scan dry run/taste scan/dry run.jsonl");
  }
  // The real walk's status is untouched by the dry run.
  auto status = support::run_helper({"taste", "status", "--data", data}, opts);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(lines_of(status.out).at(0)["phase"], "not started");
  auto control = support::run_helper({"taste", "control", "pause", "--data", data}, opts);
  // The reply and the control file are compared exactly: the file holds the bare word with no
  // newline.
  EXPECT_EQ(control.out, "{\"control\":\"pause\",\"ok\":true}\n");
  EXPECT_EQ(support::read_file(data + "/taste scan/control"), "pause");
  // A control word that is not accepted ends with 2, unlike the failures below, which end with 3.
  auto stop_word = support::run_helper({"taste", "control", "Stop", "--data", data}, opts);
  EXPECT_EQ(stop_word.exit_code, 2);
  auto no_roots = support::run_helper({"taste", "scan-all", "--dry-run", "--data", data}, opts);
  EXPECT_EQ(no_roots.exit_code, 3);
  auto no_signin = support::run_helper({"taste", "scan", "--project", "a.prproj", "--project-id", "C/S", "--data", data},
                                       opts);
  EXPECT_EQ(no_signin.exit_code, 3);
  // The file exists but is plain project text. The refusal must show both in the exit code and as
  // a JSON line on standard output, so that a caller reading either one learns of it.
  auto not_psd = support::run_helper({"taste", "psd", (work / "Acme/Premiere/Rough.prproj").string(), "--data", data},
                                     opts);
  EXPECT_EQ(not_psd.exit_code, 3);
  EXPECT_EQ(lines_of(not_psd.out).at(0)["ok"], false);
}
