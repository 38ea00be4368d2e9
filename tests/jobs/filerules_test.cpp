/*
 * Checks the exact words and the order of the argument rules for the file commands. Each row of
 * the first test goes from JSON text through core::parse_json to filerules::argument_problems, and
 * only the front of the returned list is compared, so which rule speaks first is part of what is
 * tested. No file or project is needed for that, as these rules look at the command name and the
 * argument values alone. The second test goes through files::run_file_command and shows that the
 * same check answers before the project is looked at.
 */
#include "jobs/filerules.h"

#include <gtest/gtest.h>

#include "jobs/files.h"

namespace {

// A well-formed digest: 64 characters, all lowercase hex. Rows about other fields use it so that
// sha256 cannot be the first problem they meet.
const std::string kHex(64, 'a');

// The footage rows judge the path by its text. A path in 02_photos passes when head is at most
// 262144 (256 KiB), and is refused at 262145 or with no head; a clip in 01_raw_video is refused
// even with head 10. A _client path passes for file.send but not for file.upload, while a
// _previews path passes for both.
TEST(FileRules, TheFirstProblemOfEachStep) {
  struct Case {
    const char* command;
    // Owned text, because many rows join pieces at run time; a plain pointer into such a temporary
    // would dangle once the table is built.
    std::string args;
    std::string first;  // "" when the arguments pass
  };
  const std::string h = kHex;
  const Case cases[] = {
      {"file.delete", "{}", "not a file command"},
      {"file.list", "[]", "arguments must be an object"},
      {"file.receive", R"({"zeta":1,"path":"03_audio/a.wav","sha256":")" + h + R"(","size":1,"extra":2})",
       "no field extra"},
      // Unknown keys come before missing ones, and only the first missing field is named.
      {"file.send", R"({"x":1})", "no field x"},
      {"file.send", "{}", "missing field max_bytes"},
      {"file.upload", R"({"path":"a.mov"})", "missing field job"},
      {"file.receive", R"({"path":"03_audio/a.wav","size":1})", "missing field sha256"},
      {"file.list", R"({"dir":""})", "missing field depth"},
      // Depth and the other whole numbers.
      {"file.list", R"({"dir":"","depth":8})", ""},
      {"file.list", R"({"dir":"","depth":0})", "depth must be a whole number from 1 to 8"},
      {"file.list", R"({"dir":"","depth":9})", "depth must be a whole number from 1 to 8"},
      {"file.list", R"({"dir":"","depth":-1})", "depth must be a whole number from 1 to 8"},
      {"file.list", R"({"dir":"","depth":2.0})", "depth must be a whole number from 1 to 8"},
      {"file.list", R"({"dir":"","depth":"2"})", "depth must be a whole number from 1 to 8"},
      {"file.list", R"({"dir":"/abs","depth":2})", "dir must be empty (the project) or a project path"},
      {"file.list", R"({"dir":"a/../b","depth":2})", "dir must be empty (the project) or a project path"},
      {"file.receive", R"({"path":"03_audio/a.wav","sha256":")" + h + R"(","size":2000000000})", ""},
      {"file.receive", R"({"path":"03_audio/a.wav","sha256":")" + h + R"(","size":2000000001})",
       "size must be a whole number from 0 to 2000000000"},
      {"file.receive", R"({"path":"03_audio/a.wav","sha256":")" + h + R"(","size":0})", ""},
      {"file.send", R"({"path":"edit/a.txt","max_bytes":16000000})", ""},
      {"file.send", R"({"path":"edit/a.txt","max_bytes":16000001})",
       "max_bytes must be a whole number from 1 to 16000000"},
      {"file.send", R"({"path":"edit/a.txt","max_bytes":1,"head":0})", "head must be a whole number from 1 to 16000000"},
      // Digests.
      {"file.receive", R"({"path":"03_audio/a.wav","sha256":")" + std::string(63, 'a') + R"(","size":1})",
       "sha256 must be 64 lowercase hex characters"},
      {"file.receive", R"({"path":"03_audio/a.wav","sha256":")" + std::string(65, 'a') + R"(","size":1})",
       "sha256 must be 64 lowercase hex characters"},
      {"file.receive", R"({"path":"03_audio/a.wav","sha256":"A)" + std::string(63, 'a') + R"(","size":1})",
       "sha256 must be 64 lowercase hex characters"},
      {"file.receive", R"({"path":"03_audio/a.wav","sha256":")" + h + R"(","size":1,"replaces":"x"})",
       "replaces must be 64 lowercase hex characters"},
      // Paths and the writable areas.
      {"file.hash", R"({"path":"a:b"})", "path must be a project path"},
      {"file.hash", R"({"path":5})", "path must be a project path"},
      {"file.receive", R"({"path":"_client/a.txt","sha256":")" + h + R"(","size":1})",
       "a received file goes into 03_audio, 04_brand, 06_review, 07_exports, 09_graded only"},
      {"file.receive", R"({"path":"03_Audio/a.wav","sha256":")" + h + R"(","size":1})",
       "a received file goes into 03_audio, 04_brand, 06_review, 07_exports, 09_graded only"},
      {"file.receive", R"({"path":"03_audio","sha256":")" + h + R"(","size":1})",
       "a received file needs a file name inside its area"},
      // The text rule for original footage.
      {"file.send", R"({"path":"02_photos/a.jpg","max_bytes":100,"head":262144})", ""},
      {"file.send", R"({"path":"02_PHOTOS/a.jpg","max_bytes":100,"head":262144})", ""},
      {"file.send", R"({"path":"02_photos/a.jpg","max_bytes":100,"head":262145})", "original footage is never sent"},
      {"file.send", R"({"path":"02_photos/a.jpg","max_bytes":100})", "original footage is never sent"},
      {"file.send", R"({"path":"02_photos","max_bytes":100,"head":10})", "original footage is never sent"},
      {"file.send", R"({"path":"01_raw_video/a.mov","max_bytes":100,"head":10})", "original footage is never sent"},
      {"file.send", R"({"path":"01_raw_video/_previews/a.mov","max_bytes":100})", ""},
      {"file.send", R"({"path":"_client/brief.pdf","max_bytes":100})", ""},
      {"file.send", R"({"path":"_other/brief.pdf","max_bytes":100})", "original footage is never sent"},
      {"file.upload", R"({"job":"j","path":"_client/brief.pdf"})", "original footage is never sent"},
      {"file.upload", R"({"job":"j","path":"_previews/p.mp4"})", ""},
      // Job texts.
      {"file.upload", R"({"job":")" + std::string(200, 'j') + R"(","path":"a.mov"})", ""},
      {"file.upload", R"({"job":")" + std::string(201, 'j') + R"(","path":"a.mov"})",
       "job must be 1 to 200 characters with no control characters"},
      {"file.upload", R"({"job":")" + std::string(100, 'j') + std::string(100, 'e') + "\u00e9" + R"(","path":"a.mov"})",
       "job must be 1 to 200 characters with no control characters"},
      {"file.upload", R"({"job":"a\tb","path":"a.mov"})", "job must be 1 to 200 characters with no control characters"},
      {"file.upload", R"({"job":"a\u007fb","path":"a.mov"})", "job must be 1 to 200 characters with no control characters"},
      {"file.upload", R"({"job":"a\u0085b","path":"a.mov"})", ""},
      {"file.upload", R"({"job":"","path":"a.mov"})", "job must be 1 to 200 characters with no control characters"},
      // Backups.
      {"file.backup", R"({"path":"edit/cut.PRPROJ"})", ""},
      {"file.backup", R"({"path":"edit/cut.prproj.bak"})", "only a Premiere project is backed up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto args = core::parse_json(c.args);
    // A row that is not valid JSON ends the whole test here, so the rule check below is never
    // given a value that was not parsed.
    ASSERT_TRUE(args.ok());
    auto problems = filerules::argument_problems(c.command, *args);
    // An empty list counts as "", which is how the passing rows are written. Problems after the
    // first are not compared, so a row may have several.
    EXPECT_EQ(problems.empty() ? "" : problems.front(), c.first);
  }
}

TEST(FileRules, BadArgumentsAreReportedBeforeAnUnregisteredProject) {
  files::FileContext ctx;  // no project
  // With no project set, both checks could fail here. The absolute path must win with
  // invalid_arguments, which proves the order.
  auto bad = files::run_file_command("file.hash", core::Json{{"path", "/etc/passwd"}}, ctx);
  ASSERT_TRUE(std::holds_alternative<runner::FileError>(bad));
  EXPECT_EQ(std::get<runner::FileError>(bad).code, "invalid_arguments");
  EXPECT_EQ(std::get<runner::FileError>(bad).message, "path must be a project path");
  // The same command and context with a well-formed path gets past the argument check, so the
  // answer changes to path_denied for the missing project.
  auto good = files::run_file_command("file.hash", core::Json{{"path", "a.txt"}}, ctx);
  ASSERT_TRUE(std::holds_alternative<runner::FileError>(good));
  EXPECT_EQ(std::get<runner::FileError>(good).code, "path_denied");
  EXPECT_EQ(std::get<runner::FileError>(good).message, "this project is not registered on this PC");
}

}  // namespace
