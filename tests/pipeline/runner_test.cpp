// The runner module: run settings, outcomes and signed results, job slots,
// the worker pool and the step workers.
#include "pipeline/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/canonjson.h"
#include "core/crypto.h"
#include "core/textfmt.h"
#include "pipeline/ledger.h"
#include "pipeline/quiet.h"
#include "support/standin.h"
#include "support/tempdir.h"

// --- Step outcomes, signed result records, the refusal classifier and the
// Premiere test.

namespace {

// A fixed seed gives the same key on each run, so ids derived from it can be compared with literal
// text.
crypto::Ed25519Key zero_key() { return std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 0))); }

// The epoch (3) and the sequence (7) differ on purpose of the checks below: a record that mixed
// them up would fail.
core::Json envelope() {
  return core::Json{{"version", "1.0"},       {"device_id", "dev-1"}, {"device_epoch", 3},
                    {"job_id", "job-1"},      {"command_id", "c-1"},  {"sequence", 7},
                    {"project_id", nullptr},  {"command", "version.report"},
                    {"arguments", core::Json::object()}};
}

TEST(Outcomes, Builders) {
  std::string long_message(301, 'm');
  // error_outcome takes its message second, while body_outcome further down takes it third. Of 301
  // one-byte characters the first 300 stay.
  EXPECT_EQ(runner::error_outcome("failed", long_message, "x").message, std::string(300, 'm'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xF0\x9F\x8E\xAC";  // 300 four-byte characters
  // The limit counts characters, not bytes: these 300 characters are 1200 bytes and pass whole. A
  // cut at 300 bytes would leave 75 of them.
  EXPECT_EQ(runner::error_outcome("failed", wide, "x").message, wide);
  // Character 301 is dropped as a whole, so the text still ends on a complete UTF-8 sequence.
  EXPECT_EQ(runner::error_outcome("failed", wide + "!", "x").message, wide);

  auto b = runner::body_outcome("succeeded", "ok", std::string(400, 'l'), "");
  EXPECT_EQ(b.message.size(), 400u) << "body outcomes keep their message";
  // body_outcome puts body_sha256 into the data even for an empty body; the value is the SHA-256
  // of no bytes. file_command_outcome leaves the member out in that case.
  EXPECT_EQ(b.data, (core::Json{{"body_sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));

  // Status and code are the same word here, and data is an empty object rather than null, so it
  // can go into a signed record like the data of other outcomes.
  auto off = runner::switched_off_outcome();
  EXPECT_EQ(off.status, "interrupted");
  EXPECT_EQ(off.code, "interrupted");
  EXPECT_EQ(off.message, "paused: this PC was switched off, nothing is sent until it signs in again");
  EXPECT_EQ(off.data, core::Json::object());
}

TEST(ProofKeyId, KnownAnswers) {
  // From an independent computation (Python, PyNaCl) for the seed of 32 zero bytes.
  auto key = zero_key();
  // proof_key_id takes this base64url text, while update_pc_id takes the raw key bytes. The text
  // has no padding: 32 bytes give 43 characters.
  const std::string b64 = crypto::base64url_encode(key.public_key);
  EXPECT_EQ(b64, "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik");
  EXPECT_EQ(runner::proof_key_id(b64), "pk_52b289534aaa0c559a8edbd4ad0ff4f6");
  // Both ids carry 32 hex digits and come from the same key, yet they differ, so one can't be used
  // where the other is expected.
  EXPECT_EQ(runner::update_pc_id(key.public_key), "139e3940e64b5491722088d9a0d74162");
}

TEST(SignResult, RecordVerifiesWithTheProofKey) {
  auto key = zero_key();
  // Deliberately not the JSON of envelope(): the text and the parsed envelope are hashed
  // separately, and a mix-up of the two would show.
  const std::string text = R"({"some":"envelope text"})";
  auto record = runner::sign_result(envelope(), text, key, "succeeded", "ok", "", {{"arch", "aarch64"}}, 1700000000);
  ASSERT_TRUE(record.ok()) << record.error().text;
  auto parsed = canonjson::decode_strict(*record);
  ASSERT_TRUE(parsed.ok()) << "the record must be canonical JSON";
  const core::Json& r = *parsed;
  // Counts the signature too. A member added to the record or taken from it must be matched here
  // and by whoever checks the signature.
  EXPECT_EQ(r.size(), 16u);
  EXPECT_EQ(r["version"], "1.0");
  EXPECT_EQ(r["device_id"], "dev-1");
  EXPECT_EQ(r["device_epoch"], 3);
  EXPECT_EQ(r["sequence"], 7);
  // The hash covers the envelope text byte for byte as it was handed in. Hashing a re-encoded
  // envelope would give another value.
  EXPECT_EQ(r["envelope_hash"], textfmt::to_hex(crypto::sha256(crypto::view(text))));
  EXPECT_EQ(r["intent_hash"], ledger::intent_hash(envelope()));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["finished_at"], 1700000000);
  EXPECT_EQ(r["proof_key_id"], "pk_52b289534aaa0c559a8edbd4ad0ff4f6");

  // The signature can't cover itself, so the signed bytes are rebuilt from the record without that
  // member.
  core::Json unsigned_record = r;
  unsigned_record.erase("signature");
  std::string input = "Corvane.result.v1.0";
  // Appended on its own because a zero byte inside the literal would end the string there. It
  // separates the label from the JSON that follows.
  input.push_back('\0');
  // Encoding again gives the signed bytes only because the canonical form is unique: the same
  // members come out in the same order and spelling.
  input += *canonjson::encode(unsigned_record);
  auto sig = crypto::base64url_decode(r["signature"].get<std::string>());
  // An Ed25519 signature is 64 bytes long; the assertion also stops the test before an empty
  // result is dereferenced.
  ASSERT_TRUE(sig && sig->size() == 64);
  EXPECT_TRUE(crypto::ed25519_verify(key.public_key, crypto::view(input), *sig));
}

TEST(SignResult, OkOnlyForSucceededExactly) {
  auto key = zero_key();
  for (const char* status : {"succeeded", "Succeeded", "failed", "refused", "interrupted"}) {
    SCOPED_TRACE(status);
    auto record = runner::sign_result(envelope(), "t", key, status, "ok", "", core::Json::object(), 1);
    ASSERT_TRUE(record.ok());
    // The comparison is exact and case counts: "Succeeded" gives ok = false just like "failed".
    EXPECT_EQ(core::Json::parse(*record)["ok"], std::string(status) == "succeeded");
  }
  // A time before 1970 is raised to zero instead of being written as a negative number: -5 becomes
  // 0.
  auto before_1970 = runner::sign_result(envelope(), "t", key, "failed", "x", "", core::Json::object(), -5);
  EXPECT_EQ(core::Json::parse(*before_1970)["finished_at"], 0);
}

TEST(SignResult, OutcomesOutsideTheCanonicalRulesCannotBeSigned) {
  auto key = zero_key();
  struct Case {
    const char* name;
    std::string message;
    core::Json data;
  };
  // Each case breaks a single rule and is otherwise signable, so a failure can only come from the
  // rule it names.
  const Case cases[] = {
      {"message over 2000 characters", std::string(2001, 'x'), core::Json::object()},
      {"capital key", "", {{"Body", 1}}},
      {"fraction", "", {{"ratio", 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing reports an error instead of cutting the message or renaming the key. finish_step
    // relies on that error to choose its fallback outcome.
    EXPECT_FALSE(runner::sign_result(envelope(), "t", key, "succeeded", "ok", c.message, c.data, 1).ok());
  }
}

TEST(FileCommandOutcome, MapsAnswersAndErrors) {
  // The error code decides the status: path_denied and invalid_arguments mean the command was
  // turned down, not_found means it was tried and failed. The code itself is passed on.
  auto denied = runner::file_command_outcome(runner::FileError{"path_denied", "no"});
  EXPECT_EQ(denied.status, "refused");
  EXPECT_EQ(denied.code, "path_denied");
  EXPECT_EQ(runner::file_command_outcome(runner::FileError{"invalid_arguments", "no"}).status, "refused");
  auto missing = runner::file_command_outcome(runner::FileError{"not_found", std::string(400, 'n')});
  EXPECT_EQ(missing.status, "failed");
  // Error messages get the same limit as in error_outcome: 400 characters become 300.
  EXPECT_EQ(missing.message.size(), 300u);

  auto empty = runner::file_command_outcome(runner::FileAnswer{{{"files", 2}}, ""});
  EXPECT_EQ(empty.status, "succeeded");
  EXPECT_EQ(empty.data, (core::Json{{"files", 2}})) << "no body, no body_sha256";
  auto body = runner::file_command_outcome(runner::FileAnswer{{{"files", 2}}, "abc"});
  EXPECT_EQ(body.body, "abc");
  // The digest joins the members that the command itself gave; "files" is still there beside it.
  EXPECT_EQ(body.data["body_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(body.data["files"], 2);
}

// classify_refusal works on the error text alone, so a change in the wording of those errors can
// change its answer. Status codes 401 and 403, a signature that does not match and the two CV
// codes count as refusals.
TEST(Refusals, ClassifierAndPremiereLines) {
  EXPECT_TRUE(runner::classify_refusal("proof key: https://x/v1/device/proof-key: status code 403"));
  EXPECT_TRUE(runner::classify_refusal("proof key: status code 401"));
  EXPECT_TRUE(runner::classify_refusal("trust bundle: signature does not match"));
  EXPECT_TRUE(runner::classify_refusal("CV-1007: Can't reach Corvane right now"));
  EXPECT_TRUE(runner::classify_refusal("CV-1002: Can't reach Corvane right now"));
  // The word "refused" in the text is not enough: with status 503 the server is only unavailable
  // for now. A failed connection is no refusal either.
  EXPECT_FALSE(runner::classify_refusal("the server refused: https://x: status code 503"));
  EXPECT_FALSE(runner::classify_refusal("proof key: Couldn't connect to server"));

  // Accepted are a four-digit year or "(Beta)" after the program name, with two blanks or a
  // no-break space also allowed before the year.
  const char* yes[] = {"/Applications/Adobe Premiere Pro 2024/Adobe Premiere Pro 2024.app/Contents/MacOS/Adobe Premiere Pro 2024",
                       "/A/Adobe Premiere Pro (Beta).app/Contents/MacOS/Adobe Premiere Pro (Beta)",
                       "/A/x.app/Contents/MacOS/Adobe Premiere Pro  2025",
                       "/A/x.app/Contents/MacOS/Adobe Premiere Pro\u00a02025"};
  // One reason each: no year, a year of two digits, a word after the year, no folder path in
  // front, another program.
  const char* no[] = {"/A/x.app/Contents/MacOS/Adobe Premiere Pro",
                      "/A/x.app/Contents/MacOS/Adobe Premiere Pro 24",
                      "/A/x.app/Contents/MacOS/Adobe Premiere Pro 2024 Helper",
                      "Adobe Premiere Pro 2024",
                      "/A/x.app/Contents/MacOS/Adobe After Effects 2024"};
  for (const char* line : yes) EXPECT_TRUE(runner::is_premiere_line(line)) << line;
  for (const char* line : no) EXPECT_FALSE(runner::is_premiere_line(line)) << line;
}

}  // namespace

// --- Run settings and the scan of the projects folder.

namespace {

namespace fs = std::filesystem;

// A real public key from a fixed seed, so the key checks in settings_from_json pass and a test
// fails only on what it changes.
std::string good_key() {
  auto key = crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 7));
  return crypto::base64url_encode(key->public_key);
}

// The server address ends in a slash here; a successful load is expected to give it back without
// one.
core::Json base_settings() {
  return core::Json{{"server", "https://corvane.example/"}, {"directory_key", good_key()}};
}

// Rebuilds the project id independently of the scan: "p_" and the first 40 hex digits of the
// SHA-256 of "client/shoot", 42 characters in all. The id hangs on the folder names, so a renamed
// folder is another project.
std::string id_of(const std::string& client_slash_shoot) {
  return "p_" + textfmt::to_hex(crypto::sha256(crypto::view(client_slash_shoot))).substr(0, 40);
}

TEST(RunSettings, RequiredMembersAndTheirTexts) {
  struct Case {
    const char* name;
    core::Json patch;
    const char* text;  // "" for success
  };
  // The 31-byte key is valid base64url and fails on its length alone. A missing, a short and a
  // non-text key share one message.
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
      // Null in a patch means that the member is taken out, so these cases test a missing member
      // and not a null one.
      if (it.value().is_null()) {
        j.erase(it.key());
      } else {
        j[it.key()] = it.value();
      }
    }
    // The second argument is the path of the running program, used to look for the default bridge.
    // Empty means that there is no place to look.
    auto s = runner::settings_from_json(j, "");
    if (std::string(c.text).empty()) {
      ASSERT_TRUE(s.ok()) << s.error().text;
      // The trailing slash of the address in base_settings is gone, so paths can be appended with
      // their own slash.
      EXPECT_EQ(s->server, "https://corvane.example");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, c.text);
    }
  }
}

TEST(RunSettings, BridgeFromSettingsElseTheDefaultBesideTheProgram) {
  support::ScopedTempDir base;  // base/bin/program: the default looks two levels up
  // Both files must be there for the default: node two levels above the program, and the bridge
  // script beside it. Their contents play no part in this test.
  base.write("node/bin/node", "");
  base.write("bridge/node_modules/premiere-pro-mcp/dist/index.js", "");
  const std::string program = (base / "bin/corvane-helper").string();

  core::Json j = base_settings();
  // With both program and args given, the settings win although the default files exist too.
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

  // The same incomplete bridge, but without a program path there is no default to fall back on.
  // The load still succeeds and bridge stays empty.
  auto none = runner::settings_from_json(j, "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->bridge);
}

TEST(RunSettings, ListedProjectsWinOverScannedOnes) {
  support::ScopedTempDir root;
  // The marker folder makes the scan find this shoot as well, under the same id as the listed
  // project below.
  root.mkdir("Acme/Shoot1/08_logs");
  core::Json j = base_settings();
  j["tools_root"] = "/tools";
  j["projects_root"] = root.str();
  // Damaged entries are dropped one by one without failing the load: the project without a root,
  // the one that is plain text and, inside the good project, the read root "b" whose value is a
  // number.
  j["projects"] = {
      {id_of("Acme/Shoot1"), {{"root", "/listed"}, {"read_roots", {{"a", "/ra"}, {"b", 3}}}}},
      {"p_noroot", {{"read_roots", core::Json::object()}}},
      {"p_text", "not an object"},
  };
  auto s = runner::settings_from_json(j, "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tools_root, "/tools");
  // One project remains, since the scanned shoot and the listed one share an id and the other two
  // entries were dropped.
  ASSERT_EQ(s->projects.size(), 1u);
  const auto& p = s->projects.at(id_of("Acme/Shoot1"));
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
  // Shoots lie two levels down, as client/shoot, and need a marker that is a folder. Of the four
  // candidates, Shoot1 and "Day 1" qualify.
  auto found = runner::scan_projects_root(root.str());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(id_of("Acme/Shoot1")).root, (root / "Acme/Shoot1").string());
  // No library, brand folder or linked footage exists in this tree, so the shoot may read nothing
  // beyond its own root.
  EXPECT_TRUE(found.at(id_of("Acme/Shoot1")).read_roots.empty());
  EXPECT_TRUE(found.count(id_of("Beta/Day 1")));
  // A projects folder that does not exist gives an empty map, not an error.
  EXPECT_TRUE(runner::scan_projects_root((root / "missing").string()).empty());
}

TEST(ScanProjectsRoot, ReadRootsOfFootageLibraryAndClient) {
  support::ScopedTempDir root, drive;
  drive.mkdir("cards/A001");
  root.mkdir("_Library");
  root.mkdir("Acme/_Brand");
  fs::create_directories(root / "Acme/Linked");
  // The link is the only entry in this shoot, so a link to a folder also serves as a marker. Its
  // target lies outside the projects folder, which is why the shoot needs a read root for it.
  fs::create_symlink(drive / "cards/A001", root / "Acme/Linked/01_raw_video");
  // A real folder already lies inside the shoot's root, so no "_footage" entry is expected for it.
  root.mkdir("Acme/Plain/01_raw_video");
  auto found = runner::scan_projects_root(root.str());
  const auto& linked = found.at(id_of("Acme/Linked"));
  // Read roots are compared as canonical paths because the temporary folder may itself be reached
  // through a link. A project's root, by contrast, keeps the path it was scanned under.
  EXPECT_EQ(linked.read_roots.at("_footage"), fs::canonical(drive / "cards/A001").string());
  EXPECT_EQ(linked.read_roots.at("_library"), fs::canonical(root / "_Library").string());
  EXPECT_EQ(linked.read_roots.at("_client"), fs::canonical(root / "Acme/_Brand").string());
  EXPECT_FALSE(found.at(id_of("Acme/Plain")).read_roots.count("_footage"));
}

TEST(ScanProjectsRoot, ClientNamedInTheBriefPicksItsBrandFolder) {
  support::ScopedTempDir root;
  root.mkdir("Acme/_Brand");
  root.mkdir("Other Client/_Brand");
  // The brand folder of the client that the shoot lies under. It is the answer whenever the brief
  // names no usable client.
  const std::string own_brand = fs::canonical(root / "Acme/_Brand").string();
  struct Case {
    const char* name;
    std::string settings;
    std::string brand;
  };
  // The first name is used after its outer blanks are trimmed: "  Other Client " becomes "Other
  // Client". Names that could lead out of the projects folder or to a special folder, and a brief
  // that is not JSON, lead back to the shoot's own client.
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
    // Overwrites the brief of the same shoot for each case. It also creates 00_brief, the marker
    // without which the scan would not register the shoot.
    root.write("Acme/S/00_brief/settings.json", c.settings);
    auto found = runner::scan_projects_root(root.str());
    EXPECT_EQ(found.at(id_of("Acme/S")).read_roots.at("_client"), c.brand);
  }
}

TEST(TrimWhiteSpace, UnicodeBlanksAtBothEnds) {
  // Blanks of more than one byte, U+3000 and U+00A0, are stripped like the ASCII ones; the blank
  // inside "tok en" stays.
  EXPECT_EQ(runner::trim_white_space(" \t\u3000tok en\u00a0\n"), "tok en");
  // Text made only of blanks becomes empty.
  EXPECT_EQ(runner::trim_white_space("\u2003"), "");
  EXPECT_EQ(runner::trim_white_space("x"), "x");
  // Bytes that are no whole UTF-8 sequence are kept, never read past.
  EXPECT_EQ(runner::trim_white_space("\xE2\x85"), "\xE2\x85");
  // 0xC2 opens a two-byte sequence that never ends. The blank in front of it still goes, the lone
  // byte stays.
  EXPECT_EQ(runner::trim_white_space(" \xC2"), "\xC2");
}

}  // namespace

// --- Job slots and the worker pool.

namespace {

// Six holders at once: exactly four get a slot; each release lets one more in.
TEST(JobSlots, AtMostFourWorkAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, done = 0;
  bool open = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // The slot is built before the lock and so released after it: a thread neither waits for a
      // slot nor gives one back while it holds mu.
      runner::JobSlot slot;
      std::unique_lock<std::mutex> l(mu);
      most = std::max(most, ++inside);
      cv.notify_all();
      // Waiting gives mu up, so further threads can enter and be counted while the first ones keep
      // their slots.
      cv.wait(l, [&] { return open; });
      --inside;
      ++done;
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // Four holders are inside and keep their slots until open is set; the other two threads are
    // still held up in the JobSlot constructor.
    cv.wait(l, [&] { return inside == 4; });
    EXPECT_EQ(runner::job_slots_held(), 4u);
    open = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  // Checked after the join, so it also covers the two late threads: the peak must not pass four
  // while slots change hands.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(done, 6);
  EXPECT_EQ(runner::job_slots_held(), 0u);
}

TEST(JobSlots, ReleaseWithoutAcquireStaysAtZero) {
  runner::release_job_slot();
  EXPECT_EQ(runner::job_slots_held(), 0u);
  runner::acquire_job_slot();
  // A count that had gone below zero would not read 1 after a single acquire.
  EXPECT_EQ(runner::job_slots_held(), 1u);
  runner::release_job_slot();
  EXPECT_EQ(runner::job_slots_held(), 0u);
}

// Hundreds of steps share the bounded pool instead of a thread each.
TEST(WorkerPool, RunsEveryStepOnABoundedSetOfThreads) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> ids;
  int ran = 0;
  const int kSteps = 300;
  for (int i = 0; i < kSteps; ++i) {
    runner::run_on_worker([&] {
      std::lock_guard<std::mutex> l(mu);
      // Inserted under mu because several pool threads run these steps at once. A set keeps one
      // entry per thread, so its size is the number of threads used.
      ids.insert(std::this_thread::get_id());
      ++ran;
      cv.notify_all();
    });
  }
  // Also keeps mu, cv and ids alive until the last step is through with them, as the steps refer
  // to this frame.
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return ran == kSteps; });
  EXPECT_LE(ids.size(), runner::kWorkerThreads);
  // A step must not run on the caller's own thread, where a long one would block whoever queued
  // it.
  EXPECT_FALSE(ids.count(std::this_thread::get_id()));
}

// A step that fails does not take its pool thread with it.
TEST(WorkerPool, SurvivesAFailingStep) {
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  // With two failing steps for each pool thread, a pool that lost a thread per exception would be
  // empty before the counted steps came up.
  for (unsigned i = 0; i < runner::kWorkerThreads * 2; ++i)
    runner::run_on_worker([] { throw std::runtime_error("step failed"); });
  for (int i = 0; i < 20; ++i) {
    runner::run_on_worker([&] {
      std::lock_guard<std::mutex> l(mu);
      ++ran;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(mu);
  // There is no time limit: lost pool threads would show as a test that hangs here, not as a
  // failed check.
  cv.wait(l, [&] { return ran == 20; });
}

}  // namespace

// --- Step workers and the result road against the stand-in server.

namespace {

using namespace std::chrono_literals;

// Sleeps pass at once and are written down.
class RecordingClock final : public platform::Clock {
 public:
  // The time of day stands still, while monotonic() moves on with each sleep.
  std::int64_t wall_ms() override { return 1'700'000'000'000; }
  std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(ns_.load()); }
  // Adds the asked time to the monotonic clock, so code that measures the wait sees it as passed:
  // 1 s adds 1,000,000,000 ns. The result is false once a stop was requested.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token st) override {
    ns_ += std::chrono::nanoseconds(d).count();
    std::lock_guard<std::mutex> l(mu);
    sleeps.push_back(d);
    return !st.stop_requested();
  }
  // Guards sleeps, since sleeps may come from sender threads.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  // Atomic because monotonic() reads it without taking mu.
  std::atomic<std::int64_t> ns_{0};
};

// Each call gives the same key, so several make_shared calls in one test agree with the proof key
// the server was told.
crypto::Ed25519Key test_key() { return std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 5))); }

class Workers : public ::testing::Test {
 protected:
  Workers() { quiet::reset_for_test(); }
  ~Workers() override { quiet::reset_for_test(); }

  // The shared state of a run whose settings exist (or not).
  std::shared_ptr<runner::ServiceShared> make_shared(runner::Workers workers, bool with_settings = true,
                                                     const support::ScopedTempDir* folder = nullptr) {
    const support::ScopedTempDir& dir = folder ? *folder : dir_;
    // Without this file loading the settings fails, which is how a test gets the "settings are
    // missing" refusal.
    if (with_settings) {
      dir.write("helper.json", core::compact({{"server", server_.url()},
                                                {"directory_key", crypto::base64url_encode(server_.directory_key())}}));
    }
    auto key = test_key();
    // The server needs the public key before the first result arrives, or it could not verify the
    // signature that results() checks.
    server_.post("config", {{"proof_key", crypto::base64url_encode(key.public_key)}});
    // The local variable does not hide the namespace: a name in front of :: is looked up only
    // among namespaces and types.
    auto ledger = ledger::open((dir / "ledger.db").string());
    EXPECT_TRUE(ledger.ok());
    return std::make_shared<runner::ServiceShared>(server_.url(), server_.token(), dir.str(), std::move(key),
                                                   std::move(*ledger), clock_, platform::system_random(),
                                                   std::move(workers));
  }
  // n goes into the command id, the sequence, the nonce and the arguments, so steps with different
  // n are different commands to the ledger.
  static core::Json envelope(const std::string& command, int n = 1) {
    return {{"version", "1.0"},        {"device_id", "dev-1"},    {"device_epoch", 1},
            {"job_id", "job-1"},       {"command_id", "c-" + std::to_string(n)},
            {"sequence", n},           {"project_id", "p_1"},     {"command", command},
            {"arguments", {{"n", n}}}, {"issued_at", 1},          {"expires_at", 2},
            {"nonce", "n" + std::to_string(n)}};
  }
  // Dispatches and waits until every result went out; gives the records.
  std::vector<core::Json> results(int n) {
    // n is the number of results in all, not of new ones. A loop therefore counts up, as the
    // refusal test does from 1 to 4, and reads the last record.
    core::Json got = server_.wait({{"results", n}});
    EXPECT_FALSE(got["timed_out"].get<bool>());
    std::vector<core::Json> out;
    for (const auto& r : got["results"]) {
      EXPECT_TRUE(r["verified"].get<bool>()) << r["error"];
      auto rec = core::Json::parse(r["result"].get<std::string>());
      // The body travels beside the signed record, not in it. It is added after parsing so that a
      // test gets both in one object.
      rec["_body"] = r["body"];
      out.push_back(rec);
    }
    return out;
  }

  support::StandIn server_;
  support::ScopedTempDir dir_;
  RecordingClock clock_;
};

TEST_F(Workers, VersionReportIsAnsweredAtOnce) {
  auto shared = make_shared({});
  runner::dispatch_step(shared, envelope("version.report"), "text-1");
  EXPECT_EQ(shared->running_steps.load(), 0u) << "finished before dispatch returns";
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["code"], "ok");
  EXPECT_EQ(r["message"], "");
  EXPECT_EQ(r["data"], runner::version_report_data());
  // Pins the exact text, so a new Helper version or another platform has to be entered here.
  EXPECT_EQ(core::compact(r["data"]), R"({"arch":"aarch64","helper":"0.5.9","os":"macos"})");
}

TEST_F(Workers, WhatCannotRunIsRefused) {
  struct Case {
    const char* name;
    core::Json env;
    bool settings;
    const char* status;
    const char* code;
    const char* message;
  };
  core::Json not_text = envelope("x");
  // A command that is a number must be refused like an unknown name instead of throwing when it is
  // read as text.
  not_text["command"] = 7;
  const Case cases[] = {
      {"unknown command", envelope("no.such", 1), true, "refused", "unsupported_command", "this command is not available"},
      {"command not text", not_text, true, "refused", "unsupported_command", "this command is not available"},
      {"no worker in this build", envelope("media.job", 2), true, "refused", "unsupported_command",
       "this command is not available"},
      {"no settings", envelope("version.report", 3), false, "refused", "ledger_unavailable",
       "this PC's Helper settings are missing"},
  };
  int n = 0;
  // The first two cases both carry command id c-1; with a folder for each case they meet in no
  // ledger.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir fresh;  // each case its own data folder
    auto shared = make_shared({}, c.settings, &fresh);
    runner::dispatch_step(shared, c.env, "t");
    auto r = results(++n).back();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(shared->running_steps.load(), 0u);
    // The sender must be done before shared and the case's folder go out of scope.
    shared->results.wait_idle();
  }
}

// File commands run one at a time, and never beside a media job of their
// project: while a job holds the project's lock, none starts; inside one,
// the project's lock is held exclusively.
TEST_F(Workers, FileCommandsRunOneAtATimeAndWaitForTheProjectsJob) {
  std::mutex mu;
  int inside = 0, most = 0, calls = 0;
  std::shared_ptr<std::shared_mutex> project_lock;
  runner::Workers w;
  // The worker records how many calls overlap. It refers to this frame, so the test has to collect
  // all six results before it returns.
  w.file_command = [&](const std::string& command, const core::Json& args, const std::optional<runner::ProjectRef>& project,
                       const std::string& backups, runner::ServiceShared&) -> runner::FileCommandResult {
    {
      std::lock_guard<std::mutex> l(mu);
      ++calls;
      most = std::max(most, ++inside);
    }
    EXPECT_FALSE(project_lock->try_lock_shared()) << "a media job of the project could start beside it";
    {
      std::lock_guard<std::mutex> l(mu);
      --inside;
    }
    EXPECT_EQ(command, "file.hash");
    EXPECT_FALSE(project.has_value()) << "p_1 is not registered";
    EXPECT_TRUE(backups.ends_with("/backups"));
    return runner::FileAnswer{{{"n", args["n"]}}, "body " + args["n"].dump()};
  };
  auto shared = make_shared(std::move(w));
  // Set after make_shared, because the lock belongs to the shared state, and before the first
  // dispatch, because the worker reads it through a reference.
  project_lock = runner::project_lock(*shared, "p_1");
  project_lock->lock_shared();  // a media job of p_1 runs
  // Six dispatches return although none of the steps can run yet: the waiting is done elsewhere,
  // not on the caller's thread.
  for (int i = 1; i <= 6; ++i) runner::dispatch_step(shared, envelope("file.hash", i), "t" + std::to_string(i));
  EXPECT_EQ(shared->running_steps.load(), 6u) << "waiting steps count as running";
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(calls, 0) << "a file command ran beside the project's media job";
  }
  // Unlocked on the thread that locked it, as a shared_mutex demands. From here the six steps can
  // take the lock exclusively, one after another.
  project_lock->unlock_shared();
  auto rs = results(6);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(calls, 6);
  for (const auto& r : rs) {
    EXPECT_EQ(r["status"], "succeeded");
    // Each body has its own text, "body 1" to "body 6", so a body sent with the wrong record would
    // not match the digest.
    EXPECT_EQ(r["data"]["body_sha256"],
              textfmt::to_hex(crypto::sha256(crypto::view(r["_body"].get<std::string>()))));
  }
  EXPECT_EQ(shared->running_steps.load(), 0u);
}

TEST_F(Workers, FileCommandsDoNotRunWhilePausedOrStopped) {
  std::atomic<int> calls{0};
  runner::Workers w;
  w.file_command = [&](auto&&...) -> runner::FileCommandResult {
    ++calls;
    return runner::FileAnswer{};
  };
  auto shared = make_shared(std::move(w));
  int n = 0;
  for (auto set_flag : {quiet::set_paused, quiet::set_stopped}) {
    // Clears the flag of the pass before, so the second pass tests the stopped flag alone.
    quiet::reset_for_test();
    set_flag();
    auto env = envelope("file.list", ++n);
    // The step must be in the ledger first: its outcome is stored in that row, and the query below
    // reads it back.
    ASSERT_TRUE(ledger::admit(*shared->ledger, env, "t" + std::to_string(n), 1).ok());
    auto settings = runner::load_settings(dir_.str());
    ASSERT_TRUE(settings.ok());
    // The step is run directly, without dispatch_step, so the test itself counts it as running.
    shared->running_steps.fetch_add(1);
    runner::file_command_thread(runner::StepWork{*settings, env, "t" + std::to_string(n), shared});
    shared->results.wait_idle();  // its send gives up: nothing goes out while a flag is set
    auto rows = ledger::test_query(*shared->ledger, "SELECT outcome FROM commands WHERE command_id='" +
                                                        env["command_id"].get<std::string>() + "'");
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    // Three layers of JSON text: the row is an array, its first column is the stored outcome, and
    // the outcome's "result" is again the text of the signed record.
    auto stored = core::Json::parse(core::Json::parse((*rows)[0])[0].get<std::string>());
    auto record = core::Json::parse(stored["result"].get<std::string>());
    EXPECT_EQ(record["status"], "interrupted");
    EXPECT_EQ(record["message"], quiet::kPausedText) << "the same text for both flags";
  }
  EXPECT_EQ(calls.load(), 0);
  // The outcome waits in the ledger only; the server has seen nothing of either step.
  EXPECT_TRUE(server_.log()["results"].empty());
}

TEST_F(Workers, ALaneThatEndedFailsPremiereCalls) {
  auto shared = make_shared({});
  shared->lane = std::make_shared<runner::LaneChannel>();
  // With the receiving end closed nobody will take the call, so dispatch has to answer the step
  // itself or it would stay open for ever.
  shared->lane->close_receiver();
  runner::dispatch_step(shared, envelope("premiere.call"), "t");
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["code"], "tool_failed");
  EXPECT_EQ(r["message"], "the Premiere lane has stopped: restart the Helper");
}

TEST_F(Workers, OutcomesThatCannotBeSignedBecomeTheFallback) {
  runner::Workers w;
  w.media_job = [](auto&&...) {
    // Replacing data drops the body_sha256 that body_outcome had put there, and the capital
    // letters in the new key break the canonical rules, so signing fails.
    auto o = runner::body_outcome("succeeded", "ok", "", "secret body");
    o.data = {{"BadKey", 1}};
    return o;
  };
  auto shared = make_shared(std::move(w));
  runner::dispatch_step(shared, envelope("media.job"), "t");
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["code"], "tool_failed");
  EXPECT_EQ(r["message"], "the answer could not be signed");
  EXPECT_EQ(r["data"], core::Json::object());
  EXPECT_EQ(r["_body"], "") << "the body goes with the unsigned outcome";
}

TEST_F(Workers, AResultThatCouldNotBeSavedIsStillSent) {
  auto shared = make_shared({});
  auto env = envelope("version.report");
  // Admits the step so that a row exists; saving the outcome is an UPDATE of that row.
  auto admitted = ledger::admit(*shared->ledger, env, "t", 1);
  ASSERT_TRUE(admitted.ok());
  // From here each UPDATE on the table aborts, which lets the save fail while the ledger stays
  // open and readable.
  ASSERT_TRUE(ledger::test_query(*shared->ledger,
                                 "CREATE TRIGGER no_save BEFORE UPDATE ON commands BEGIN SELECT RAISE(ABORT, 'no'); END")
                  .ok());
  // Called directly, since the trigger has to be set between admission and saving. The failed save
  // must not keep the result from the server.
  runner::finish_step(*shared, env, "t", runner::error_outcome("succeeded", "", "ok"));
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "succeeded");
}

TEST_F(Workers, SendingRetriesWithGrowingWaits) {
  auto shared = make_shared({});
  // The server uses up one listed status per try: four times 503, then 200.
  server_.post("result_statuses", {{"statuses", {503, 503, 503, 503, 200}}});
  EXPECT_TRUE(runner::send_result(*shared, "{}", ""));
  // The wait doubles after each failure and none follows the success. The 15 seconds in all pass
  // at once on the recording clock.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));

  clock_.sleeps.clear();
  server_.post("result_statuses", {{"statuses", {404}}});
  EXPECT_FALSE(runner::send_result(*shared, "{}", ""));
  EXPECT_TRUE(clock_.sleeps.empty()) << "a 4xx answer ends the tries";

  // A redirect is a failed try: it is never followed as a GET that would
  // count as taken.
  for (int redirect : {301, 302, 303, 307}) {
    SCOPED_TRACE(redirect);
    // Empties the server's request log, so the count below covers this pass alone.
    server_.post("reset", core::Json::object());
    clock_.sleeps.clear();
    server_.post("result_statuses", {{"statuses", {redirect, 200}}});
    EXPECT_TRUE(runner::send_result(*shared, "{}", ""));
    EXPECT_EQ(server_.log()["requests"].size(), 2u) << "two posts, nothing else";
    EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{1s}));
  }

  // Clears the log of the redirect passes first; otherwise the check for no requests would see
  // them.
  server_.post("reset", core::Json::object());
  quiet::set_paused();
  quiet::set_stopped();
  EXPECT_FALSE(runner::send_result(*shared, "{}", ""));
  EXPECT_TRUE(server_.log()["requests"].empty()) << "nothing is sent while paused";
}

}  // namespace
