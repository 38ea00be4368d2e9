/*
 * Pins down how raw failure texts become the coded lines a user reads. A text already in a
 * recognised form passes through untouched; otherwise a known code inside it or, for some kinds, a
 * known fragment picks the line, and the default of the kind is the last resort. Later tests apply
 * the same conversion to the fields of an error object, to nested JSON values and to serialised
 * answers. The final test covers a per-minute limit that keeps its count in an object. Wording is
 * repeated here as literals, so a change of an agreed text must be made on both sides.
 */
#include "core/usererr.h"

#include <gtest/gtest.h>

using usererr::UserErrorKind;
using K = UserErrorKind;

namespace {
// What a ThisPc failure gives when its raw text holds neither a known code nor a known fragment.
const std::string kThisPcDefault =
    "CV-1011: Something on this PC stopped this step. Check the drive and try again.";
}

TEST(UserErrTables, CodesAndMessagesAsAgreed) {
  // "CV-" and four digits make seven characters.
  for (auto code : usererr::kErrorCodes) EXPECT_EQ(code.size(), 7u) << code;
  EXPECT_EQ(usererr::kMessages[0], "Can't reach Corvane right now");
  // Starts at 1 because the first message is the only one without a full stop; the recognised user
  // forms depend on that difference.
  for (std::size_t i = 1; i < usererr::kMessages.size(); ++i)
    EXPECT_TRUE(usererr::kMessages[i].ends_with(".")) << i;
  // The line holds a run of exactly 61 blanks, built by count here so that the number can be read
  // and checked.
  EXPECT_EQ(usererr::kSealedSettingsLine,
            "CV-1003: the sealed Helper settings could not be opened;" + std::string(61, ' ') +
                "the Helper acts signed out until it is signed in again");
  struct Kind {
    K kind;
    const char* code;
  };
  for (auto k : {Kind{K::Server, "CV-1010"}, Kind{K::ThisPc, "CV-1011"}, Kind{K::Download, "CV-1012"},
                 Kind{K::Door, "CV-1013"}, Kind{K::WrongStart, "CV-1014"}})
    EXPECT_EQ(usererr::default_code(k.kind), k.code);
}

// Every fragment row, written out again from the agreed wording: a raw text
// holding the fragment gives the row's message.
TEST(UserErrClassify, EveryFragmentRowSelectsItsMessage) {
  struct Row {
    const char* raw;
    const char* message;
  };
  const Row rows[] = {
      {"/x: Choose the Desktop or a drive", "This folder can't be used. Choose the Desktop or a drive."},
      {"it cannot be kept inside the Corvane program folder", "This folder can't be used. Choose the Desktop or a drive."},
      {"X is not available: connect the drive", "This drive is not connected. Connect it or choose another place."},
      {"The footage drive Card is gone", "This drive is not connected. Connect it or choose another place."},
      {"shoot already holds files", "This shoot already has footage. Add it to a new shoot."},
      {"it already uses footage from another shoot", "This shoot already has footage. Add it to a new shoot."},
      {"/c has no video, audio or photo files", "This folder has no video, audio or photo files."},
      {"No files found in /c", "This folder has no video, audio or photo files."},
      {"Not enough free space: 2 GB", "Not enough free space on the project's drive."},
      {"the copy failed: No space left on device (os error 28)", "Not enough free space on the project's drive."},
      {"Not found: /Volumes/Card/DCIM", "This footage can't be found. Check that its drive is connected."},
      {"/v is not a folder that is connected", "This footage can't be found. Check that its drive is connected."},
      {"/l is a link: choose the folder it points to", "This folder can't be added. Choose the folder that holds the footage."},
      {"/p contains the project: choose another", "This folder can't be added. Choose the folder that holds the footage."},
      {"/q contains the Corvane projects folder", "This folder can't be added. Choose the folder that holds the footage."},
      {"/r is inside a Corvane project", "This folder can't be added. Choose the folder that holds the footage."},
      {"please choose the folder that holds the footage", "This folder can't be added. Choose the folder that holds the footage."},
      {"a.mov is already in the project", "This footage is already in the project."},
      {"That link opens a web page, not a file", "That link opens a web page, not a file."},
      {"a folder link: share each file", "That is a link to a shared folder. Share each file, or download the folder and add it."},
      {"Share the folder as 'Anyone with the link'", "This shared folder is private. Share it with anyone who has the link."},
      {"This link needs a logged-in account", "This link needs a login. Download the file yourself and add it."},
      {"This video was removed or is not available any more", "This video was removed or is not available."},
      {"This video is not available in your country", "This video is not available in your country."},
      {"This site is not supported by the downloader", "This website is not supported. Download the file yourself and add it."},
      {"Download incomplete (3 of 9)", "The download did not finish. Add the link again."},
      {"The download stopped (timeout)", "The download did not finish. Add the link again."},
      {"The download could not continue: add the link again", "The download did not finish. Add the link again."},
      {"The link gave an empty file", "The downloaded file was empty. Try another link."},
      {"the original changed while it was copied: copy it again",
       "The original changed while it was copied. Add it again once it is finished."},
  };
  // A rule added to the table without a row here, or removed from it, stops the test before the
  // rows are compared.
  ASSERT_EQ(std::size(rows), usererr::kFragmentRules.size());
  // Both kinds that look at fragments are tried. The message comes from the fragment alone, while
  // the code in front comes from the kind.
  for (const auto& r : rows) {
    EXPECT_EQ(usererr::coded_text(K::ThisPc, r.raw, false), std::string("CV-1011: ") + r.message) << r.raw;
    EXPECT_EQ(usererr::coded_text(K::Download, r.raw, false), std::string("CV-1012: ") + r.message) << r.raw;
  }
  // Fragments are case-sensitive and the trailing blank or parenthesis counts.
  EXPECT_EQ(usererr::classify("not found: x"), std::nullopt);
  EXPECT_EQ(usererr::classify("Download incomplete"), std::nullopt);
  EXPECT_EQ(usererr::classify("The footage drive"), std::nullopt);
  // Two fragments: the earlier table row wins, whatever the text order.
  EXPECT_EQ(usererr::classify("Not found: x is already in the project"), 6);
  // The expected 6 is not a row position: "Not found: " stands at index 10 in the rows above,
  // while its message is the sixth distinct one there.
  EXPECT_EQ(usererr::classify("is already in the project; Not found: x"), 6);
}

// The order of the code table decides, not the order in the text: with CV-1013 first and CV-1002
// later, CV-1002 is returned. A digit right after a match rejects it, but the search goes on, so
// "CV-10070 then CV-1007" still finds CV-1007. Nothing is required before the code, which is why
// "xCV-1005" counts.
TEST(UserErrFindCode, TableOrderAndNoDigitAfter) {
  struct Case {
    const char* text;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"the server said CV-1007 (paused)", "CV-1007"},
      {"CV-10070", std::nullopt},
      {"CV-10070 then CV-1007", "CV-1007"},
      {"CV-1013 and later CV-1002", "CV-1002"},
      {"xCV-1005", "CV-1005"},
      {"CV-1015", std::nullopt},
      {"CV-1011:", "CV-1011"},
      {"cv-1011", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usererr::find_code(c.text), c.code) << c.text;
}

// Four forms count: the bare first message, a bare known code, "Error", a code and the first
// message with a full stop, and a code, a colon, one blank and an exact table message. Punctuation
// is part of each form, so a missing or extra full stop or a second blank makes the text raw
// again. CV-1015 is not a known code, while CV-1016 is.
TEST(UserErrIsUserText, RecognisedForms) {
  struct Case {
    std::string text;
    bool user;
  };
  const Case cases[] = {
      {"Can't reach Corvane right now", true},
      {"CV-1005", true},
      {"CV-1016", true},
      {"Error CV-1010. Can't reach Corvane right now.", true},
      {"CV-1011: This footage is already in the project.", true},
      {"CV-1010: Can't reach Corvane right now", true},
      {"CV-1011: no such file", false},
      {"CV-1015: Can't reach Corvane right now", false},
      {"CV-1011: This footage is already in the project", false},  // no full stop
      {"CV-1011:  This footage is already in the project.", false},
      {"Can't reach Corvane right now.", false},
      {"Error CV-1010. Can't reach Corvane right now", false},
      {"CV-1015", false},
      {"disk full", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usererr::is_user_text(c.text), c.user) << c.text;
}

// A finished user text wins over the kind, so a Server failure carrying a CV-1011 line keeps
// CV-1011. A code found in a raw text is kept but joined to the first message: "CV-1011: no such
// file" ends in "Can't reach Corvane right now", not in the ThisPc default. Server and WrongStart
// ignore fragments, as the two "Not found: x" rows show.
TEST(UserErrCodedText, ByKindAndCode) {
  struct Case {
    K kind;
    const char* raw;
    std::string out;
  };
  const Case cases[] = {
      {K::ThisPc, "disk full", kThisPcDefault},
      {K::Download, "disk full", "CV-1012: Can't reach Corvane right now"},
      {K::Server, "disk full", "CV-1010: Can't reach Corvane right now"},
      {K::Door, "disk full", "CV-1013: Can't reach Corvane right now"},
      {K::WrongStart, "usage: x", "CV-1014: Corvane was started the wrong way. Install Corvane again."},
      {K::Server, "Not found: x", "CV-1010: Can't reach Corvane right now"},
      {K::WrongStart, "Not found: x", "CV-1014: Corvane was started the wrong way. Install Corvane again."},
      {K::ThisPc, "the server said CV-1007 (paused)", "CV-1007: Can't reach Corvane right now"},
      {K::WrongStart, "CV-1002 seen", "CV-1002: Can't reach Corvane right now"},
      {K::ThisPc, "CV-1011: no such file", "CV-1011: Can't reach Corvane right now"},
      {K::ThisPc, "CV-10070", kThisPcDefault},
      {K::Server, "CV-1011: This footage is already in the project.", "CV-1011: This footage is already in the project."},
      {K::Door, "Can't reach Corvane right now", "Can't reach Corvane right now"},
      {K::ThisPc, "Error CV-1010. Can't reach Corvane right now.", "Error CV-1010. Can't reach Corvane right now."},
  };
  for (const auto& c : cases) {
    // The last argument must make no difference to the returned text, so each row runs with both
    // values.
    EXPECT_EQ(usererr::coded_text(c.kind, c.raw, false), c.out) << c.raw;
    EXPECT_EQ(usererr::coded_text(c.kind, c.raw, true), c.out) << c.raw;
  }
}

// The three text fields are laid over the base object: the old "code" is overwritten and "ok"
// survives. Comparing the compact text also fixes the key order.
TEST(UserErrErrorBody, FieldsOnTheBaseObject) {
  auto body = usererr::error_body(K::ThisPc, "disk full", core::Json{{"ok", false}, {"code", "x"}}, false);
  EXPECT_EQ(core::compact(body), "{\"code\":\"CV-1011\",\"error\":\"" + kThisPcDefault +
                                     "\",\"message\":\"" + kThisPcDefault + "\",\"ok\":false}");
  // A base that is not an object, here an array and below a null, is dropped and a new object is
  // made. A bare code serves as code, error and message alike.
  auto bare = usererr::error_body(K::Server, "CV-1005", core::Json::array({1}), false);
  EXPECT_EQ(bare, (core::Json{{"code", "CV-1005"}, {"error", "CV-1005"}, {"message", "CV-1005"}}));
  // This text is already fit for users but holds no code, so the code field falls back to the
  // default of the kind while both texts stay as given.
  auto door = usererr::error_body(K::Door, "Can't reach Corvane right now", core::Json(), false);
  EXPECT_EQ(door["code"], "CV-1013");
  EXPECT_EQ(door["error"], "Can't reach Corvane right now");
  EXPECT_EQ(door["message"], "Can't reach Corvane right now");
}

// Whether a member is a failure text depends on its key and on the object directly around it. A
// string under "error" is rewritten even beside "ok": true, whereas "reason" is then left alone;
// "note" needs a failed state. A nested object is judged by its own "ok", so the detail of a
// successful step survives inside a failed answer. The string "true" does not count as success.
// Under "error", a number stays and an object is searched further.
TEST(UserErrRewrite, WhichMembersAreFailureTexts) {
  const std::string d = kThisPcDefault;
  struct Case {
    const char* in;
    core::Json out;
  };
  const Case cases[] = {
      {R"({"ok": true, "reason": "x", "error": "disk full"})",
       {{"ok", true}, {"reason", "x"}, {"error", d}}},
      {R"({"state": "failed", "note": "n"})", {{"state", "failed"}, {"note", d}}},
      {R"({"state": "done", "note": "n"})", {{"state", "done"}, {"note", "n"}}},
      {R"({"ok": false, "detail": "d", "steps": [{"ok": true, "detail": "e"}]})",
       {{"ok", false}, {"detail", d}, {"steps", core::Json::array({{{"ok", true}, {"detail", "e"}}})}}},
      {R"({"problem": "p", "why": "w", "reason": "r", "other": "o"})",
       {{"problem", d}, {"why", d}, {"reason", d}, {"other", "o"}}},
      {R"({"ok": "true", "why": "w"})", {{"ok", "true"}, {"why", d}}},
      {R"([{"error": "Not found: /a"}, {"error": {"error": "x"}}])",
       core::Json::array({{{"error", "CV-1011: This footage can't be found. Check that its drive is connected."}},
                          {{"error", {{"error", d}}}}})},
      {R"({"error": "CV-1011: This footage is already in the project.", "list": ["disk full"]})",
       {{"error", "CV-1011: This footage is already in the project."}, {"list", {"disk full"}}}},
      {R"({"error": 5})", {{"error", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    core::Json value = *core::parse_json(c.in);
    EXPECT_EQ(usererr::rewrite_failed_texts(value), c.out);
    // The cheap question and the real rewrite must agree. An "error" that already holds a user
    // text changes nothing, so it must answer false.
    EXPECT_EQ(usererr::needs_rewrite(value), c.out != value);
    EXPECT_EQ(value, *core::parse_json(c.in));  // the caller's value is unchanged
  }
}

// An answer with nothing to rewrite keeps its spacing and key order, and text that is not JSON
// passes through. Parsing and writing back every answer would fail the row with the odd blanks.
TEST(UserErrRewrite, AnswerTextUnchangedByteForByteWithoutFailures) {
  for (std::string text : {"Corvane Helper 0.5.9", "{ \"b\": 1,  \"a\": [true] }", "{\"ok\":true,\"error\":\"Can't reach Corvane right now\"}",
                           "not json {", "", "12"}) {
    EXPECT_EQ(usererr::rewrite_answer_text(text), text);
  }
  // Once a text is replaced the whole answer is written anew, so blanks vanish and "error" now
  // comes before "z".
  EXPECT_EQ(usererr::rewrite_answer_text("{ \"z\": 1, \"error\": \"disk full\" }"),
            "{\"error\":\"" + kThisPcDefault + "\",\"z\":1}");
  // Nesting beyond 128 is not read as JSON.
  std::string deep = std::string(129, '[') + "{\"error\":\"x\"}" + std::string(129, ']');
  // The object adds one level to the 129 brackets, so the nesting is 130 and the failure text
  // inside stays as it was.
  EXPECT_EQ(usererr::rewrite_answer_text(deep), deep);
  // 127 brackets and the object make exactly 128, the deepest nesting that is still read and
  // rewritten.
  std::string ok_depth = std::string(127, '[') + "{\"error\":\"x\"}" + std::string(127, ']');
  EXPECT_NE(usererr::rewrite_answer_text(ok_depth), ok_depth);
  // Brackets inside strings do not count as nesting.
  std::string quoted = "{\"error\":\"x\",\"s\":\"" + std::string(300, '[') + "\\\"\"}";
  // The string also ends in an escaped quote, which must not be taken for its end when nesting is
  // counted.
  EXPECT_NE(usererr::rewrite_answer_text(quoted), quoted);
}

// The argument is the number of the minute, passed in by the caller, so the test needs no clock or
// waiting.
TEST(UserErrWarnLimit, TwentyLinesAMinute) {
  usererr::WarnLimit limit;
  int admitted = 0;
  // Each admitted call adds one, so 21 calls in the same minute must sum to 20.
  for (int i = 0; i < 21; ++i) admitted += limit.admit(1000);
  EXPECT_EQ(admitted, 20);
  EXPECT_FALSE(limit.admit(1000));
  EXPECT_TRUE(limit.admit(1001));  // the next minute starts afresh
  // One call was already admitted in minute 1001, so 19 more reach the limit of 20 and the next is
  // refused.
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(limit.admit(1001));
  EXPECT_FALSE(limit.admit(1001));
}
