/*
 * Checks the Helper's self-check from its smallest part to the whole program. A readiness record
 * is computed from plain values, then from a real folder, then turned into the diagnostics text,
 * and last the verb itself is run as a separate process. That last step replaces the system's
 * `open` with a script, which reports back through files because it outlives the process that
 * started it.
 */
#include "core/selfcheck.h"

#include <gtest/gtest.h>

#include "support/program.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace {

using support::ScopedEnv;

TEST(SelfCheck, ReadinessFromItsParts) {
  struct Case {
    const char* name;
    bool folder_ok;
    std::optional<std::string> failure;
    std::optional<std::uint64_t> free;
    bool ok;
    const char* message;
  };
  // The limit is a decimal 2 GB and belongs to the accepted side. Free space that could not be
  // measured changes the message but does not fail the check, and a folder failure takes the
  // message even with plenty of space.
  const Case cases[] = {
      {"exactly 2 GB", true, std::nullopt, 2'000'000'000, true, "Ready."},
      {"one byte less", true, std::nullopt, 1'999'999'999, false, "Less than 2 GB free on the Helper's drive."},
      {"not measured", true, std::nullopt, std::nullopt, true,
       "Ready. Free space on the Helper's drive could not be measured."},
      {"the folder's message wins", false, "CV-1011: x", 5'000'000'000, false, "CV-1011: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = selfcheck::readiness(c.folder_ok, c.failure, c.free);
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["data_folder_ok"], c.folder_ok);
    // An unmeasured size is a JSON null, not zero.
    EXPECT_EQ(r["free_bytes"], c.free ? core::Json(*c.free) : core::Json());
  }
  // Compares the whole record, so an added, renamed or dropped member fails here even if the
  // checks above still pass.
  EXPECT_EQ(core::compact(selfcheck::readiness(true, std::nullopt, 2'000'000'000)),
            R"({"arch":"aarch64","data_folder_ok":true,"free_bytes":2000000000,"helper":"0.5.9","message":"Ready.",)"
            R"("ok":true,"os":"macos"})");
}

TEST(SelfCheck, AFileWhereTheDataFolderBelongs) {
  support::ScopedTempDir dir;
  dir.write("data", "a file");
  auto r = selfcheck::self_check_report((dir / "data").string());
  EXPECT_EQ(r["data_folder_ok"], false);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "CV-1011: Something on this PC stopped this step. Check the drive and try again.");
  EXPECT_TRUE(r["free_bytes"].is_number());  // still measured
  // Neither "new" nor "new/data" exists yet, so the report has to make both, and its write probe
  // must be gone afterwards.
  auto good = selfcheck::self_check_report((dir / "new/data").string());
  EXPECT_EQ(good["data_folder_ok"], true);
  EXPECT_FALSE(std::filesystem::exists(dir / "new/data/.write-check"));
}

TEST(SelfCheck, DiagnosticsSumUpTheLastInstall) {
  support::ScopedTempDir dir;
  // All three variables point into the temp folder, so the text depends on the files written here
  // and not on the Helper installed for the user running the test.
  ScopedEnv home("HOME", dir.str()), config("CORVANE_CONFIG_DIR", (dir / "config").string()),
      data("CORVANE_DATA_DIR", (dir / "support").string());
  // One step for each outcome: a failed step is a warning only where "required" is false, and the
  // helper step, which lacks that member, counts as FAILED. The failed panel's "copied" is
  // replaced by the CV-1011 sentence, the passing bridge's "x" is shown as it stands, and a
  // missing detail leaves the line empty.
  dir.write("config/install_report.json",
            R"({"time":"Sat, 26 Dec 2026 10:00:00 GMT","steps":[{"step":"panel","ok":false,"required":false,)"
            R"("detail":"copied"},{"step":"bridge","ok":true,"detail":"x"},{"step":"helper","ok":false}]})");
  // Shown in decimal gigabytes with one digit: 123.456789 becomes 123.5.
  auto record = selfcheck::readiness(true, std::nullopt, 123'456'789'000);
  // The update line is expected only when folder "d" is passed in. The text made without a folder
  // has none, although this file already exists.
  dir.write("d/update/status.json", R"({"state":"ready","version":"0.6.0"})");
  const std::string text = selfcheck::diagnostics_text(record, std::nullopt);
  EXPECT_NE(selfcheck::diagnostics_text(record, (dir / "d").string()).find("\r\nAutomatic update: ready 0.6.0\r\n"),
            std::string::npos);
  EXPECT_EQ(text,
            "Corvane diagnostics (macos)\r\n\r\nCorvane Helper 0.5.9: Ready.\r\n"
            "Free space on the Helper's drive: 123.5 GB\r\nSigned in on this PC: no\r\n\r\n"
            "Last install (Sat, 26 Dec 2026 10:00:00 GMT):\r\n"
            "  WARNING  panel: CV-1011: Something on this PC stopped this step. Check the drive and try again.\r\n"
            "  OK       bridge: x\r\n  FAILED   helper: \r\n\r\n"
            "If a step failed, run the Corvane installer again to repair it.\r\n");
}

TEST(SelfCheck, TheVerbsExitCodes) {
  support::ProgramOptions no_home;
  // nullopt takes HOME out of the environment. With no --data either, the run has no folder to
  // measure, so free_bytes is null here, unlike in the case of the file above.
  no_home.env = {{"HOME", std::nullopt}};
  auto r = support::run_helper({"self-check", "--open"}, no_home);
  EXPECT_EQ(r.exit_code, 1);
  auto line = core::parse_json(r.out);
  ASSERT_TRUE(line.ok()) << r.out;
  EXPECT_EQ((*line)["message"], "CV-1011: Something on this PC stopped this step. Check the drive and try again.");
  EXPECT_EQ((*line)["free_bytes"], nullptr);

  // `open` records its arguments and what its streams are, then stays
  // until the test lets it go: self-check neither waits for it nor ends it.
  support::ScopedTempDir dir;
  // Each record is written under a ".part" name and then renamed, so the waiting test never reads
  // half a file. The 300-second end keeps the script from staying behind if the test stops before
  // writing "go".
  dir.write("tools/open",
            "#!/usr/bin/python3\n"
            "import os, sys, time\n"
            "here = os.path.dirname(sys.argv[0])\n"
            "null = os.stat('/dev/null')\n"
            "def kind(fd):\n"
            "    st = os.fstat(fd)\n"
            "    return 'null' if (st.st_dev, st.st_ino) == (null.st_dev, null.st_ino) else 'other'\n"
            "def record(name, text):\n"
            "    open(os.path.join(here, name + '.part'), 'w').write(text)\n"
            "    os.replace(os.path.join(here, name + '.part'), os.path.join(here, name))\n"
            "record('open.log', ' '.join(sys.argv[1:]) + '\\n' + ' '.join(kind(fd) for fd in (0, 1, 2)) + '\\n')\n"
            "end = time.monotonic() + 300\n"
            "while not os.path.exists(os.path.join(here, 'go')) and time.monotonic() < end:\n"
            "    time.sleep(0.05)\n"
            "record('finished', 'yes')\n");
  std::filesystem::permissions(dir / "tools/open", std::filesystem::perms::owner_all);
  support::ProgramOptions opts;
  opts.env = {{"HOME", dir.str()}, {"CORVANE_TEST_TOOLS_DIR", (dir / "tools").string()}};
  auto ok = support::run_helper({"self-check", "--data", (dir / "d").string(), "--open"}, opts);
  auto rec = core::parse_json(ok.out);
  ASSERT_TRUE(rec.ok()) << ok.out;
  // The free space is that of the real drive, so the exit code is compared with the record and not
  // with a fixed number.
  EXPECT_EQ(ok.exit_code, (*rec)["ok"].get<bool>() ? 0 : 1);
  EXPECT_EQ(dir.read("d/Corvane diagnostics.txt").rfind("Corvane diagnostics (macos)\r\n", 0), 0u);
  ASSERT_TRUE(support::wait_for_file(dir / "tools/open.log"));
  EXPECT_EQ(dir.read("tools/open.log"), "-e " + (dir / "d/Corvane diagnostics.txt").string() + "\nnull null null\n");
  // Written only after run_helper has returned, so "finished" can appear only if the script lived
  // on past self-check.
  dir.write("tools/go", "");
  EXPECT_TRUE(support::wait_for_file(dir / "tools/finished")) << "open was ended with self-check";
}

}  // namespace
