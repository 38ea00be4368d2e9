#include "core/main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/program.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using support::run_helper;
using support::ScopedTempDir;

namespace {

const std::string kUsage =
    "Corvane Helper 0.5.9\n"
    "usage: corvane-helper --version | version | self-check [--data <folder>] [--open] | install-system "
    "[--app <folder>] | uninstall-system [--app <folder>] [--settings] | signin --server <url> [--data "
    "<folder>] [--status-file <file>] | account [--data <folder>] | signout [--data <folder>] | luts "
    "[--projects-root <dir>] | setup choices | setup apply --location <loc> | --workspace <dir> [--data "
    "<folder>] | handoff <project folder> [--copy] [--prproj <file>] | link download --into <shoot dir> "
    "--key <Client/Shoot> --choice <choice> [--confirmed] [--client-references] -- <url> | footage add "
    "--into <project dir> [--move] [--card|--drop] [--projects-root <dir>] [--] <files or folders...> | "
    "tools [status|download [--tool ffmpeg|yt-dlp] [--from-folder <dir>] [--force]] [--root <dir>] | "
    "taste scan --project <file.prproj> --project-id <Client/Shoot> --job <job id> [--data <folder>] | "
    "update status [--data <folder>] | run [--data <folder>] [--token-stdin] [--stop-with-premiere]\n";

const std::string kWrongStart = "CV-1014: Corvane was started the wrong way. Install Corvane again.";
const std::string kThisPc = "CV-1011: Something on this PC stopped this step. Check the drive and try again.";

std::string error_line(const std::string& code, const std::string& text, bool with_ok) {
  return "{\"code\":\"" + code + "\",\"error\":\"" + text + "\",\"message\":\"" + text + "\"" +
         (with_ok ? ",\"ok\":false}" : "}") + "\n";
}

// Captures what this process writes to standard output while it lives.
class CaptureStdout {
 public:
  CaptureStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    path_ = (dir_ / "out").string();
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CaptureStdout() { restore(); }
  std::string text() {
    restore();
    return support::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  ScopedTempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace

TEST(MainOptions, LookupsFollowTheFirstOccurrence) {
  const main::Args args = {"luts", "--data", "/a", "--data", "/b", "--flag", "--empty", "", "--last"};
  EXPECT_EQ(main::option_value(args, "--data"), "/a");
  EXPECT_EQ(main::option_value(args, "--empty"), "");
  EXPECT_EQ(main::option_value(args, "--flag"), "--empty");  // a value may begin with "--"
  EXPECT_EQ(main::option_value(args, "--last"), std::nullopt);
  EXPECT_EQ(main::option_value(args, "--none"), std::nullopt);
  EXPECT_EQ(main::option_value({"x", "--data"}, "--data"), std::nullopt);
  // Only the first occurrence counts, even when a later one has a value.
  EXPECT_EQ(main::option_value({"x", "--d", "--d"}, "--d"), "--d");
  EXPECT_TRUE(main::has_flag(args, "--last"));
  EXPECT_FALSE(main::has_flag(args, "--Flag"));
  EXPECT_EQ(main::find_arg(args, "--data"), 1u);
}

TEST(MainFolders, DefaultDataFolderAndSmallLookups) {
  const char* old = std::getenv("HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/Users/editor", 1);
  EXPECT_EQ(main::default_data_folder(), "/Users/editor/Library/Application Support/Corvane/Helper");
  EXPECT_EQ(main::data_folder_of({"x", "--data", "/tmp/h"}), "/tmp/h");
  EXPECT_EQ(main::data_folder_of({"x", "--data"}), "/Users/editor/Library/Application Support/Corvane/Helper");
  EXPECT_EQ(main::data_folder_of({"x", "--data", ""}), "");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(main::default_data_folder(), "Library/Application Support/Corvane/Helper");
  ::unsetenv("HOME");
  EXPECT_EQ(main::default_data_folder(), std::nullopt);
  if (saved) ::setenv("HOME", saved->c_str(), 1);

  EXPECT_EQ(main::diagnostics_file_path("/d"), "/d/Corvane diagnostics.txt");
  EXPECT_EQ(main::brand_folder_beside("/p/Client/Shoot"), "/p/Client/_Brand");
  EXPECT_EQ(main::brand_folder_beside("Shoot"), "_Brand");
  EXPECT_EQ(main::brand_folder_beside("/"), std::nullopt);
  EXPECT_EQ(main::default_service_name(), "Corvane Helper");
}

TEST(MainPrinting, FailureTextsAreRewrittenOnACopy) {
  core::Json answer = {{"ok", false}, {"error", "disk full"}};
  core::Json nested = {{"b", {{"state", "failed"}, {"note", "Not found: /x"}}}, {"a", "\n\"\x01"}};
  CaptureStdout capture;
  main::print_json(answer);
  main::print_record_line(nullptr, nested);
  main::print_text_line("Corvane Helper 0.5.9");
  main::print_text_line("{ \"z\": 1,  \"a\": \"kept as typed\" }");
  main::print_text_line("{ \"z\": 1, \"error\": \"disk full\" }");
  main::print_json_and_drop(core::Json{{"x", 1.0}, {"n", 2}});
  std::string out = capture.text();
  EXPECT_EQ(out,
            "{\"error\":\"" + kThisPc + "\",\"ok\":false}\n"
            "{\"a\":\"\\n\\\"\\u0001\",\"b\":{\"note\":\"CV-1011: This footage can't be found. Check that its drive "
            "is connected.\",\"state\":\"failed\"}}\n"
            "Corvane Helper 0.5.9\n"
            "{ \"z\": 1,  \"a\": \"kept as typed\" }\n"
            "{\"error\":\"" + kThisPc + "\",\"z\":1}\n"
            "{\"n\":2,\"x\":1.0}\n");
  EXPECT_EQ(answer["error"], "disk full");  // the caller's value is unchanged
}

// Other numbers than whole ones take their shortest round-trip digits, with
// a fraction or an exponent that has no "+" and no leading zeros.
TEST(MainPrinting, NumberForms) {
  struct Case {
    core::Json value;
    std::string text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {123.45, "123.45"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {2.5e20, "2.5e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {5, "5"},
      {-3, "-3"},
      {std::uint64_t(18446744073709551615u), "18446744073709551615"},
      {core::Json{{"b", {1.5, {{"c", 2.0}}}}, {"a", "x"}}, "{\"a\":\"x\",\"b\":[1.5,{\"c\":2.0}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(main::to_compact_text(c.value), c.text) << c.text;
}

TEST(MainErrors, ErrorFieldsAndCodedText) {
  auto body = main::add_error_fields(usererr::UserErrorKind::Download, "Not found: x", core::Json{{"tool", "ffmpeg"}});
  const std::string text = "CV-1012: This footage can't be found. Check that its drive is connected.";
  EXPECT_EQ(body, (core::Json{{"code", "CV-1012"}, {"error", text}, {"message", text}, {"tool", "ffmpeg"}}));
  EXPECT_EQ(main::coded_error_text("disk full"), kThisPc);
}

TEST(MainCommandLine, UsageText) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nope"},
      {"Version"},
      {"--data", "/tmp/h", "run"},
      {"update"},
      {"update", "nope"},
      {"link"},
      {"link", "upload"},
      {"footage"},
      {"footage", "move"},
      {"taste"},
      {"taste", "walk"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_helper(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(MainCommandLine, OutReplacesStandardOutput) {
  ScopedTempDir dir;
  const std::string file = (dir / "out.txt").string();
  auto r = run_helper({"--out", file, "version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(support::read_file(file), "Corvane Helper 0.5.9\n");

  // An existing file is emptied first; two --out: the first wins, the second
  // stays an ordinary argument.
  dir.write("a.txt", std::string(100, 'x'));
  const std::string second = (dir / "b.txt").string();
  r = run_helper({"version", "--out", (dir / "a.txt").string(), "--out", second});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(dir.read("a.txt"), "Corvane Helper 0.5.9\n");
  EXPECT_FALSE(fs::exists(second));

  // A value of exactly "-" is a file name.
  support::ProgramOptions in_dir;
  in_dir.cwd = dir.str();
  r = run_helper({"version", "--out", "-"}, in_dir);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(dir.read("-"), "Corvane Helper 0.5.9\n");

  // Error lines go to the file too.
  r = run_helper({"--out", file, "setup"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(support::read_file(file), error_line("CV-1014", kWrongStart, false));
}

TEST(MainCommandLine, UnusableOutEndsWithTwoAndPrintsNothing) {
  ScopedTempDir dir;
  dir.write("file", "x");
  const std::vector<std::vector<std::string>> cases = {
      {"version", "--out"},
      {"--out", "--data", "version"},
      {"--out", "", "version"},
      {"--out", (dir / "file/sub.txt").string(), "version"},
      {"--out", dir.str(), "version"},
      {"--out", (dir / "x").string()},  // the file is made, then no verb: usage
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_helper(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    if (args.size() == 2 && args[0] == "--out") {
      EXPECT_EQ(r.err, kUsage);
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(MainCommandLine, VerbsOwnUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::optional<std::string>> env = {};
  };
  const std::string wrong_fields = error_line("CV-1014", kWrongStart, false);
  const std::string wrong_ok = error_line("CV-1014", kWrongStart, true);
  // The program opens its log in the data folder before it looks at the rest.
  ScopedTempDir dir;
  const std::string data = dir.str();
  const Case cases[] = {
      {{"setup"}, wrong_fields},
      {{"setup", "list"}, wrong_fields},
      {{"setup", "apply"}, wrong_fields},
      {{"setup", "apply", "--location", "desktop", "--workspace", "/x"}, wrong_fields},
      {{"handoff"}, wrong_fields},
      {{"handoff", "--copy"}, wrong_fields},
      {{"link", "download", "--into", "/s", "--key", "C/S", "--", "https://x"}, wrong_fields},
      {{"link", "download", "--into", "/s", "--key", "C/S", "--choice", "video", "--"}, wrong_fields},
      {{"footage", "in-place", "--into", "P", "--key"}, wrong_ok},
      {{"footage", "in-place", "--into", "P", "--key", "C/S"}, wrong_ok},
      {{"taste", "scan", "--project", "a.prproj"}, wrong_ok},
      {{"taste", "control", "--data", data}, wrong_ok},
      {{"taste", "control", "restart", "--data", data}, wrong_ok},
      {{"taste", "scan-all", "--root", "/Volumes/A", "--data", data}, wrong_ok},
      {{"taste", "psd"}, wrong_ok},
      {{"taste", "status"}, error_line("CV-1011", kThisPc, true), {{"HOME", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    support::ProgramOptions opts;
    opts.env = c.env;
    auto r = run_helper(c.args, opts);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  auto apply = run_helper({"update", "apply", "--data", data, "--installer", "/i.pkg"});
  EXPECT_EQ(apply.exit_code, 2);
  EXPECT_EQ(apply.out, "");
  EXPECT_EQ(apply.err, "usage: update apply --data <folder> --installer <file> --helper <program>\n");
}

// An exception that nothing catches takes the crash path: the one crash
// line, no report of the runtime's own.
TEST(MainCrashPathDeathTest, UncaughtExceptionGivesOnlyTheCrashLine) {
  EXPECT_EXIT(
      {
        core::set_main_thread();
        main::install_panic_hooks();
        try {
          throw std::runtime_error("boom");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "^Error CV-1009\\. Can't reach Corvane right now\\.\n$");
}

TEST(MainCommandLine, CrashPathEndsTheProcessWithOneLine) {
  const std::string line = "Error CV-1009. Can't reach Corvane right now.\n";
  // An argument that is not UTF-8, wherever it stands.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version", "\xFF"},
                                               std::vector<std::string>{"\xC3("}}) {
    auto r = run_helper(args);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
  }
  // A standard output that cannot be written.
  auto full = run_helper({"--out", "/dev/full", "version"});
  EXPECT_EQ(full.signal, SIGABRT);
  EXPECT_EQ(full.err, line);
}
