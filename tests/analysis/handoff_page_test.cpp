// The handoff page as a person sees it: loaded in headless Chromium, its
// rows read back from the browser's DOM, so escaping and structure are
// checked by a real HTML parser.
#include <gtest/gtest.h>

#include <string>

#include "analysis/handoff.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/textfmt.h"
#include "support/program.h"
#include "support/tempdir.h"

using core::Json;

namespace {

// Encodes the pieces between slashes one by one, so that a "/" stays a separator and is not itself
// encoded: "/a b" gives an empty piece, "/", then "a%20b". The loop runs while from <= size, so a
// piece after a final slash is taken as empty, and it ends because from moves one past the end.
std::string url_path(const std::string& path) {
  std::string out;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    out += textfmt::percent_encode(path.substr(from, slash - from));
    if (slash < path.size()) out += '/';
    from = slash + 1;
  }
  return out;
}

// Loads `html` plus a probe script in Chromium and answers what the probe
// read: the h1 text, the rows of every table as cell texts, and the number
// of script and bold elements in the page.
Json read_in_browser(const std::string& html) {
  support::ScopedTempDir dir;
  // The answer travels as Base64 inside an attribute, because the dumped DOM escapes quotes and
  // "&" and would alter raw JSON. btoa takes only code units up to 255, so encodeURIComponent and
  // unescape first turn the text into its UTF-8 bytes.
  const std::string probe =
      "<script>var t=[...document.querySelectorAll('table')].map(function(tb){return "
      "[...tb.querySelectorAll('tr')].map(function(tr){return [...tr.children].map(function(c){return "
      "c.textContent})})});document.body.setAttribute('data-probe',btoa(unescape(encodeURIComponent("
      "JSON.stringify({h1:document.querySelector('h1').textContent,title:document.title,tables:t,"
      "scripts:document.scripts.length,bold:document.querySelectorAll('b').length})))));</script>";
  auto page = dir.write("page.html", html + probe);
  auto r = support::run("/usr/bin/chromium",
                        {"--headless", "--no-sandbox", "--disable-gpu",
                         "--user-data-dir=" + (dir / "profile").string(), "--dump-dom", "file://" + url_path(page.string())});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t at = r.out.find("data-probe=\"");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no probe in " << r.out;
    return Json();
  }
  // Twelve is the length of the text searched for. The probe's own source, also in the dump,
  // writes the name in single quotes and so cannot match; Base64 has no quote, so the next one
  // ends the value.
  at += 12;
  auto bytes = crypto::base64_decode(r.out.substr(at, r.out.find('"', at) - at));
  if (!bytes) return Json();
  auto json = core::parse_json(std::string(bytes->begin(), bytes->end()));
  return json.ok() ? *json : Json();
}

}  // namespace

TEST(HandoffPage, RowsReadBackFromTheBrowser) {
  // Written out raw, this path would close its cell, add a bold element and a second script, and
  // end an attribute in either kind of quote.
  const std::string hostile = "</td><b>x</b><script>alert(1)</script> 'q' \"d\" & caf\xC3\xA9.mov";
  Json list{{"project", "R&D <b>Spot</b>"},
            {"checked", "2026-01-02 03:04"},
            {"media",
             {{{"path", "/m/" + hostile}, {"found", true}, {"inside_project", false}, {"size_mb", 1.5}},
              {{"path", "/p/in.mov"}, {"found", true}, {"inside_project", true}, {"size_mb", 3.0}},
              {{"path", "/gone.mov"}, {"found", false}, {"inside_project", false}, {"size_mb", nullptr}},
              {{"path", "/o/c.mov"}, {"found", true}, {"inside_project", false}, {"size_mb", 0.0},
               {"copied_to", "/p/handoff/media/c.mov"}}}},
            {"templates", Json::array()},
            {"fonts", {{{"name", "Montserrat-Bold"}, {"installed", true}}, {{"name", "Lato-Regular"}, {"installed", false}}}},
            {"missing", {"/gone.mov"}},
            {"outside", {"a", "b"}},
            {"fonts_missing", {"Lato-Regular"}}};
  Json seen = read_in_browser(handoff::html_page(list, "v1.4"));
  EXPECT_EQ(seen["h1"], "Handoff list v1.4 \xC2\xB7 R&D <b>Spot</b>");
  EXPECT_EQ(seen["title"], "Handoff list v1.4");
  EXPECT_EQ(seen["scripts"], 1);  // the probe alone
  EXPECT_EQ(seen["bold"], 0);
  ASSERT_EQ(seen["tables"].size(), 3u);
  // The rows show which state wins: copied_to goes before outside the project, and a null size and
  // 0.0 both give an empty cell. Rows of three cells stay arrays in a brace list; the two-cell
  // rows further down need Json::array, as a list of string pairs would become an object.
  EXPECT_EQ(seen["tables"][0], (Json{{"File", "Status", "MB"},
                                     {"/m/" + hostile, "outside the project", "1.5"},
                                     {"/p/in.mov", "in the project", "3.0"},
                                     {"/gone.mov", "missing", ""},
                                     {"/o/c.mov", "copied to handoff/media", ""}}));
  EXPECT_EQ(seen["tables"][1], Json::array({Json::array({"File", "Status"}), Json::array({"None"})}));
  EXPECT_EQ(seen["tables"][2],
            Json::array({Json::array({"Font", "On this computer"}), Json::array({"Montserrat-Bold", "yes"}),
                         Json::array({"Lato-Regular", "no: send or install it"})}));
}
