/*
 * Covers the Helper's settings, which are kept in two files: a readable helper.json and a sealed
 * file for the sensitive members. Reading is not passive: it merges both files and moves sensitive
 * members found in helper.json into the sealed one. The tests therefore check the value returned
 * and also what each file holds afterwards, including when sealing fails, a file is damaged or the
 * sealed file's mode is too open. The last test sees the same move happen through a run of the
 * program.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/atrest.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  std::string data() const { return dir_.str(); }
  std::string sealed_text() const {
    auto r = atrest::read_sealed_file(data(), atrest::SealedFile::kHelperSettings);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->has_value() ? std::string((*r)->text()) : "<none>";
  }
  // Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, and the
  // calling test goes on.
  void write_sealed(std::string_view text) const {
    ASSERT_TRUE(atrest::write_sealed_file(data(), atrest::SealedFile::kHelperSettings,
                                          crypto::view(text))
                    .ok());
  }
  support::ScopedTempDir dir_;
};

}  // namespace

TEST_F(SettingsTest, NoFilesMeansNoSettings) {
  // An absent helper.json is a success without a value, which callers can tell from damaged
  // settings. read_settings turns the same state into an empty object.
  auto r = settings::read_helper_json(data());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(settings::read_settings(data()), core::Json::object());
  EXPECT_FALSE(settings::get_string(data(), "server").has_value());
}

TEST_F(SettingsTest, ReadMovesSensitiveMembersIntoTheSealedFile) {
  dir_.write("helper.json",
             R"({"server": "https://brain.example", "tools_root": "/t",
                 "directory_key": "abc", "update_hosts": ["u1"], "template_key": "tk"})");
  auto r = settings::read_helper_json(data());
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_TRUE(r->has_value());
  // The caller gets one merged object with all five members, so it cannot tell which file a member
  // came from or that four of them have just been moved.
  EXPECT_EQ(**r, (core::Json{{"server", "https://brain.example"},
                             {"tools_root", "/t"},
                             {"directory_key", "abc"},
                             {"update_hosts", {"u1"}},
                             {"template_key", "tk"}}));
  // What stays behind is rewritten in the indented form, while the sealed text is compact with its
  // keys in order.
  EXPECT_EQ(dir_.read("helper.json"), "{\n  \"tools_root\": \"/t\"\n}");
  EXPECT_EQ(sealed_text(),
            R"({"directory_key":"abc","server":"https://brain.example","template_key":"tk",)"
            R"("update_hosts":["u1"]})");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "secrets/sealed/helper.sealed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next read finds everything in place and changes nothing.
  EXPECT_EQ(*settings::get_string(data(), "server"), "https://brain.example");
  EXPECT_EQ(dir_.read("helper.json"), "{\n  \"tools_root\": \"/t\"\n}");

  // A member standing in both files: helper.json's value wins and moves.
  dir_.write("helper.json", R"({"server": "https://new.example", "tools_root": "/t"})");
  // Even a lookup of a single member goes through the merging read, so this call also moves the
  // new value.
  EXPECT_EQ(*settings::get_string(data(), "server"), "https://new.example");
  EXPECT_NE(sealed_text().find("\"server\":\"https://new.example\""), std::string::npos);
  // The move merges into the sealed file and does not replace it: members that are missing from
  // helper.json keep their sealed values.
  EXPECT_NE(sealed_text().find("\"directory_key\":\"abc\""), std::string::npos);
  EXPECT_EQ(dir_.read("helper.json"), "{\n  \"tools_root\": \"/t\"\n}");
}

TEST_F(SettingsTest, FailedSealKeepsHelperJsonAsItWas) {
  // A secrets folder that is a link makes the sealed file unwritable while
  // reading it still works (it is simply absent).
  dir_.mkdir("elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "secrets");
  const std::string text = R"({"server": "https://b", "tools_root": "/t"})";
  dir_.write("helper.json", text);
  auto r = settings::read_helper_json(data());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(**r, (core::Json{{"server", "https://b"}, {"tools_root", "/t"}}));
  // The comparison is byte for byte. A rewrite would have changed the one-line layout, so this
  // shows that the file was not touched, and the server address is not lost when it cannot be
  // sealed.
  EXPECT_EQ(dir_.read("helper.json"), text);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(SettingsTest, DamagedFiles) {
  // The first two are valid JSON but not objects, and the other two do not parse. All count as
  // damaged, the empty file too, although an absent file is fine.
  for (const char* text : {"[]", "\"x\"", "", "{"}) {
    SCOPED_TRACE(text);
    dir_.write("helper.json", text);
    auto r = settings::read_helper_json(data());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "this PC's Helper settings are damaged");
  }
  // A sound helper.json, so that the errors below come from the sealed file.
  dir_.write("helper.json", "{}");
  for (const char* text : {"[1]", "not json"}) {
    SCOPED_TRACE(text);
    write_sealed(text);
    auto r = settings::read_helper_json(data());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "the sealed Helper settings are damaged");
  }
  fs::remove(dir_ / "helper.json");
  // A folder under the file's name exists but cannot be read as a file, which is reported apart
  // from both damaged and absent.
  fs::create_directory(dir_ / "helper.json");
  auto r = settings::read_helper_json(data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "this PC's Helper settings could not be read");
}

TEST_F(SettingsTest, LooseSealedFileActsSignedOut) {
  write_sealed(R"({"server":"https://hidden"})");
  ::chmod((dir_ / "secrets/sealed/helper.sealed").c_str(), 0640);
  dir_.write("helper.json", R"({"server": "https://plain", "tools_root": "/t"})");

  auto r = settings::read_helper_json(data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the sealed Helper settings are not private to this user");
  // The verbs see helper.json without the sensitive members.
  EXPECT_EQ(settings::read_settings(data()), (core::Json{{"tools_root", "/t"}}));
  EXPECT_FALSE(settings::get_string(data(), "server").has_value());
  EXPECT_EQ(*settings::get_string(data(), "tools_root"), "/t");

  // Setting the projects folder rewrites helper.sealed from what it can see
  // (helper.json alone) and helper.json without the sensitive member.
  ASSERT_TRUE(settings::set_projects_root(data(), "/p").ok());
  EXPECT_EQ(sealed_text(), R"({"server":"https://plain"})");
  EXPECT_EQ(dir_.read("helper.json"), "{\n  \"projects_root\": \"/p\",\n  \"tools_root\": \"/t\"\n}");
  EXPECT_EQ(*settings::get_string(data(), "server"), "https://plain");
}

TEST_F(SettingsTest, SetProjectsRoot) {
  std::string nested = (dir_ / "new/data").string();
  // Makes both missing folder levels on the way. The lone 0xFF byte is not valid UTF-8 and is
  // stored as the replacement character EF BF BD, so the path read back differs from the one
  // passed in.
  ASSERT_TRUE(settings::set_projects_root(nested, "/Volumes/X/Corvane \xFF").ok());
  auto r = settings::read_helper_json(nested);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, (core::Json{{"projects_root", "/Volumes/X/Corvane \xEF\xBF\xBD"}}));
  auto sealed = atrest::read_sealed_file(nested, atrest::SealedFile::kHelperSettings);
  ASSERT_TRUE(sealed.ok() && sealed->has_value());
  EXPECT_EQ((*sealed)->text(), "{}");  // always rewritten, empty when nothing is sensitive

  dir_.write("file", "x");
  // The parent is a regular file, so no folder can be made below it.
  auto bad = settings::set_projects_root((dir_ / "file/data").string(), "/p");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "the Helper's data folder could not be made");
}

TEST(SettingsFormat, PrettyHelperJsonAndSensitiveEntries) {
  support::ScopedTempDir dir;
  core::Json v = {{"bridge", {{"args", core::Json::array()}, {"env", core::Json::object()},
                              {"program", "n\xC3\xA9\x01"}, {"limit_s", 30}}},
                  {"projects", {{"p_1", {{"path", "/a"}}}}},
                  {"server", "s"}};
  ASSERT_TRUE(settings::write_helper_json(dir.str(), v).ok());
  EXPECT_EQ(dir.read("helper.json"),
            "{\n"
            "  \"bridge\": {\n"
            "    \"args\": [],\n"
            "    \"env\": {},\n"
            "    \"limit_s\": 30,\n"
            "    \"program\": \"n\xC3\xA9\\u0001\"\n"
            "  },\n"
            "  \"projects\": {\n"
            "    \"p_1\": {\n"
            "      \"path\": \"/a\"\n"
            "    }\n"
            "  }\n"
            "}");

  // Only the sensitive members come back, ordered by key, so "a" is dropped and update_hosts moves
  // from first to last.
  auto entries = settings::sealed_key_entries(
      core::Json{{"update_hosts", 1}, {"a", 2}, {"server", 3}, {"directory_key", 4}});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "directory_key");
  EXPECT_EQ(entries[1].first, "server");
  EXPECT_EQ(entries[2].first, "update_hosts");
  EXPECT_EQ(entries[2].second, 1);

  dir.write("helper.json", R"({"n": 5})");
  // The member exists but is a number, and get_string does not convert it: a wrong type looks the
  // same as a missing member.
  EXPECT_FALSE(settings::get_string(dir.str(), "n").has_value());
}

TEST(SettingsFromOutside, AVerbThatReadsTheSettingsSealsHandWrittenMembers) {
  support::ScopedTempDir home, data;
  data.write("helper.json",
             R"({"server": "https://brain.example", "directory_key": "k", "tools_root": "/t"})");
  support::ProgramOptions opts;
  // A separate home keeps the run away from the settings of the user running the tests.
  opts.env["HOME"] = home.str();
  // Any verb that reads the settings would do. This one is given nothing that asks for a change,
  // yet both files are different afterwards.
  auto run = support::run_helper({"luts", "--data", data.str()}, opts);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(data.read("helper.json"), "{\n  \"tools_root\": \"/t\"\n}");
  auto sealed = atrest::read_sealed_file(data.str(), atrest::SealedFile::kHelperSettings);
  ASSERT_TRUE(sealed.ok() && sealed->has_value());
  EXPECT_EQ((*sealed)->text(), R"({"directory_key":"k","server":"https://brain.example"})");
}
