// `update apply` and `update status` of the real program, with a fake
// installer and a fake Helper to start again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fd.h"
#include "core/json.h"
#include "lifecycle/autoupdate.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "support/updatekit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::wait_for_file;

// Gives the owner read, write and run rights and takes all others away. The run right is needed
// because these scripts are started by path, through their first line. The body follows that line
// directly, so it must be whole Python source.
void write_script(const support::ScopedTempDir& dir, const std::string& rel, const std::string& body) {
  dir.write(rel, "#!/usr/bin/python3\n" + body);
  fs::permissions(dir / rel, fs::perms::owner_all);
}

// Each test starts from a downloaded package, a status record that matches it and two fake
// programs. The fakes leave files behind, so a test knows that one ran because installer.args or
// helper.args exists, and that it did not because the file is missing.
class UpdateApply : public ::testing::Test {
 protected:
  UpdateApply() {
    dir_.write("keys.json", signer_.keys_json());
    // HOME for the run. It starts out empty, so the Helper given with --helper is the one started;
    // TheInstalledProgramIsStartedWhenThere puts a program in it.
    fs::create_directories(dir_ / "home");
    // The installer records its arguments, prints a line and ends with the
    // code in its code file (0 without one).
    write_script(dir_, "fake/installer",
                 "import os, sys\n"
                 "open(" + quoted("installer.args") + ", 'w').write(' '.join(sys.argv[1:]))\n"
                 "print('installer output')\n"
                 "code = " + quoted("installer.code") + "\n"
                 "sys.exit(int(open(code).read()) if os.path.exists(code) else 0)\n");
    write_script(dir_, "fake/helper", records_args("helper.args"));
    dir_.write("data/update/Corvane-0.6.0.pkg", package_);
    // The record that the run finds on disk. Its release carries the SHA-256 and size (13 bytes)
    // of package_, the same bytes written to pkg(), so the untouched package passes the check.
    // installer_code stays null until a run fills it in.
    status_ = {{"state", "installing"},
               {"version", "0.6.0"},
               {"started", autoupdate::now_secs()},
               {"installer_code", nullptr},
               {"file", pkg()},
               {"release", signer_.release("0.6.0", support::sha256_hex(package_), package_.size())}};
    write_status(status_);
  }
  // A path as a Python string in single quotes. Nothing is escaped, so the path must hold no quote
  // and no backslash.
  std::string quoted(const std::string& rel) const { return "'" + (dir_ / rel).string() + "'"; }
  // A script body that writes its arguments into `rel`, whole: under another
  // name first, then renamed, since the test reads the file once it exists.
  std::string records_args(const std::string& rel) const {
    // CPython closes the unnamed file as soon as the write statement ends, so the text is complete
    // before os.replace gives it its final name.
    return "import os, sys\nopen(" + quoted(rel + ".part") + ", 'w').write(' '.join(sys.argv[1:]))\n"
           "os.replace(" + quoted(rel + ".part") + ", " + quoted(rel) + ")\n";
  }
  std::string data() const { return (dir_ / "data").string(); }
  // Must be the same text as "file" in the status record: the update runs only for the recorded
  // file.
  std::string pkg() const { return (dir_ / "data/update/Corvane-0.6.0.pkg").string(); }
  void write_status(const core::Json& s) const { dir_.write("data/update/status.json", core::compact(s)); }
  core::Json status() const { return core::Json::parse(dir_.read("data/update/status.json")); }

  // Runs the real program as its own process, with the environment pointing it at the fake
  // installer and the test keys. `installer` is the package path to install, not the fake
  // installer program.
  support::ProgramRun apply(const std::string& installer) {
    support::ProgramOptions opts;
    opts.env["HOME"] = (dir_ / "home").string();
    opts.env["CORVANE_TEST_INSTALLER"] = (dir_ / "fake/installer").string();
    opts.env["CORVANE_TEST_UPDATE_KEYS"] = (dir_ / "keys.json").string();
    return support::run_helper({"update", "apply", "--data", data(), "--installer", installer, "--helper",
                                (dir_ / "fake/helper").string()},
                               opts);
  }

  support::ScopedTempDir dir_;
  support::UpdateSigner signer_;
  std::string package_ = "package bytes";
  // Kept as a member because a run rewrites the record on disk. A test that applies twice writes
  // this one back in between.
  core::Json status_;
};

TEST_F(UpdateApply, RunsTheInstallerAndStartsTheHelperAgain) {
  auto r = apply(pkg());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The installer does print a line, but it belongs in install.log and must not reach the
  // program's own output.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir_.read("installer.args"), "-pkg " + pkg() + " -target CurrentUserHomeDirectory");
  EXPECT_EQ(dir_.read("data/update/install.log"), "installer output\n");
  auto s = status();
  // A finished run keeps the state "installing". What tells it from a running one is that
  // installer_code is now a number and "finished" is set.
  EXPECT_EQ(s["state"], "installing");
  EXPECT_EQ(s["installer_code"], 0);
  EXPECT_TRUE(s["finished"].is_number_integer());
  // The Helper runs on its own and may write its file after the update has returned, so the test
  // waits. The assert stops the test here, since the next line reads the file.
  ASSERT_TRUE(wait_for_file(dir_ / "helper.args"));
  EXPECT_EQ(dir_.read("helper.args"), "run --data " + data());

  // `update status` shows the same record.
  auto shown = support::run_helper({"update", "status", "--data", data()});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out, core::compact(s) + "\n");
}

TEST_F(UpdateApply, AFailingInstallerIsRecorded) {
  dir_.write("installer.code", "5");
  auto r = apply(pkg());
  // The program ends with 1 whatever the installer's code was; the code itself, 5, is found only
  // in the status record. The Helper is started again after a failure too.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(status()["installer_code"], 5);
  EXPECT_TRUE(wait_for_file(dir_ / "helper.args"));
}

TEST_F(UpdateApply, OnlyTheDownloadedUpdateRuns) {
  // Another file than the downloaded one: refused, nothing removed.
  dir_.write("elsewhere/Corvane-0.6.0.pkg", package_);
  // Name and bytes are those of the real package, so the path alone is the reason for the refusal.
  auto r = apply((dir_ / "elsewhere/Corvane-0.6.0.pkg").string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/Corvane-0.6.0.pkg"));
  EXPECT_TRUE(fs::exists(pkg()));
  EXPECT_FALSE(fs::exists(dir_ / "installer.args"));
  EXPECT_TRUE(wait_for_file(dir_ / "helper.args"));

  // A package changed since it was checked: removed, never run, and the
  // last run's log stays as it was.
  fs::remove(dir_ / "helper.args");
  // The refusal above left the state "idle", so the "installing" record has to be put back or the
  // second run would not get as far as the package check.
  write_status(status_);
  // As long as the original, 13 bytes, so the size still fits and only the SHA-256 can show the
  // change.
  dir_.write("data/update/Corvane-0.6.0.pkg", "package byteZ");
  dir_.write("data/update/install.log", "the last run");
  r = apply(pkg());
  EXPECT_EQ(r.exit_code, 1);
  // A code of the update itself: the installer never ran, as the missing installer.args shows
  // below.
  EXPECT_EQ(status()["installer_code"], -8);
  EXPECT_FALSE(fs::exists(pkg()));
  EXPECT_EQ(dir_.read("data/update/install.log"), "the last run");
  EXPECT_FALSE(fs::exists(dir_ / "installer.args"));
  EXPECT_TRUE(wait_for_file(dir_ / "helper.args"));
}

TEST_F(UpdateApply, TheInstallLogIsNeverWrittenThroughALink) {
  dir_.write("outside.txt", "keep");
  fs::create_symlink(dir_ / "outside.txt", dir_ / "data/update/install.log");
  auto r = apply(pkg());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(dir_.read("outside.txt"), "keep");
  // The link itself must be gone, with a plain file in its place. Checking only the text of
  // install.log would also pass if it had been written through the link.
  EXPECT_FALSE(fs::is_symlink(dir_ / "data/update/install.log"));
  EXPECT_EQ(dir_.read("data/update/install.log"), "installer output\n");
  EXPECT_TRUE(wait_for_file(dir_ / "helper.args"));
}

// The installer's output and errors go into install.log itself: a child of
// the installer that keeps both streams open holds nothing of ours.
TEST_F(UpdateApply, TheInstallerWritesIntoTheLogItself) {
  // Each print is flushed because Python buffers standard output when it goes to a file; without
  // that, "to stdout" could land after "to stderr". The sleep process inherits both streams for
  // 600 seconds, so an update that waited for their end would hang here.
  write_script(dir_, "fake/installer",
               "import os, subprocess, sys\n"
               "print('to stdout', flush=True)\n"
               "print('to stderr', file=sys.stderr, flush=True)\n"
               "print('stdin is', 'null' if os.fstat(0).st_rdev == os.stat('/dev/null').st_rdev else 'other',"
               " flush=True)\n"
               "g = subprocess.Popen(['/bin/sleep', '600'])\n"
               "open(" + quoted("grandchild.pid") + ", 'w').write(str(g.pid))\n");
  // Declared before the run so that the sleeping process is ended however the test leaves. The pid
  // > 0 test matters: atoi gives 0 for an empty file, and kill with 0 would signal the test's own
  // process group.
  struct KillGrandchild {
    const support::ScopedTempDir& dir;
    ~KillGrandchild() {
      if (int pid = std::atoi(dir.read("grandchild.pid").c_str()); pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_grandchild{dir_};
  auto r = apply(pkg());
  EXPECT_EQ(r.exit_code, 0) << "update apply was held: " << r.err;
  EXPECT_EQ(dir_.read("data/update/install.log"), "to stdout\nto stderr\nstdin is null\n");
  EXPECT_EQ(status()["installer_code"], 0);
  EXPECT_TRUE(wait_for_file(dir_ / "helper.args"));
}

TEST_F(UpdateApply, TheInstalledProgramIsStartedWhenThere) {
  // The place under HOME where the installed program is looked for. It records into a file of its
  // own, so the test can tell which of the two Helpers was started.
  write_script(dir_, "home/Applications/Corvane/helper/corvane-helper", records_args("installed.args"));
  EXPECT_EQ(apply(pkg()).exit_code, 0);
  ASSERT_TRUE(wait_for_file(dir_ / "installed.args"));
  EXPECT_EQ(dir_.read("installed.args"), "run --data " + data());
  EXPECT_FALSE(fs::exists(dir_ / "helper.args"));
}

// The two time limits, in this process with short limits.
TEST_F(UpdateApply, TimeLimits) {
  ::setenv("CORVANE_TEST_INSTALLER", (dir_ / "fake/slow").c_str(), 1);
  ::setenv("CORVANE_TEST_UPDATE_KEYS", (dir_ / "keys.json").c_str(), 1);
  // Sleeps 30 seconds, far past the limits set below, so only being stopped can end it in time.
  write_script(dir_, "fake/slow", "import time\ntime.sleep(30)\n");
  // The limits live in this process, which is why the test calls apply_update directly instead of
  // running the program.
  autoupdate::set_apply_limits_for_test({std::chrono::milliseconds(600), std::chrono::milliseconds(400)});
  const std::string helper = (dir_ / "fake/helper").string();

  // A Helper that still holds helper.lock: the update waits for the next time.
  {
    // flock belongs to the open file, not to the process, so this lock also blocks apply_update's
    // own open of the same file. Closing `held` at the end of the block frees it for the second
    // half.
    core::Fd held(::open((dir_ / "data/helper.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // Putting the update off is no failure: the result is 0 and the state goes back to "ready".
    EXPECT_EQ(autoupdate::apply_update(data(), pkg(), helper), 0);
    auto s = status();
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["message"], "Corvane was still running: the update installs next time");
    EXPECT_FALSE(fs::exists(dir_ / "helper.args"));  // nothing started again
  }

  // An installer that runs too long is stopped.
  write_status(status_);
  // The same code is returned and recorded, and the Helper is still started again.
  EXPECT_EQ(autoupdate::apply_update(data(), pkg(), helper), -9);
  EXPECT_EQ(status()["installer_code"], -9);
  EXPECT_TRUE(wait_for_file(dir_ / "helper.args"));
  // Limits and environment belong to the whole process, so they are put back for the tests that
  // run after this one.
  autoupdate::set_apply_limits_for_test({});
  ::unsetenv("CORVANE_TEST_INSTALLER");
  ::unsetenv("CORVANE_TEST_UPDATE_KEYS");
}

}  // namespace
