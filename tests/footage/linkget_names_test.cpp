// The address, name, header and page rules of link downloads: pure
// functions, checked with tables.
#include <gtest/gtest.h>

#include "footage/linkget.h"

namespace {

// Builds a finished answer without any network. The address matters as much as the headers, since
// a file name is taken from it when no header gives one.
http::Response answer(std::string url, std::vector<http::Header> headers) {
  http::Response r;
  r.status = 200;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The key is 16 hex digits, the start of the well-known SHA-256 digest of "abc".
TEST(LinkKey, FirstEightBytesOfSha256) {
  EXPECT_EQ(linkget::link_key("abc"), "ba7816bf8f01cfea");
  // The link is hashed as written: a trailing slash gives another key, so two spellings of one
  // address count as two links.
  EXPECT_NE(linkget::link_key("https://a/x"), linkget::link_key("https://a/x/"));
}

// Checks the host text and the two host tests side by side, because a link can yield an allowed
// host and still be refused.
TEST(Hosts, HostRulesAndUserParts) {
  struct Case {
    const char* url;
    const char* host;
    bool drive, dropbox;
  };
  // The host is put in lower case and ends at a port, a path, a question mark or a hash. Without a
  // scheme there is no host at all. Subdomains must be set off by a dot, so evildropbox.com does
  // not pass for dropbox.com.
  const Case cases[] = {
      {"https://Drive.Google.com:443/file/d/x", "drive.google.com", true, false},
      {"https://docs.google.com?x", "docs.google.com", true, false},
      {"https://drive.usercontent.google.com#f", "drive.usercontent.google.com", true, false},
      {"https://www.dropbox.com/s/a", "www.dropbox.com", false, true},
      {"http://dropbox.com/s/a", "dropbox.com", false, true},
      {"https://evildropbox.com/s/a", "evildropbox.com", false, false},
      {"drive.google.com/file", "", false, false},
      // A user part would pass the host test while the client goes elsewhere.
      {"https://drive.google.com:x@elsewhere.test/", "drive.google.com", false, false},
      {"https://www.dropbox.com@elsewhere.test/", "www.dropbox.com@elsewhere.test", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(linkget::url_host(c.url), c.host);
    // In the row with ":x@" the host is cut at the colon and reads drive.google.com, yet the
    // answer must be false. The test therefore has to look at more than the text url_host returns.
    EXPECT_EQ(linkget::is_drive_host(c.url), c.drive);
    EXPECT_EQ(linkget::is_dropbox_host(c.url), c.dropbox);
  }
}

TEST(FileNameFromAnswer, NamesFromHeadersAndAddresses) {
  // Shaped like a link key. It ends up in the name only when neither the header nor the address
  // offers a usable one, as in "download_0123456789abcdef".
  const std::string key = "0123456789abcdef";
  struct Case {
    const char* name;
    const char* url;
    const char* disposition;  // null: no header
    std::string expected;
  };
  // The last part of a path is taken before forbidden characters are replaced, so the drive
  // letter's colon in the Windows path vanishes while the one in "a:b.mov" becomes an underscore.
  // Percent codes are decoded in the quoted form too, which is how %0A turns into a control byte
  // and then an underscore. A byte that is not valid UTF-8 becomes U+FFFD. Its literal is split
  // before the "b" because a hex escape would otherwise take that letter as another digit.
  const Case cases[] = {
      {"utf-8 star form", "https://h/x", "attachment; filename*=UTF-8''Clip%201.mov", "Clip 1.mov"},
      {"quoted", "https://h/x", "attachment; filename=\"a b.mp4\"", "a b.mp4"},
      {"star wins", "https://h/x", "attachment; filename=\"plain.mp4\"; filename*=UTF-8''star.mp4", "star.mp4"},
      {"windows path", "https://h/x", "attachment; filename=\"C:\\Users\\me\\clip.mov\"", "clip.mov"},
      {"colon kept as _", "https://h/x", "attachment; filename=\"a:b.mov\"", "a_b.mov"},
      {"device name", "https://h/x", "attachment; filename=com1.txt", "_com1.txt"},
      {"dots and blanks", "https://h/x", "attachment; filename=\"..  clip.mov. \"", "clip.mov"},
      {"control bytes", "https://h/x", "attachment; filename=\"a%0Ab.mov\"", "a_b.mov"},
      {"traversal", "https://h/x", "attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"from the address", "https://h/dir/Clip%20A.mp4?x=/y#z", nullptr, "Clip A.mp4"},
      {"drive path uc", "https://drive.google.com/uc?export=download&id=abc", nullptr, "download_" + key},
      {"empty", "https://h/", nullptr, "download_" + key},
      {"only dots", "https://h/x", "attachment; filename=\"...\"", "download_" + key},
      {"bad utf-8", "https://h/x", "attachment; filename*=UTF-8''a%FFb", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Header> h;
    // Without the header the name has to come from the last part of the address, with its query
    // and fragment cut off first.
    if (c.disposition) h.push_back({"Content-Disposition", c.disposition});
    EXPECT_EQ(linkget::file_name_from_answer(answer(c.url, h), key), c.expected);
  }
}

TEST(FileNameFromAnswer, LongNamesAreCutAtACharacterKeepingTheExtension) {
  // 150 two-byte letters: 300 bytes; the cut must not split a letter.
  std::string title;
  // The two bytes C3 A9 are one letter in UTF-8, so a cut at an odd place would leave half a
  // letter.
  for (int i = 0; i < 150; ++i) title += "\xC3\xA9";
  std::string name = linkget::file_name_from_answer(
      answer("https://h/x", {{"Content-Disposition", "attachment; filename=\"" + title + ".mov\""}}), "k");
  EXPECT_LE(name.size(), linkget::kMaxNameBytes);
  // A whole letter right before the extension shows two things at once: the cut fell between
  // letters, and it shortened the stem instead of the ending.
  EXPECT_TRUE(name.ends_with("\xC3\xA9.mov")) << name;
  // The temporary names made beside the final one fit in 255 bytes too.
  EXPECT_LE(("." + name + ".source.json.123456.1234567890.tmp").size(), 255u);
  // Joined, the parts come to 300 + 2 + 304 = 606 bytes, so the limit has to apply to the whole
  // name and not to each part alone.
  std::string safe = linkget::safe_file_name({title, title + ".wav"});
  EXPECT_LE(safe.size(), linkget::kMaxNameBytes);
  EXPECT_TRUE(safe.ends_with(".wav"));
}

// Pins how the names of folders and a file become one flat file name.
TEST(SafeFileName, PartsAreCleanedAndJoined) {
  struct Case {
    std::vector<std::string> parts;
    const char* expected;
  };
  // Each part is cleaned by itself and the parts are then joined with two underscores. A part with
  // nothing left becomes one underscore, so an empty part and "..." give 1 + 2 + 1 = 4 of them.
  // Blanks and dots at the end go, but a leading dot stays. Windows device names get an underscore
  // in front, in either letter case and with an extension too; LPT0 and com10 are not such names
  // and stay as they are.
  const Case cases[] = {
      {{"Day 1", "A001.mov"}, "Day 1__A001.mov"},
      {{"a/b", "c?.mp4"}, "a_b__c_.mp4"},
      {{" .hidden. ", "x"}, ".hidden__x"},
      {{"", "..."}, "____"},
      {{"aux.txt"}, "_aux.txt"},
      {{"LPT9"}, "_LPT9"},
      {{"LPT0"}, "LPT0"},
      {{"com10"}, "com10"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkget::safe_file_name(c.parts), c.expected);
}

TEST(Headers, UnsignedNumbersAndContentRanges) {
  struct Num {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The largest value that fits in 64 bits is accepted and the next one gives no value, so an
  // overflow cannot wrap round to a small size. A leading plus is allowed; a minus, an inner blank
  // or a missing digit is not.
  const Num nums[] = {{"0", 0},     {"+12", 12}, {"", std::nullopt},   {"+", std::nullopt},
                      {"-1", std::nullopt},      {"1 2", std::nullopt}, {"18446744073709551615", UINT64_MAX},
                      {"18446744073709551616", std::nullopt}};
  for (const auto& n : nums) EXPECT_EQ(linkget::read_unsigned(n.text), n.value) << n.text;

  struct Range {
    // No value means that the answer had no such header.
    std::optional<std::string> header;
    std::uint64_t offset;
    // No value means that the full size is not known yet, so the header's total is not compared
    // with anything.
    std::optional<std::uint64_t> total;
    bool ok;
  };
  // The start must equal the offset already on disk, or the new bytes would be joined in the wrong
  // place. A known total must agree as well. The total must be a number even when there is nothing
  // to compare it with, so "*" is refused. A missing header fails even at offset 0.
  const Range ranges[] = {
      {" bytes 100-199/200 ", 100, 200, true},
      {"bytes 100-199/200", 100, std::nullopt, true},
      {"bytes 100-/200", 100, std::nullopt, true},  // the end is not checked
      {"bytes 99-199/200", 100, 200, false},
      {"bytes 100-199/201", 100, 200, false},
      {"bytes 100-199/*", 100, std::nullopt, false},
      {"Bytes 100-199/200", 100, std::nullopt, false},
      {"bytes 100/200", 100, std::nullopt, false},
      {std::nullopt, 0, std::nullopt, false},
  };
  for (const auto& r : ranges)
    EXPECT_EQ(linkget::content_range_matches(r.header, r.offset, r.total), r.ok) << r.header.value_or("-");
}

// Resuming adds new bytes to old ones, which needs proof that the file is the same byte for byte.
// A weak tag promises only equivalent content, so it is passed over.
TEST(Headers, WeakTagsAreNeverValidators) {
  // A strong tag wins over the date. It loses the blanks around it but keeps its quotes, which are
  // part of the tag.
  EXPECT_EQ(linkget::resume_validator(answer("", {{"ETag", " \"v1\" "}, {"Last-Modified", "x"}})), "\"v1\"");
  EXPECT_EQ(linkget::resume_validator(answer("", {{"ETag", "W/\"v1\""}, {"Last-Modified", " Tue "}})), "Tue");
  // An empty result means that the answer offers nothing a resume could be checked against.
  EXPECT_EQ(linkget::resume_validator(answer("", {{"ETag", "W/\"v1\""}})), "");
}

// Finds the address behind Drive's confirmation page, first from the download form and otherwise
// from a confirm token in a link.
TEST(ConfirmPage, FormTokenAndTargetChecks) {
  // The address that led to the page. It is used only where the page gives a token and no form:
  // "&confirm=Ab_-9" is then added to it.
  const std::string addr = "https://drive.google.com/uc?export=download&id=abcdefghijkl";
  struct Case {
    const char* name;
    std::string page;
    std::string expected;  // "!" + error text for a failure
  };
  // The form may have its attributes in any order, and &amp; in its action is decoded. Hidden
  // values are percent encoded, and an empty one is still sent. A target needs https and a Google
  // host: googleusercontent.com counts only with a subdomain before it, and a user part before an
  // @ does not make another host acceptable.
  const Case cases[] = {
      {"form with hidden inputs",
       "<form id=\"download-form\" method=\"get\" action=\"https://drive.usercontent.google.com/download?a=1&amp;b=2\">"
       "<input type=\"hidden\" name=\"id\" value=\"abc def\"><input type=\"hidden\" name=\"confirm\" value=\"t\">"
       "<input type=\"hidden\" name=\"uuid\" value=\"\"></form>",
       "https://drive.usercontent.google.com/download?a=1&b=2?id=abc%20def&confirm=t&uuid="},
      {"action before id", "<form action=\"https://drive.google.com/x\" class=\"c\" id=\"download-form\">",
       "https://drive.google.com/x"},
      {"confirm token", "<a href=\"/uc?export=download&amp;confirm=Ab_-9&amp;id=x\">", addr + "&confirm=Ab_-9"},
      {"user-content host", "<form id=\"download-form\" action=\"https://doc-0k.googleusercontent.com/d\">",
       "https://doc-0k.googleusercontent.com/d"},
      {"nothing", "<html>sign in</html>", "!" + std::string(linkget::kDriveNoFile)},
      {"plain http", "<form id=\"download-form\" action=\"http://drive.google.com/x\">",
       "!" + std::string(linkget::kDriveBadTarget)},
      {"domain alone", "<form id=\"download-form\" action=\"https://googleusercontent.com/x\">",
       "!" + std::string(linkget::kDriveBadTarget)},
      {"foreign host", "<form id=\"download-form\" action=\"https://evil.test/x\">",
       "!" + std::string(linkget::kDriveBadTarget)},
      {"user part", "<form id=\"download-form\" action=\"https://drive.google.com@evil.test/x\">",
       "!" + std::string(linkget::kDriveBadTarget)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = linkget::confirm_address(c.page, addr);
    // The leading mark sorts the rows into expected errors and expected addresses, and is cut off
    // before the text is compared.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().text, c.expected.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, c.expected);
    }
  }
}

// Runs two separate functions on each link. They can disagree, so the caller has to ask whether it
// is a folder before it asks for a file address.
TEST(DriveLinks, FolderAndFileLinks) {
  struct Case {
    const char* link;
    bool folder;
    std::string file;  // the direct address, or "!" + error text
  };
  // The embedded folder view shows why that order matters: its id alone would also make a valid
  // file address. In the docs link "short" is too brief to be an id, so the message quotes the
  // link back. In the last row "/folders/" stands only in the query: that does not make it a
  // folder link, but the file rewrite still refuses it.
  const Case cases[] = {
      {"https://drive.google.com/drive/folders/ABCDEFGHIJ12?usp=sharing", true,
       "!That is a Google Drive folder link: share each file, or download the folder and add it"},
      // A folder link is taken as such before any file rewrite.
      {"https://drive.google.com/embeddedfolderview/?id=ABCDEFGHIJ12", true,
       "https://drive.google.com/uc?export=download&id=ABCDEFGHIJ12"},
      {"https://drive.google.com/file/d/ABCDEFGHIJ12/view?usp=sharing", false,
       "https://drive.google.com/uc?export=download&id=ABCDEFGHIJ12"},
      {"https://drive.google.com/open?id=ABCDEFGHIJ12&resourcekey=r", false,
       "https://drive.google.com/uc?export=download&id=ABCDEFGHIJ12"},
      {"https://docs.google.com/file/d/short/view", false,
       "!No file id in the Google Drive link: https://docs.google.com/file/d/short/view"},
      {"https://drive.google.com/file/d/ABCDEFGHIJ12?x=/folders/", false,
       "!That is a Google Drive folder link: share each file, or download the folder and add it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(linkget::is_drive_folder_link(c.link), c.folder);
    auto r = linkget::drive_file_address(c.link);
    if (c.file.starts_with("!")) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.file.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, c.file);
    }
  }
}

// The rewritten link has to ask for the file itself instead of the preview page.
TEST(DropboxLinks, DownloadQuery) {
  struct Case {
    const char* link;
    const char* expected;
  };
  // Existing dl and raw settings are dropped and a single dl=1 goes at the end, so the two cannot
  // contradict each other. Other settings, such as rlkey, keep their place, and empty parts
  // between ampersands disappear.
  const Case cases[] = {
      {"https://www.dropbox.com/s/abc/clip.mov?dl=0", "https://www.dropbox.com/s/abc/clip.mov?dl=1"},
      {"https://www.dropbox.com/s/abc/clip.mov?raw=1&x=y#t", "https://www.dropbox.com/s/abc/clip.mov?x=y&dl=1#t"},
      {"https://www.dropbox.com/s/abc/clip.mov#t", "https://www.dropbox.com/s/abc/clip.mov?dl=1"},
      {"https://www.dropbox.com/s/abc?&&rlkey=k&dl=1", "https://www.dropbox.com/s/abc?rlkey=k&dl=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkget::dropbox_address(c.link), c.expected);
}

TEST(FolderListing, EntriesOfAPage) {
  // Four entries: a folder, a file, a Google document and a file link without a title. They vary
  // on purpose in extra attributes, nested tags, entities and stray blanks.
  const std::string page =
      "<html><div class=\"flip-entries\">"
      "<div class=\"flip-entry\" id=\"entry-1\"><a href=\"https://drive.google.com/drive/folders/FOLDER12345\">"
      "<div class=\"flip-entry-title\">Day &amp; <b>Night</b> </div></a></div>"
      "<div class=\"flip-entry\"><a href=\"https://drive.google.com/file/d/FILE1234567/view?usp=x&amp;y=1\">"
      "<div class=\"flip-entry-title\" dir=\"ltr\">A001.mov</div></a></div>"
      "<div class=\"flip-entry\"><a href=\"https://docs.google.com/document/d/DOC12345678/edit\">"
      "<div class=\"flip-entry-title\">Notes\n</div></a></div>"
      "<div class=\"flip-entry\"><a href=\"https://drive.google.com/file/d/NOTITLE1234\"></a></div>";
  auto entries = linkget::read_listing_entries(page);
  // The entry without a title is left out, since there would be no name to save it under.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].kind, linkget::ListingEntry::Kind::kFolder);
  EXPECT_EQ(entries[0].id, "FOLDER12345");
  // The entity is decoded, the bold tags are removed and the blank at the end is trimmed.
  EXPECT_EQ(entries[0].title, "Day & Night");
  EXPECT_EQ(entries[1].kind, linkget::ListingEntry::Kind::kFile);
  // The id ends at the next slash, so "/view" and the query do not become part of it.
  EXPECT_EQ(entries[1].id, "FILE1234567");
  // Documents are kept as a kind of their own instead of being dropped, so the folder walk can
  // name them in a note.
  EXPECT_EQ(entries[2].kind, linkget::ListingEntry::Kind::kOther);
  EXPECT_EQ(entries[2].title, "Notes");
}

TEST(Records, SavedFileRecord) {
  // The record is made from the path text alone, so the file does not have to exist. The folder is
  // just the name of the parent, and the title repeats the file name.
  auto r = linkget::downloaded_file_record("/p/01_raw_video/Clip.mov", "Dropbox");
  EXPECT_EQ(core::compact(r),
            R"({"file":"Clip.mov","folder":"01_raw_video","path":"/p/01_raw_video/Clip.mov","site":"Dropbox","title":"Clip.mov"})");
  auto none = linkget::downloaded_file_record("/", "Google Drive");
  // The root path has neither a file name nor a parent name. Both fields become null instead of
  // empty text, so a reader can tell that they are absent.
  EXPECT_TRUE(none["file"].is_null());
  EXPECT_TRUE(none["folder"].is_null());
}

}  // namespace
