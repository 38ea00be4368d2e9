// Redaction: job words, private words, home folders and the fixed patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/pclog.h"
#include "pclog_testkit.h"

namespace {

using pclog::RedactionState;

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

RedactionState with_words(const core::Json& value) {
  RedactionState st;
  auto set = pclog::make_word_set(value);
  if (set) pclog::add_word_set(st, std::move(*set));
  return st;
}

TEST(PcLogRedact, CollectsPathsTheirPiecesAndPrefixes) {
  auto words = pclog::collect_private_words(core::Json{{"input", "/Users/ana/Movies/clip one.mov"}});
  for (const char* w : {"/Users/ana/Movies/clip one.mov", "Users", "ana", "Movies", "clip one.mov",
                        "/Users", "/Users/ana", "/Users/ana/Movies"}) {
    EXPECT_TRUE(has(words, w)) << w;
  }
  EXPECT_FALSE(has(words, "clip"));
  EXPECT_FALSE(has(words, "one.mov"));

  auto set = pclog::make_word_set(core::Json{{"input", "/Users/ana/Movies/clip one.mov"}});
  ASSERT_TRUE(set);
  for (const char* v : {"\\Users\\ana\\Movies\\clip one.mov", "/Users/ana/Movies/clip%20one.mov",
                        "\\Users\\ana"}) {
    EXPECT_TRUE(has(set->patterns, v)) << v;
  }
  EXPECT_FALSE(set->overflow);
}

TEST(PcLogRedact, CollectRules) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"short plain text is not a word", R"(["abcde"])", {}},
      {"six characters are", R"(["abcdef"])", {"abcdef"}},
      {"white space is trimmed", R"(["  abcdef\n"])", {"abcdef"}},
      {"keys are not collected, values in key order", R"({"zz_key_name":"bbbbbb","aa":"aaaaaa"})", {"aaaaaa", "bbbbbb"}},
      {"numbers, booleans and null give nothing", R"([12345678, true, null, 1.5])", {}},
      {"drive name, .. and one-letter pieces are skipped", R"(["C:\\x\\..\\Folder"])", {"C:\\x\\..\\Folder", "Folder"}},
      {"long parts between separators", R"(["name=verylongpart;x"])", {"name=verylongpart;x", "verylongpart"}},
      {"nested arrays in order", R"([["first_word"],{"k":["second_word"]}])", {"first_word", "second_word"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pclog::collect_private_words(*core::parse_json(c.json)), c.want);
  }
}

TEST(PcLogRedact, VariantsAreDistinctWithoutCase) {
  auto set = pclog::make_word_set(core::Json::array({"Say \"hi\"\tnow", "SAY \"HI\"\tNOW"}));
  ASSERT_TRUE(set);
  EXPECT_TRUE(has(set->patterns, "Say \\\"hi\\\"\\tnow"));  // the JSON-escaped form
  EXPECT_FALSE(has(set->patterns, "SAY \"HI\"\tNOW"));      // same word without case
  EXPECT_EQ(pclog::make_word_set(core::Json::array({"a", "short", 5})), std::nullopt);
}

TEST(PcLogRedact, JobWords) {
  struct Case {
    const char* name;
    core::Json words;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a path piece", {{"in", "/Users/ana/Movies/clip one.mov"}}, "rendering clip one.mov now", "rendering [job] now"},
      {"the whole path, not its pieces", {{"in", "/Users/ana/Movies/clip one.mov"}}, "open /Users/ana/Movies/clip one.mov", "open [job]"},
      {"percent-encoded form", {{"in", "/Users/ana/Movies/clip one.mov"}}, "file:///Users/ana/Movies/clip%20one.mov", "file://[job]"},
      {"backslash form", {{"in", "/Users/ana/Movies/clip one.mov"}}, "at \\users\\ANA\\movies\\clip one.mov", "at [job]"},
      {"short digits inside a number stay", {{"p", "/x/2024"}}, "12024 and 2024-05 and 2024:3", "12024 and 2024-05 and 2024:3"},
      {"short digits as a word go", {{"p", "/x/2024"}}, "take 2024 final", "take [job] final"},
      {"short digits next to a joiner without digit go", {{"p", "/x/2024"}}, "v-2024.", "v-[job]."},
      {"short word inside a longer word stays", {{"p", "/x/cat"}}, "category", "category"},
      {"short word on its own goes", {{"p", "/x/cat"}}, "the cat file", "the [job] file"},
      {"next to a Unicode letter stays", {{"p", "/x/cat"}}, "\xC3\xA9" "cat", "\xC3\xA9" "cat"},
      {"long words go inside other words", {{"p", "production_name"}}, "xproduction_namex", "x[job]x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pclog::redact(with_words(c.words), c.text), c.want);
  }
}

TEST(PcLogRedact, NewestSetFirstAndTrimming) {
  RedactionState st;
  for (int i = 0; i < 257; ++i) {
    auto set = pclog::make_word_set(core::Json::array({"jobword" + std::to_string(i) + "x"}));
    pclog::add_word_set(st, std::move(*set));
  }
  ASSERT_EQ(st.sets.size(), 256u);
  EXPECT_EQ(pclog::redact(st, "jobword0x jobword1x jobword256x"), "jobword0x [job] [job]");

  // The byte budget: three sets of 800,000 bytes keep only the newest two.
  RedactionState big;
  for (char c : {'a', 'b', 'c'}) {
    auto set = pclog::make_word_set(core::Json::array({std::string(800'000, c)}));
    ASSERT_FALSE(set->overflow);
    pclog::add_word_set(big, std::move(*set));
  }
  ASSERT_EQ(big.sets.size(), 2u);
  EXPECT_EQ(big.sets[0].patterns[0][0], 'b');
}

TEST(PcLogRedact, OverflowHidesEveryPathLikeText) {
  // Five variants of a 300,000-byte path exceed the 1 MiB budget of a set.
  std::string long_path = "/" + std::string(300'000, 'p') + "/q";
  auto st = with_words(core::Json::array({long_path}));
  ASSERT_EQ(st.sets.size(), 1u);
  ASSERT_TRUE(st.sets[0].overflow);
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"read /Users/x/other file.mov", "read [job]"},
      {"(\"/srv/a/b\")", "(\"[job]\")"},
      {"see C:\\Work\\cut.prproj", "see [job]"},
      {"link file:///tmp/a.mov done", "link [job] done"},
      {"share \\\\server\\media\\a.mov", "share \\\\[job]"},
      {"one/level is fine", "one/level is fine"},
  };
  for (const auto& c : cases) EXPECT_EQ(pclog::redact(st, c.in), c.want) << c.in;
}

TEST(PcLogRedact, PrivateWords) {
  RedactionState st;
  st.extra_words = {"tok_SECRET_1234"};
  // Written in other capitals it is still the secret.
  EXPECT_EQ(pclog::redact(st, "auth tok_SECRET_1234 and tok_secret_1234, TOK_SECRET_1234"),
            "auth [hidden] and [hidden], [hidden]");
  // A job word inside the token cannot split it: the token goes first.
  auto job = pclog::make_word_set(core::Json::array({"SECRET_1", "TOK_SEC"}));
  pclog::add_word_set(st, std::move(*job));
  EXPECT_EQ(pclog::redact(st, "x tok_SECRET_1234 y SECRET_1 TOK_secret_1234"),
            "x [hidden] y [job] [hidden]");
}

// A job word that covers only a part of a home folder takes all of it, so
// that what it leaves is not shown for want of a whole home folder.
TEST(PcLogRedact, JobWordsNeverCutAHomeFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> homes;
    core::Json words;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"another user's folder gives /home", {"/home/tester"}, {{"in", "/home/other/x.mov"}},
       "read /home/tester/Library/x", "read [job]/Library/x"},
      {"the word Users", {"/Users/ana"}, {{"in", "/Volumes/Users/card"}},
       R"(at /Users//ana/cut and \Users\ana)", "at [job]/cut and [job]"},
      {"the user's own name", {"/Users/ana"}, {{"in", "ana/clip.mov"}}, "/Users/ana/x", "[job]/x"},
      {"a fixed user folder without a home variable", {}, {{"in", "/Volumes/Users/card"}},
       R"(open /Users/bo/x and C:\Users\bo\y)", R"(open [job]/x and [job]\y)"},
      {"a word across two home folders", {"/Users/ana"}, {{"in", "ana /Users/ana"}},
       "/Users/ana /Users/ana/z", "[job]/z"},
      {"a word that covers the whole home folder", {"/Users/ana"}, {{"in", "/Users/ana/Movies/clip one.mov"}},
       "open /Users/ana/Movies/clip one.mov", "open [job]"},
      {"a word beside it", {"/Users/ana"}, {{"in", "/x/Movies"}}, "/Users/ana/Movies/a", "~/[job]/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = pclog::home_folder_pattern(c.homes);
    auto set = pclog::make_word_set(c.words);
    ASSERT_TRUE(set);
    pclog::add_word_set(st, std::move(*set));
    EXPECT_EQ(pclog::redact(st, c.in), c.want);
  }
}

TEST(PcLogRedact, HomeFolders) {
  auto st = pclog::home_folder_pattern(std::vector<std::string>{"/Users/Ana/", "C:\\Users\\Bo", "/"});
  EXPECT_EQ(st.home_patterns.size(), 2u);
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"at /Users/Ana/x", "at ~/x"},
      {"at /users/ana/x", "at ~/x"},
      {"at \\Users\\Ana\\x", "at ~\\x"},
      {"at //Users//Ana", "at ~"},
      {"c:/users/bo/y", "~/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(pclog::redact(st, c.in), c.want) << c.in;
}

// The logger's own state comes from USERPROFILE and HOME, trailing
// separators and all.
TEST(PcLogRedact, HomeFoldersComeFromUserProfileAndHome) {
  auto run = pclogtest::run_in_child([] {
    ::setenv("USERPROFILE", R"(D:\Profiles\Bo\)", 1);
    ::setenv("HOME", "/home/tester/", 1);
    auto st = pclog::home_folder_pattern();
    if (st.home_patterns.size() != 2) return 1;
    if (pclog::redact(st, "d:/profiles/BO/a and /home//tester/b") != "~/a and ~/b") return 2;
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/", 1);
    if (!pclog::home_folder_pattern().home_patterns.empty()) return 3;
    return 0;
  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(PcLogRedact, FixedPatterns) {
  const RedactionState st;
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // The query rule keeps "?token="; the name-value rule after it then
      // hides the rest of the line, name included (more is hidden).
      {"query token", "get https://x.io/a?token=abc123&b=1 now", "get https://x.io/a?[hidden]"},
      {"query sig only", "u=/a?x=1&sig=ZZZ#frag", "u=/a?x=1&sig=[hidden]#frag"},
      {"password line, name included", "db_password: hunter2 \nnext", "[hidden]\nnext"},
      {"quoted JSON key", R"(body {"api_key": "k-123"})", "body {\"[hidden]"},
      {"phrase api key", "the API key = abc", "the [hidden]"},
      {"bearer", "Authorization Bearer abc.def-123/+= tail", "Authorization [hidden] tail"},
      {"basic", "basic dXNlcjpwYXNz", "[hidden]"},
      {"vendor keys", "k1 sk-abcdefghijkl12 k2 AIzaSyA1234567890abcdefgh", "k1 [hidden] k2 [hidden]"},
      {"vendor key too short", "sk-abc", "sk-abc"},
      {"JWT", "jwt eyJhbGciOi.eyJzdWIi.c2ln tail", "jwt [hidden] tail"},
      {"password in a URL", "see https://bob:pa55@host/x", "see [hidden]host/x"},
      {"private key block", "a -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- b",
       "a [hidden] b"},
      {"unended private key block", "x -----BEGIN PRIVATE KEY-----\nMIIE...", "x [hidden]"},
      {"Windows user folder", "C:\\Users\\ana\\file.txt", "~\\file.txt"},
      {"Unix home after a blank", "open /home/ana/x", "open ~/x"},
      {"Unix home at the start and after a quote", "/Users/ana/x '/home/bo'", "~/x '~'"},
      {"Unix home is case-sensitive", "open /Home/ana/x", "open /Home/ana/x"},
      {"Unix home needs a delimiter", "a/home/ana", "a/home/ana"},
      {"plain text", "rendered 3 clips in 2.5 s", "rendered 3 clips in 2.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pclog::redact(st, c.in), c.want);
  }
}

TEST(PcLogRedact, LongTextsAndMatchLimits) {
  const RedactionState st;
  // A long ordinary line is redacted, not hidden.
  std::string normal;
  while (normal.size() < 100'000) normal += "frame 12 of /home/ana/cut.mov key ok; ";
  std::string r = pclog::redact(st, normal);
  EXPECT_EQ(r.find("/home/ana"), std::string::npos);
  EXPECT_NE(r.find("frame 12 of ~/cut.mov"), std::string::npos);
  // A text that makes a pattern run into its limit is hidden whole.
  pclog::set_match_limit_for_tests(2);
  std::string limited = pclog::redact(st, "a-b-c my-key = 1");
  pclog::set_match_limit_for_tests(20'000'000);
  EXPECT_EQ(limited, "[hidden]");
}

}  // namespace

namespace {

// The look over all sets at once only skips the sets' passes for lines
// without any job word: the output is the same as with the passes alone (a
// copy of the state does not use it, being no longer the state it was
// built for).
TEST(PcLogRedact, OneLookOverAllSetsChangesNoOutput) {
  RedactionState st = pclog::home_folder_pattern(std::vector<std::string>{"/Users/ana"});
  for (const core::Json& words : {core::Json::array({"job]", "clip one.mov"}), core::Json::array({"Users", "x.mov"}),
                            core::Json::array({"ana", "12345"})}) {
    pclog::add_word_set(st, std::move(*pclog::make_word_set(words)));
  }
  const RedactionState passes_only = st;
  ASSERT_EQ(passes_only.sets.size(), 3u);
  for (const char* line : {"nothing to hide here", "render X.MOV and clip one.mov", "/Users/ana/x.mov",
                           "12345 and 123456", "a job] after [job]", ""}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(pclog::redact(st, line), pclog::redact(passes_only, line));
  }
  EXPECT_EQ(pclog::redact(st, "nothing to hide here"), "nothing to hide here");
}

// Only the sets with a word somewhere in the line run their passes; the
// output is that of every set's passes (a copy of the state, being no longer
// the state its one look was built for, runs them all). The sets are made so
// that a set skipped wrongly shows: a word overlapped by another set's longer
// word, a word another set holds in other capitals, a word that only the
// "[job]" of a newer set's pass makes, words in home folders and secrets.
TEST(PcLogRedact, OnlyTheSetsWithAWordInTheLineRun) {
  RedactionState st = pclog::home_folder_pattern(std::vector<std::string>{"/Users/ana"});
  st.extra_words = {"dt_0123456789abcdef", "door-secret-42x"};
  const core::Json sets[] = {  // oldest first
      core::Json::array({"zzzzzzab", "abcdef"}),
      core::Json::array({"[job] final", "0123456789"}),
      core::Json{{"in", "/Volumes/Users/card/clip one.mov"}},
      core::Json::array({"ABCDEF", "secret_take"}),
      core::Json::array({"cdefgh_long", "ana"}),
      core::Json::array({"door-sec", "/x/12345"}),
  };
  for (const auto& words : sets) pclog::add_word_set(st, std::move(*pclog::make_word_set(words)));
  const RedactionState every_pass = st;
  struct Case {
    const char* line;
    const char* want;  // pinned where a wrong skip would show
  };
  const Case cases[] = {
      {"zzzzzzabcdef", "zzzzzz[job]"},         // the newer ABCDEF goes before the older zzzzzzab
      {"secret_take final", "[job]"},          // the older set's "[job] final" appears only then
      {"abcdefgh_long", "ab[job]"},            // overlapping words of two sets
      {"CLIP ONE.MOV and Clip One.mov", "[job] and [job]"},
      {"at /Users//ana/cut and \\Users\\ana", "at [job]/cut and [job]"},
      {"token dt_0123456789ABCDEF door-secret-42x door-sec", "token [hidden] [hidden] [job]"},
      {"12345 and 123456 and 0123456789", "[job] and 123456 and [job]"},
      {"nothing to hide here", "nothing to hide here"},
      {"a job] after [job] final", nullptr},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string got = pclog::redact(st, c.line);
    EXPECT_EQ(got, pclog::redact(every_pass, c.line));
    if (c.want) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
