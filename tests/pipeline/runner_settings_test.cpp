/*
 * Checks how settings JSON becomes run settings and how a projects folder is scanned for shoots.
 * settings_from_json validates the server address and key, picks a bridge, and merges listed
 * projects with those found by scan_projects_root. The scan looks two levels down, at client and
 * then shoot, and derives each project id from those two names. The tests build real folder trees
 * in temporary directories, since markers, links and brand folders are looked up on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.h"
#include "core/textfmt.h"
#include "pipeline/runner.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// A real public key of 32 bytes in base64url, so cases that do not change the key get past its
// check.
std::string good_key() {
  auto key = crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 7));
  return crypto::base64url_encode(key->public_key);
}

core::Json base_settings() {
  // The trailing slash is there on purpose: the parsed server address is expected without it.
  return core::Json{{"server", "https://corvane.example/"}, {"directory_key", good_key()}};
}

std::string id_of(const std::string& client_slash_shoot) {
  // The id is "p_" and the first 40 of the hash's 64 hex digits, 42 characters in all. Only the
  // client and shoot names go in, so moving the projects folder keeps the ids.
  return "p_" + textfmt::to_hex(crypto::sha256(crypto::view(client_slash_shoot))).substr(0, 40);
}

TEST(RunSettings, RequiredMembersAndTheirTexts) {
  struct Case {
    const char* name;
    // Laid over base_settings(), so each failing case breaks one member; a null value here means
    // that the member is removed.
    core::Json patch;
    const char* text;  // "" for success
  };
  const Case cases[] = {
      {"complete", core::Json::object(), ""},
      {"no directory key", {{"directory_key", nullptr}}, "the server's key in the Helper settings is damaged"},
      {"31-byte key", {{"directory_key", crypto::base64url_encode(std::vector<std::uint8_t>(31, 1))}},
       "the server's key in the Helper settings is damaged"},
      {"key not a string", {{"directory_key", 5}}, "the server's key in the Helper settings is damaged"},
      {"no server", {{"server", nullptr}}, "the server address must start with https://"},
      {"plain http elsewhere", {{"server", "http://corvane.example"}},
       "the server address must start with https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Json j = base_settings();
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) {
      if (it.value().is_null()) {
        // Erasing tests a member that is absent, which storing null would not.
        j.erase(it.key());
      } else {
        j[it.key()] = it.value();
      }
    }
    auto s = runner::settings_from_json(j, "");
    if (std::string(c.text).empty()) {
      ASSERT_TRUE(s.ok()) << s.error().text;
      EXPECT_EQ(s->server, "https://corvane.example");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, c.text);
    }
  }
}

TEST(RunSettings, BridgeFromSettingsElseTheDefaultBesideTheProgram) {
  support::ScopedTempDir base;  // base/bin/program: the default looks two levels up
  // Empty files are enough for the default bridge to be chosen, so the choice does not depend on
  // what they contain.
  base.write("node/bin/node", "");
  base.write("bridge/node_modules/premiere-pro-mcp/dist/index.js", "");
  // Neither this file nor its bin folder is created. The default is therefore worked out from the
  // path's text, not by walking through the folder on disk.
  const std::string program = (base / "bin/corvane-helper").string();

  core::Json j = base_settings();
  // Both program and args are given, so this bridge wins although the default exists on disk too.
  j["bridge"] = {{"program", "/opt/node"}, {"args", {"x.js"}}};
  auto own = runner::settings_from_json(j, program);
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(own->bridge);
  EXPECT_EQ(own->bridge->program, "/opt/node");

  j["bridge"] = {{"program", "/opt/node"}};  // incomplete: the default, not an error
  auto fallback = runner::settings_from_json(j, program);
  ASSERT_TRUE(fallback.ok());
  ASSERT_TRUE(fallback->bridge);
  EXPECT_EQ(fallback->bridge->program, (base / "node/bin/node").string());

  // With no program path there is nowhere to look for the default. The bridge stays unset and the
  // settings still load.
  auto none = runner::settings_from_json(j, "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->bridge);
}

TEST(RunSettings, ListedProjectsWinOverScannedOnes) {
  support::ScopedTempDir root;
  // This shoot is found by the scan under the same id as the first listed project below, which
  // forces the two to compete.
  root.mkdir("Acme/Shoot1/08_logs");
  core::Json j = base_settings();
  j["tools_root"] = "/tools";
  j["projects_root"] = root.str();
  // Unusable entries are dropped without failing the load: one has no root, one is not an object,
  // and read root "b" is a number. One project with read root "a" remains.
  j["projects"] = {
      {id_of("Acme/Shoot1"), {{"root", "/listed"}, {"read_roots", {{"a", "/ra"}, {"b", 3}}}}},
      {"p_noroot", {{"read_roots", core::Json::object()}}},
      {"p_text", "not an object"},
  };
  auto s = runner::settings_from_json(j, "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tools_root, "/tools");
  ASSERT_EQ(s->projects.size(), 1u);
  const auto& p = s->projects.at(id_of("Acme/Shoot1"));
  // The scanned folder would have given a path below the temporary root, so "/listed" proves that
  // the listed entry was kept.
  EXPECT_EQ(p.root, "/listed");
  EXPECT_EQ(p.read_roots, (std::map<std::string, std::string>{{"a", "/ra"}}));
}

TEST(ScanProjectsRoot, RegistersShootsByTheirMarkers) {
  support::ScopedTempDir root;
  root.mkdir("Acme/Shoot1/08_logs");
  root.mkdir("Acme/Shoot2/notes");       // no marker folder
  root.write("Acme/Shoot3/00_brief", "");  // a file is no marker
  root.mkdir("Beta/Day 1/00_brief");
  root.write("Loose.txt", "");
  auto found = runner::scan_projects_root(root.str());
  // Only Shoot1 and "Day 1" hold a marker folder. The loose file at client level is passed over
  // and does not stop the scan.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(id_of("Acme/Shoot1")).root, (root / "Acme/Shoot1").string());
  EXPECT_TRUE(found.at(id_of("Acme/Shoot1")).read_roots.empty());
  EXPECT_TRUE(found.count(id_of("Beta/Day 1")));
  // A missing root gives an empty result, not an error.
  EXPECT_TRUE(runner::scan_projects_root((root / "missing").string()).empty());
}

TEST(ScanProjectsRoot, ReadRootsOfFootageLibraryAndClient) {
  support::ScopedTempDir root, drive;
  drive.mkdir("cards/A001");
  root.mkdir("_Library");
  root.mkdir("Acme/_Brand");
  // The shoot folder must exist before the link is made, because create_symlink does not create
  // parent folders.
  fs::create_directories(root / "Acme/Linked");
  // The footage lies outside the projects folder and is reached through this link, so its real
  // location becomes the "_footage" read root. Plain has an ordinary folder of the same name and
  // gets no such entry. Both shoots hold nothing else, so 01_raw_video also counts as a marker.
  fs::create_symlink(drive / "cards/A001", root / "Acme/Linked/01_raw_video");
  root.mkdir("Acme/Plain/01_raw_video");
  auto found = runner::scan_projects_root(root.str());
  const auto& linked = found.at(id_of("Acme/Linked"));
  // Read roots are compared in canonical form, since the temporary directory may itself sit behind
  // a symbolic link.
  EXPECT_EQ(linked.read_roots.at("_footage"), fs::canonical(drive / "cards/A001").string());
  EXPECT_EQ(linked.read_roots.at("_library"), fs::canonical(root / "_Library").string());
  EXPECT_EQ(linked.read_roots.at("_client"), fs::canonical(root / "Acme/_Brand").string());
  EXPECT_FALSE(found.at(id_of("Acme/Plain")).read_roots.count("_footage"));
}

TEST(ScanProjectsRoot, ClientNamedInTheBriefPicksItsBrandFolder) {
  support::ScopedTempDir root;
  root.mkdir("Acme/_Brand");
  root.mkdir("Other Client/_Brand");
  // The fallback for each case whose client name is not usable: the brand folder of the client
  // that contains the shoot.
  const std::string own_brand = fs::canonical(root / "Acme/_Brand").string();
  struct Case {
    const char* name;
    std::string settings;
    std::string brand;
  };
  // The name stands for a single folder directly below the root, and blanks around it are trimmed
  // first. The control character case passes through two layers: C++ leaves the escape in the text
  // and the JSON parser turns it into U+0085.
  const Case cases[] = {
      {"named client", R"({"client": "  Other Client "})",
       fs::canonical(root / "Other Client/_Brand").string()},
      {"leading underscore", R"({"client": "_Other"})", own_brand},
      {"dot dot", R"({"client": ".."})", own_brand},
      {"slash", R"({"client": "Other Client/x"})", own_brand},
      {"control character", "{\"client\": \"Other\\u0085Client\"}", own_brand},
      {"201 bytes", "{\"client\": \"" + std::string(201, 'a') + "\"}", own_brand},
      {"no such client folder", R"({"client": "Nobody"})", own_brand},
      {"not JSON", "client: Other Client", own_brand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing this file also creates 00_brief, the marker that gets the shoot registered. Each
    // round replaces the previous settings, so the scan has to read them afresh.
    root.write("Acme/S/00_brief/settings.json", c.settings);
    auto found = runner::scan_projects_root(root.str());
    EXPECT_EQ(found.at(id_of("Acme/S")).read_roots.at("_client"), c.brand);
  }
}

TEST(TrimWhiteSpace, UnicodeBlanksAtBothEnds) {
  // The ideographic space and the no-break space take three and two bytes in UTF-8, so trimming
  // has to remove whole characters. The blank inside the text stays.
  EXPECT_EQ(runner::trim_white_space(" \t\u3000tok en\u00a0\n"), "tok en");
  EXPECT_EQ(runner::trim_white_space("\u2003"), "");
  EXPECT_EQ(runner::trim_white_space("x"), "x");
}

}  // namespace
