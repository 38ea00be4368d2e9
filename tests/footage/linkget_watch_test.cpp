// The site downloader's run when its child cannot be started or watched:
// each ends the run at once with the system's own words.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/result.h"
#include "footage/linkget.h"
#include "footage/tools.h"
#include "support/tempdir.h"
#include "support/toolshim.h"

namespace {

namespace fs = std::filesystem;

TEST(SiteDownload, AStartOrWatchFailureEndsTheRun) {
  support::ScopedTempDir dir;
  const std::string target = dir.mkdir("target").string();
  linkget::LinkDownloadRequest request;
  request.tools_folder = (dir / "tools").string();
  request.choice = "video";
  request.link = "https://video.example/1";

  // Its interpreter is missing: the system's error alone, not the
  // spawner's sentence around it.
  support::install_downloader(request.tools_folder, "#!/nonexistent/interpreter\n");
  auto r = linkget::run_downloader(request, target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the downloader could not start: " + core::os_error_text(ENOENT));

  // SIGCHLD ignored: the system reaps the downloader, and asking whether it
  // ended fails. That is an error, not "still running" (which would wait
  // out the 4-hour limit).
  support::install_downloader(request.tools_folder, "#!/bin/sh\nexit 0\n");
  auto old = ::signal(SIGCHLD, SIG_IGN);
  r = linkget::run_downloader(request, target);
  ::signal(SIGCHLD, old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the downloader could not be watched: " + core::os_error_text(ECHILD));
}

}  // namespace
