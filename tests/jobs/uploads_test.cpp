/*
 * Checks the upload of a file to Google and the download of a blob from the brain, mostly against
 * local servers whose logs show what each request carried. The rules for addresses, file records
 * and MIME types are checked first with tables, without any server. An upload then runs as a
 * chain: the brain gives an address, Google takes the body, and the brain registers the name
 * Google returned; a failure in one step keeps the later ones from running. The pause and stop
 * state is shared by the whole process, so both fixtures reset it when they are destroyed.
 */
#include "jobs/uploads.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/constants.h"
#include "pipeline/quiet.h"
#include "support/peer.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

// The scheme is compared exactly, so HTTPS in capitals is refused, while the host is compared in
// any letter case. Everything between the scheme and the first slash or question mark counts as
// the host. A user name before "@" or a longer domain therefore fails to match, and the message
// shows that part in lower case.
TEST(UploadAddress, OnlyGooglesHostOverHttps) {
  struct Case {
    const char* address;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"https://generativelanguage.googleapis.com/upload/v1beta/files?id=1", std::nullopt},
      {"https://GenerativeLanguage.GoogleAPIs.com/upload", std::nullopt},  // letter case
      {"https://generativelanguage.googleapis.com:8443/upload", std::nullopt},  // a port is not examined
      {"https://generativelanguage.googleapis.com", std::nullopt},
      {"http://generativelanguage.googleapis.com/upload", "the upload address is not https"},
      {"HTTPS://generativelanguage.googleapis.com/upload", "the upload address is not https"},
      {"https://user@generativelanguage.googleapis.com/upload",
       "the upload address is not Google's (user@generativelanguage.googleapis.com)"},
      {"https://generativelanguage.googleapis.com@evil.example/upload",
       "the upload address is not Google's (generativelanguage.googleapis.com@evil.example)"},
      {"https://generativelanguage.googleapis.com.evil.example/x",
       "the upload address is not Google's (generativelanguage.googleapis.com.evil.example)"},
      {"https://Evil.example/generativelanguage.googleapis.com", "the upload address is not Google's (evil.example)"},
      {"https://evil.example?generativelanguage.googleapis.com", "the upload address is not Google's (evil.example)"},
      {"", "the upload address is not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(uploads::check_upload_address(c.address), c.refusal);
  }
}

TEST(GoogleFileRecord, TakesTheKnownMembersOfTheRightType) {
  // Goes through the record and back to JSON, so a member that was not taken reads as null.
  auto record = [](const char* json) {
    return uploads::record_json(uploads::google_file_record(*core::parse_json(json)));
  };
  auto r = record(R"({"name":"files/a","uri":"u","mimeType":"video/mp4","state":"ACTIVE",
                      "displayName":"a.mp4","expirationTime":"t","sizeBytes":"1048576","other":1})");
  EXPECT_EQ(core::compact(r),
            R"({"display_name":"a.mp4","expiration_time":"t","mime_type":"video/mp4","name":"files/a",)"
            R"("size_bytes":1048576,"state":"ACTIVE","uri":"u"})");
  // A member of the wrong type becomes null and does not fail the whole record.
  EXPECT_EQ(record(R"({"name":5,"uri":null})")["name"], nullptr);
  struct Case {
    const char* size_json;
    core::Json want;
  };
  // The size may be a JSON integer or a string with an optional sign and then digits only. Both
  // ends of the signed 64-bit range are kept, and 9223372036854775808, one past the top, gives
  // null in either form. Spaces, trailing letters, a lone sign and fractions give null as well.
  const Case cases[] = {
      {"12", 12},
      {"\"+12\"", 12},
      {"\"-12\"", -12},
      {"\"9223372036854775807\"", std::int64_t(9223372036854775807)},
      {"\"-9223372036854775808\"", std::numeric_limits<std::int64_t>::min()},
      {"\"9223372036854775808\"", nullptr},  // overflow
      {"9223372036854775808", nullptr},
      {"\"12a\"", nullptr},
      {"\"+\"", nullptr},
      {"\"\"", nullptr},
      {"\" 12\"", nullptr},
      {"12.5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_json);
    EXPECT_EQ(record((std::string(R"({"sizeBytes":)") + c.size_json + "}").c_str())["size_bytes"], c.want);
  }
}

// The last extension decides, so a.tar.wav is audio. Extensions the table does not know fall back
// to video/mp4, a.mp3 among them, and so does .png, where the leading dot belongs to the name.
TEST(MimeType, ByTheExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.Png", "image/png"},
      {"a.wav", "audio/wav"},  {"a.MOV", "video/quicktime"}, {"a.mp3", "video/mp4"},
      {"noext", "video/mp4"},  {".png", "video/mp4"},        {"a.tar.wav", "audio/wav"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(uploads::mime_type_for(name), want) << name;
}

// The brain (the stand-in server) and Google's upload host over TLS, its
// real host name sent to 127.0.0.1 by the test hooks.
class UploadTest : public ::testing::Test {
 protected:
  // The hook maps port 443 of the real host to the local server's port. The upload address can
  // thus be Google's true one and pass the address check, and the test certificate is issued for
  // that same name.
  UploadTest()
      : certs({std::string(constants::kGoogleGenerativeHost)}),
        google(&certs),
        hooks(certs.ca_file(),
              {std::string(constants::kGoogleGenerativeHost) + ":443:127.0.0.1:" + std::to_string(google.port())}) {
    // The key is an object, not a plain string, so the registration can be checked to hand it back
    // unchanged.
    brain.post("uploads", {{"answer", {{"upload_url", upload_url}, {"key", {{"k", 7}}}}}});
    file = dir.write("clip.MOV", std::string(300000, 'v'));
  }
  // Without the reset, a test that left the service paused or stopped would make the next
  // transfers in the same process fail.
  ~UploadTest() override { quiet::reset_for_test(); }

  // Checks the path first and uploads from the result of that check. The link-swap test runs the
  // two steps apart in order to change the file between them.
  core::Result<uploads::UploadedFileRecord> upload() {
    auto checked = safety::stat_path(file.string());
    if (!checked) return checked.error();
    return uploads::upload_to_google({brain.url(), brain.token()}, "job-1", *checked);
  }

  const std::string upload_url = "https://generativelanguage.googleapis.com/upload/v1beta/files?upload_id=9";
  support::StandIn brain;
  // Members are built in the order of declaration, and this one matters: google takes a pointer to
  // certs, and hooks reads the CA file from certs and the port from google.
  support::TestCerts certs;
  support::UploadHost google;
  support::TestHooks hooks;
  support::ScopedTempDir dir;
  std::filesystem::path file;
};

TEST_F(UploadTest, UploadsTheFileToGoogleAndRegistersIt) {
  auto r = upload();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->size_bytes, 300000);
  EXPECT_EQ(r->mime_type, "");  // the stand-in echoes the Content-Type: none was sent
  ASSERT_TRUE(r->name.has_value());

  // Google got exactly the upload headers, the body, and no token.
  auto glog = google.log()["requests"];
  ASSERT_EQ(glog.size(), 1u);
  EXPECT_EQ(glog[0]["error"], nullptr) << glog[0]["error"];
  EXPECT_EQ(glog[0]["path"], "/upload/v1beta/files?upload_id=9");
  std::vector<std::string> names;
  for (const auto& h : glog[0]["headers"]) names.push_back(h[0].get<std::string>());
  // Comparing the whole list also proves what is absent: an added Authorization or Content-Type
  // header would break the match.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Goog-Upload-Command", "X-Goog-Upload-Offset",
                                             "Content-Length"}));
  EXPECT_EQ(glog[0]["size"], 300000);

  // The brain: the address request with the job header, then the registration.
  auto requests = brain.log()["requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], constants::kPathUploadAddress);
  EXPECT_EQ(requests[0]["job_header"], "job-1");
  EXPECT_EQ(requests[0]["authorization"], "Bearer test-token");
  // The capital .MOV still gives video/quicktime, and the size is announced before any byte is
  // sent to Google.
  EXPECT_EQ(requests[0]["body"], R"({"display_name":"clip.MOV","mime_type":"video/quicktime","size_bytes":300000})");
  EXPECT_EQ(requests[1]["path"], constants::kPathUploadRegister);
  // Only the address request names the job; the registration goes without the job header.
  EXPECT_EQ(requests[1]["job_header"], nullptr);
  // The key comes back as the brain gave it, beside the file name taken from Google's answer.
  EXPECT_EQ(requests[1]["body"], R"({"key":{"k":7},"name":")" + *r->name + R"("})");
}

TEST_F(UploadTest, EveryFailureIsToolFailedWithItsText) {
  struct Case {
    const char* name;
    core::Json brain_answer;  // null: keep the good one
    core::Json google_config;
    const char* fail_path;    // a brain path answered 500
    // Only the start is compared, since several messages go on with details from the server or the
    // JSON parser.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"no address", {{"key", 1}}, {}, nullptr, "no upload address"},
      {"not Google's", {{"upload_url", "https://127.0.0.1:1/upload/x"}}, {}, nullptr,
       "the upload address is not Google's (127.0.0.1)"},
      {"the brain refuses", nullptr, {}, "/v1/upload/address/create", "the brain refused the upload: "},
      {"Google refuses", nullptr, {{"status", 403}, {"answer", {{"error", "no"}}}}, nullptr,
       "upload to Google failed: https://generativelanguage.googleapis.com/upload/v1beta/files?upload_id=9: status "
       "code 403"},
      {"Google's answer is no JSON", nullptr, {{"raw", "<html>"}}, nullptr, "Google's answer: "},
      {"Google names no file", nullptr, {{"answer", {{"file", {{"uri", "u"}}}}}}, nullptr, "Google sent no file name"},
      {"no registration", nullptr, {}, "/v1/uploads/register", "the brain did not register the file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the brain is reset first and given its answer again
    // afterwards. In the other order the reset could wipe the answer just set.
    brain.post("reset", core::Json::object());
    brain.post("uploads", {{"answer", c.brain_answer.is_null()
                                          ? core::Json{{"upload_url", upload_url}, {"key", 1}}
                                          : c.brain_answer}});
    if (c.fail_path) brain.post("fail", {{"path", c.fail_path}, {"status", 500}});
    // This is called for every row, with an empty object where the row has no settings, so that a
    // status or answer from the row before does not carry over.
    google.config(c.google_config.is_null() ? core::Json::object() : c.google_config);
    auto r = upload();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, uploads::kToolFailed);
    EXPECT_EQ(r.error().text.substr(0, c.want_prefix.size()), c.want_prefix) << r.error().text;
  }
}

TEST_F(UploadTest, TheGateStopsAnUploadBeforeItAndWhileGoogleStalls) {
  quiet::set_paused();
  auto before = upload();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text, quiet::kPausedText);
  // The gate is asked before the first request, so a paused service does not even fetch an upload
  // address.
  EXPECT_TRUE(brain.log()["requests"].empty());
  quiet::reset_for_test();

  // Google takes the body and never answers: the gate, checked at every
  // progress call, ends the upload once the service is stopped.
  google.config({{"stall", true}});
  std::optional<core::Result<uploads::UploadedFileRecord>> result;
  // The upload blocks while Google stalls, so it runs in its own thread and leaves this one free
  // to stop the service.
  std::thread t([&] { result.emplace(upload()); });
  // Waits until the request has reached Google. Stopping earlier could end the upload at the first
  // gate and leave the stalled case untested.
  google.wait(1);
  quiet::set_stopped();
  // The result is written by the other thread and may be read only after the join. If the gate did
  // not end the upload, the test would hang here.
  t.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().text, quiet::kStoppedText);
  // The one request is the one for the address.
  EXPECT_EQ(brain.log()["requests"].size(), 1u);  // no registration
}

// The path stays the same while the file behind it changes, so the upload has to hold what it
// opens against the earlier check. The refusal comes before any content leaves: Google's log stays
// empty.
TEST_F(UploadTest, AFileSwappedForALinkAfterTheCheckIsNotRead) {
  auto checked = safety::stat_path(file.string());
  ASSERT_TRUE(checked.ok());
  auto secret = dir.write("secret.txt", "private");
  // The old file must go first, because a symlink cannot be created over an existing name.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(secret, file);
  auto r = uploads::upload_to_google({brain.url(), brain.token()}, "job-1", *checked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("the file: ", 0), 0u) << r.error().text;
  EXPECT_TRUE(google.log()["requests"].empty());
}

class DownloadTest : public ::testing::Test {
 protected:
  ~DownloadTest() override { quiet::reset_for_test(); }
  // The sink appends each piece to got without clearing it, and returning Done lets the transfer
  // go on.
  core::Status download(std::string_view digest, std::string& got) {
    return uploads::server_download({brain.url(), brain.token()}, digest, [&](std::string_view piece) -> core::Status {
      got.append(piece);
      return core::Done{};
    });
  }
  support::StandIn brain;
};

TEST_F(DownloadTest, FetchesByDigestWithTheServerHeaders) {
  const std::string content(2'500'000, 'r');
  auto digest = brain.add_blob(content);
  std::string got;
  auto st = download(digest, got);
  ASSERT_TRUE(st.ok()) << st.error().text;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 2,500,000
  // characters.
  EXPECT_TRUE(got == content);
  auto req = brain.log()["requests"][0];
  EXPECT_EQ(req["path"], std::string(constants::kPathBlobPrefix) + digest);
  EXPECT_EQ(req["authorization"], "Bearer test-token");
  EXPECT_FALSE(req["client_header"].is_null());
}

TEST_F(DownloadTest, FailuresAreInterrupted) {
  auto digest = brain.add_blob("0123456789");
  // Has the length of a SHA-256 digest in hex but belongs to no stored blob, so the failure is the
  // server's 404.
  std::string missing(64, 'a');
  std::string got;
  auto st = download(missing, got);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().reason, uploads::kInterrupted);
  EXPECT_EQ(st.error().text,
            "the file could not be fetched: " + brain.url() + "/v1/blobs/sha256/" + missing + ": status code 404");

  quiet::set_paused();
  st = download(digest, got);
  ASSERT_FALSE(st.ok());
  // A pause is reported with its own text, without the "could not be fetched" prefix of a failed
  // request.
  EXPECT_EQ(st.error().text, quiet::kPausedText);
  quiet::reset_for_test();

  // A sink's error is returned as it is.
  st = uploads::server_download({brain.url(), brain.token()}, digest,
                                [](std::string_view) -> core::Status { return core::fail("integrity_failed", "x"); });
  ASSERT_FALSE(st.ok());
  // The sink's own reason survives and is not replaced by kInterrupted, so a caller can tell bad
  // content from a broken transfer.
  EXPECT_EQ(st.error().reason, "integrity_failed");
}

TEST_F(DownloadTest, TheGateEndsAStalledDownload) {
  // The server sends 100 of the 1000 bytes and then goes silent. No further piece arrives to
  // trigger a check, so the gate must also be asked while the transfer is idle.
  auto digest = brain.add_blob(std::string(1000, 's'), {{"stall_after", 100}});
  std::size_t got = 0;
  auto st = uploads::server_download({brain.url(), brain.token()}, digest, [&](std::string_view piece) -> core::Status {
    // The lengths are added up because the 100 bytes may come in several pieces.
    got += piece.size();
    // The sink still returns Done after this, so the error below comes from the gate and not from
    // the sink.
    if (got >= 100) quiet::set_stopped();  // as the service would, from another thread
    return core::Done{};
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().reason, uploads::kInterrupted);
  EXPECT_EQ(st.error().text, uploads::kDownloadStopped);
}

}  // namespace
