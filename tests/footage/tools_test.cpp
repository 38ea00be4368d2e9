// The tools folder and the check of an installed program against its
// version.json.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.h"
#include "footage/links.h"
#include "footage/tools.h"
#include "support/tempdir.h"

namespace {

// sha256("abc")
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Checks how a program on disk is compared with the digest in its version.json, and how the ffmpeg
// path is found from that. The digest of a file comes first, then the check that tells "not
// installed" from "not checked", then the choice between the tools folder in the settings and the
// one under HOME. All three use a file holding "abc", whose digest is known.
TEST(Sha256File, DigestAndFailure) {
  support::ScopedTempDir dir;
  dir.write("abc", "abc");
  auto d = tools::sha256_file((dir / "abc").string());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, kAbc);
  auto missing = tools::sha256_file((dir / "none").string());
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 matches only at the start, so this asks whether the message begins with
  // the path.
  EXPECT_EQ(missing.error().text.rfind((dir / "none").string() + " could not be read", 0), 0u);
  EXPECT_FALSE(tools::sha256_file(dir.str()).ok());  // a folder cannot be read
}

TEST(CheckedToolProgram, Cases) {
  struct Case {
    const char* name;
    std::string record;  // version.json; "" for none
    std::string program; // the file's content; "" for no file
    std::string_view reason;
  };
  const std::string ok = std::string(R"({"programs":{"ffmpeg":")") + kAbc + R"("},"version":"1"})";
  std::string upper_digest = kAbc;
  // In ASCII a capital letter is 32 below its small one; digits stay as they are.
  for (char& c : upper_digest) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;
  const std::string upper = R"({"programs":{"ffmpeg":")" + upper_digest + R"("}})";
  // A record or program that is missing or unusable counts as not installed. Only a readable
  // record with a digest that differs gives "not checked". That includes the upper-case record,
  // since digests are compared letter by letter.
  const Case cases[] = {
      {"checked", ok, "abc", ""},
      {"no record", "", "abc", links::kToolNotInstalled},
      {"record not JSON", "{", "abc", links::kToolNotInstalled},
      {"programs not an object", R"({"programs":[]})", "abc", links::kToolNotInstalled},
      {"program not listed", R"({"programs":{"ffprobe":"x"}})", "abc", links::kToolNotInstalled},
      {"digest not a text", R"({"programs":{"ffmpeg":1}})", "abc", links::kToolNotInstalled},
      {"no program file", ok, "", links::kToolNotInstalled},
      {"changed bytes", ok, "abd", links::kToolNotChecked},
      {"upper-case record", upper, "abc", links::kToolNotChecked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir dir;
    dir.mkdir("ffmpeg");
    if (!c.record.empty()) dir.write("ffmpeg/version.json", c.record);
    if (!c.program.empty()) dir.write("ffmpeg/ffmpeg", c.program);
    auto r = links::checked_tool_program(dir.str(), "ffmpeg", "ffmpeg");
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, (dir / "ffmpeg/ffmpeg").string());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().reason, c.reason);
      // The text shown has to go with the reason, so the two can't drift apart.
      EXPECT_EQ(r.error().text, c.reason == links::kToolNotChecked ? links::kNotCheckedText
                                                                   : links::kNotInstalledText);
    }
  }
}

TEST(FfmpegLocation, SettingHomeAndNone) {
  support::ScopedTempDir dir;
  const std::string record = std::string(R"({"programs":{"ffmpeg":")") + kAbc + R"("}})";
  // Both folders hold a valid copy, so the path returned shows which one was chosen.
  dir.write("set/ffmpeg/version.json", record);
  dir.write("set/ffmpeg/ffmpeg", "abc");
  dir.write("home/Library/Application Support/Corvane/tools/ffmpeg/version.json", record);
  dir.write("home/Library/Application Support/Corvane/tools/ffmpeg/ffmpeg", "abc");
  const std::string data = (dir / "data").string();
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // Nothing has been written to the data folder yet, so the folder under HOME is used.
  EXPECT_EQ(tools::ffmpeg_location(data),
            (dir / "home/Library/Application Support/Corvane/tools/ffmpeg/ffmpeg").string());
  ASSERT_TRUE(settings::write_helper_json(data, {{"tools_root", ""}}).ok());
  EXPECT_EQ(tools::ffmpeg_location(data),
            (dir / "home/Library/Application Support/Corvane/tools/ffmpeg/ffmpeg").string());
  ASSERT_TRUE(settings::write_helper_json(data, {{"tools_root", (dir / "set").string()}}).ok());
  EXPECT_EQ(tools::ffmpeg_location(data), (dir / "set/ffmpeg/ffmpeg").string());
  dir.write("set/ffmpeg/ffmpeg", "changed");
  // The copy under HOME is still good, but a folder named in the settings is not passed over for
  // it.
  EXPECT_EQ(tools::ffmpeg_location(data), std::nullopt);
  ASSERT_TRUE(settings::write_helper_json(data, core::Json::object()).ok());
  ::unsetenv("HOME");
  // With neither a setting nor HOME there is no folder to look in, and the answer is empty instead
  // of an error.
  EXPECT_EQ(tools::ffmpeg_location(data), std::nullopt);
}

}  // namespace
