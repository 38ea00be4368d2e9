// Updates: the status file, signed manifests, checks against the stand-in
// server, the finish of an install, the hand-over's refusals.
#include "lifecycle/autoupdate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "pipeline/quiet.h"
#include "support/standin.h"
#include "support/tempdir.h"
#include "support/updatekit.h"

namespace {

namespace fs = std::filesystem;

// Touches the ASCII letters a to z alone, so the result does not depend on the locale and digits
// pass through: "ab3f" becomes "AB3F". The tests use it to give a hex digest in upper case without
// changing its value.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The signer's key joins the built-in keys for one test.
class Keys {
 public:
  // The file has to exist before the variable names it. The variable belongs to the whole process,
  // so two of these objects alive at once would overwrite each other's path.
  explicit Keys(const support::UpdateSigner& signer) {
    dir_.write("keys.json", signer.keys_json());
    ::setenv("CORVANE_TEST_UPDATE_KEYS", (dir_ / "keys.json").c_str(), 1);
  }
  // The destructor body runs before dir_ is destroyed, so the variable is gone before the key file
  // it points to.
  ~Keys() { ::unsetenv("CORVANE_TEST_UPDATE_KEYS"); }

 private:
  // Owns keys.json and removes it with the object, so a Keys must live as long as the test needs
  // the signer's key.
  support::ScopedTempDir dir_;
};

TEST(UpdateStatus, ReadsAndWrites) {
  support::ScopedTempDir dir;
  const std::string data = dir.str();
  // With no status file at all the answer is a plain idle object, not an error.
  EXPECT_EQ(autoupdate::read_status(data), (core::Json{{"state", "idle"}}));
  // An empty file, a cut-off object, an array and a bare string: the last two are valid JSON but
  // not objects, and they read as idle just like broken text.
  for (const char* bad : {"", "{", "[1]", "\"ready\""}) {
    dir.write("update/status.json", bad);
    EXPECT_EQ(autoupdate::read_status(data), (core::Json{{"state", "idle"}})) << bad;
  }
  // With the folder gone, write_status has to create update/ itself before it can write the file.
  fs::remove_all(dir / "update");
  // The keys go in unsorted and come out sorted, and the null member is kept as null instead of
  // being dropped. Other tests compare whole status objects and rely on this.
  autoupdate::write_status(data, {{"state", "ready"}, {"b", 1}, {"a", nullptr}});
  EXPECT_EQ(dir.read("update/status.json"), R"({"a":null,"b":1,"state":"ready"})");
}

TEST(UpdateStatus, InstallInProgress) {
  // A small fixed time makes the limit easy to follow: a start at 98501 is 1499 s old and still
  // counts, one at 98500 is 1500 s old and does not.
  const std::int64_t now = 100000;
  struct Case {
    core::Json status;
    bool in_progress;
  };
  // Besides the age, a row counts as running only with the state "installing", a whole-number
  // start and no result yet. The text "99999" and the number 99999.5 would both be young enough,
  // yet neither is accepted. An installer_code of 0 or a finished time ends the install, while the
  // same members set to null do not.
  const Case cases[] = {
      {{{"state", "installing"}, {"started", now - 1499}}, true},
      {{{"state", "installing"}, {"started", now - 1500}}, false},
      {{{"state", "installing"}, {"started", now + 50}}, true},  // a clock that went back
      {{{"state", "installing"}, {"started", "99999"}}, false},
      {{{"state", "installing"}, {"started", 99999.5}}, false},
      {{{"state", "installing"}, {"started", now - 10}, {"installer_code", 0}}, false},
      {{{"state", "installing"}, {"started", now - 10}, {"installer_code", nullptr}, {"finished", nullptr}}, true},
      {{{"state", "installing"}, {"started", now - 10}, {"finished", now}}, false},
      {{{"state", "ready"}, {"started", now - 10}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(autoupdate::install_in_progress(c.status, now), c.in_progress) << c.status;
}

TEST(UpdateStatus, FailuresCountPerVersion) {
  // The 5 belongs to 0.6.0. A failure of 0.7.0 therefore starts its own count at 1 instead of
  // going on to 6 and giving up at once.
  core::Json s = {{"failed_version", "0.6.0"}, {"failures", 5}};
  autoupdate::failed_status_record(s, "0.7.0");
  EXPECT_EQ(s["failures"], 1);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["message"], "CV-1016: The update could not be installed");
  autoupdate::failed_status_record(s, "0.7.0");
  EXPECT_EQ(s["state"], "failed");
  // The third failure of the same version is the one that turns "failed" into "gave_up"; the
  // second still leaves it at "failed".
  autoupdate::failed_status_record(s, "0.7.0");
  EXPECT_EQ(s["failures"], 3);
  EXPECT_EQ(s["state"], "gave_up");
}

TEST(UpdateManifest, OnlyTheRightKeyAndPrefixVerify) {
  // The stranger gets its id spelled out so that it matches the signer's. Its signature then has
  // to fail on the key itself and not on an id lookup.
  support::UpdateSigner signer, stranger("test-update-key");
  Keys keys(signer);
  const auto all = autoupdate::builtin_keys();
  // An ASSERT, because the rest of the test means nothing if the signer's key did not join the
  // list.
  ASSERT_EQ(all.size(), 3u);  // two built in, then the test's
  core::Json good = signer.release("0.6.0", std::string(64, 'a'), 10);
  // The unchanged record has to verify first. Otherwise the refusals below could all come from a
  // bad starting record.
  ASSERT_TRUE(autoupdate::verify_signed_manifest(good, all, autoupdate::kReleasePrefix).ok());

  // Changes one member on a copy, so good stays valid for the other rows.
  auto with = [&](const char* key, core::Json value) {
    core::Json r = good;
    r[key] = std::move(value);
    return r;
  };
  // The pad alone is 2000 characters, so the key name, quotes and braces around it push the text
  // over 2000 bytes. It is properly signed below, which leaves the length as the reason to refuse
  // it.
  std::string long_manifest = core::compact({{"key", signer.id()}, {"pad", std::string(2000, 'x')}});
  const std::pair<const char*, core::Json> refused[] = {
      {"another prefix", good},
      {"not an object", "x"},
      {"signature of 63 bytes", with("signature", crypto::base64_encode(crypto::Bytes(63, 1)))},
      {"signature of 65 bytes", with("signature", crypto::base64_encode(crypto::Bytes(65, 1)))},
      {"signature not base64", with("signature", "!!")},
      {"manifest over 2000 bytes", signer.sign(core::parse_json(long_manifest).value(), autoupdate::kReleasePrefix)},
      {"unknown key", with("manifest", core::compact({{"key", "nobody"}, {"version", "0.6.0"}}))},
      {"signed by another key of the same id", stranger.release("0.6.0", std::string(64, 'a'), 10)},
  };
  // The row at index 0 is the valid record checked under the pull prefix; the others use the
  // release prefix. The choice goes by position, so "another prefix" must stay the first row. It
  // shows that a signature made for one purpose does not count for the other.
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    auto prefix = i == 0 ? autoupdate::kPullPrefix : autoupdate::kReleasePrefix;
    auto r = autoupdate::verify_signed_manifest(refused[i].second, all, prefix);
    ASSERT_FALSE(r.ok()) << refused[i].first;
    // The different causes share one text, so a caller cannot tell from the error which check
    // refused the record.
    EXPECT_EQ(r.error().text, autoupdate::kNotSigned) << refused[i].first;
  }
}

TEST(UpdateManifest, AddressParts) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: no host
    const char* host;
  };
  // The scheme and host come back in the letter case of the address, and a port is left out of the
  // host. An @ part, a space, a backslash or a missing scheme gives no result at all, not a partly
  // read one.
  const Case cases[] = {
      {"https://dl.corvane.io/a.pkg", "https", "dl.corvane.io"},
      {"https://dl.corvane.io:8443/a.pkg", "https", "dl.corvane.io"},
      {"HTTPS://Dl.Corvane.io?x", "HTTPS", "Dl.Corvane.io"},
      {"https://evil@dl.corvane.io/a", nullptr, nullptr},
      {"https://dl.corvane.io/a b", nullptr, nullptr},
      {"https://dl.corvane.io\\@x", nullptr, nullptr},
      {"dl.corvane.io/a", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parts = autoupdate::url_host(c.url);
    if (!c.scheme) {
      EXPECT_FALSE(parts) << c.url;
      continue;
    }
    // ASSERT instead of EXPECT, since the next lines read through the optional, which must not be
    // empty.
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
  }
}

TEST(UpdateManifest, FloorsAndIntervals) {
  // The first argument is returned only when it is above the second, so nullopt means that the
  // stored floor stays. An unreadable second value loses to a readable first one, and an
  // unreadable first value raises nothing.
  EXPECT_EQ(autoupdate::higher_floor("0.6.0", "0.5.0"), std::optional<std::string>("0.6.0"));
  EXPECT_EQ(autoupdate::higher_floor("0.5.0", "0.6.0"), std::nullopt);
  EXPECT_EQ(autoupdate::higher_floor("0.5.0", "junk"), std::optional<std::string>("0.5.0"));
  EXPECT_EQ(autoupdate::higher_floor("junk", "0.1"), std::nullopt);
  // Values are held between 900 and 86400 seconds: 60 becomes 900, 100000 becomes 86400, and 3600
  // passes unchanged. A null or missing value gives 21600.
  EXPECT_EQ(autoupdate::check_interval({{"check_every", 60}}), 900);
  EXPECT_EQ(autoupdate::check_interval({{"check_every", 100000}}), 86400);
  EXPECT_EQ(autoupdate::check_interval({{"check_every", 3600}}), 3600);
  EXPECT_EQ(autoupdate::check_interval({{"check_every", nullptr}}), 21600);
  EXPECT_EQ(autoupdate::check_interval(core::Json::object()), 21600);
}

TEST(UpdateManifest, DownloadHosts) {
  support::ScopedTempDir dir;
  // One row of awkward entries: spaces and capitals to be cleaned up, a number and an empty string
  // to be dropped, and one plain host.
  dir.write("helper.json", core::compact({{"update_hosts", {"  Mirror.Example.COM ", 5, "", "b.example"}}}));
  auto p = autoupdate::update_policy(dir.str(), "https://api.corvane.io:443");
  // The order is fixed: the two built-in hosts, then the server's host without its port, then the
  // usable entries from helper.json, trimmed and in lower case.
  EXPECT_EQ(p.download_hosts, (std::vector<std::string>{"dl.corvane.io", "corvane.io", "api.corvane.io",
                                                        "mirror.example.com", "b.example"}));
  // A single string in place of a list adds no host, and an empty server address adds none either,
  // which leaves the two built-in ones.
  dir.write("helper.json", core::compact({{"update_hosts", "one.example"}}));
  EXPECT_EQ(autoupdate::update_policy(dir.str(), "").download_hosts.size(), 2u);
}

// One check against the stand-in server, with a downloader that the test
// controls.
class UpdateCheck : public ::testing::Test {
 protected:
  // keys_ writes the key file from signer_, so signer_ must be declared before it. The pause state
  // in quiet is not part of the fixture, so it is reset here as well as in the destructor, and a
  // test that pauses cannot affect the next one.
  UpdateCheck() : keys_(signer_) {
    quiet::reset_for_test();
    client_ = autoupdate::update_client(server_.url() + "/", server_.token());
    policy_ = autoupdate::update_policy(data(), server_.url());
    // Stands in for the real download. It notes the address before it decides whether to fail, so
    // downloads_ counts attempts and not successes. It writes served_ whatever the address, which
    // lets a test deliver bytes that do not match the signed digest.
    policy_.download = [this](const std::string& url, const std::string& folder, const std::string& name)
        -> core::Result<std::string> {
      downloads_.push_back(url);
      if (!serve_) return core::fail("io_error", "connection reset");
      fs::create_directories(folder);
      // dir_.write is given a path inside the temporary folder, so the full target path is first
      // made relative to it.
      dir_.write(fs::relative(fs::path(folder) / name, dir_.path()).string(), served_);
      return (fs::path(folder) / name).string();
    };
  }
  ~UpdateCheck() override { quiet::reset_for_test(); }

  std::string data() const { return dir_.str(); }
  // The answer stays in force until the next offer replaces it, so several checks in a row see the
  // same one.
  void offer(const core::Json& answer) { server_.post("update", {{"answer", answer}}); }
  core::Json check() { return autoupdate::check_once(data(), client_, policy_, "pc1"); }
  // The server's log keeps growing during a test, so the expected sizes count the reports since
  // the fixture was built.
  core::Json reports() { return server_.log()["update_results"]; }
  std::string url() const { return "https://dl.corvane.io/pkg"; }
  // Builds an answer whose size, digest and signature fit package_. Tests then spoil single parts
  // of it.
  core::Json offer_of(const std::string& version, const std::string& floor = "0.0.0") {
    return signer_.answer(version, package_, url(), floor);
  }

  support::ScopedTempDir dir_;
  support::StandIn server_;
  support::UpdateSigner signer_;
  Keys keys_;
  autoupdate::UpdateClient client_;
  autoupdate::UpdatePolicy policy_;
  std::vector<std::string> downloads_;
  std::string package_ = "the package bytes";
  // Starts as a copy of package_, so it must be declared after it. Setting it to something else
  // makes every later download a wrong one.
  std::string served_ = package_;
  bool serve_ = true;
};

TEST_F(UpdateCheck, AVerifiedOfferIsDownloadedAndReady) {
  // The running version is 0.5.9, so 0.6.0 is newer and also above its own signed floor of 0.5.5.
  offer(offer_of("0.6.0", "0.5.5"));
  auto s = check();
  EXPECT_EQ(s["state"], "ready") << s;
  EXPECT_EQ(s["version"], "0.6.0");
  EXPECT_EQ(s["from"], "0.5.9");
  EXPECT_EQ(s["floor"], "0.5.5");
  EXPECT_TRUE(s["message"].is_null());
  EXPECT_TRUE(s["release"].is_object());
  const std::string pkg = data() + "/update/Corvane-0.6.0.pkg";
  EXPECT_EQ(s["file"], pkg);
  EXPECT_EQ(support::read_file(pkg), package_);
  // What check_once returns is also what it stored, so the next check and the hand-over start from
  // this same object.
  EXPECT_EQ(autoupdate::read_status(data()), s);
  // The request named this computer and version.
  bool seen = false;
  // A named copy keeps the requests alive for the whole loop.
  const core::Json log = server_.log();
  for (const auto& r : log["requests"])
    if (r["path"] == "/v1/update?app_version=0.5.9&platform=mac&pc=pc1") seen = r["authorization"] == "Bearer test-token";
  EXPECT_TRUE(seen);

  // In place already: not downloaded again.
  EXPECT_EQ(check()["state"], "ready");
  // The second check finds the package already there: the state is still "ready" and the count of
  // attempts stays at 1.
  EXPECT_EQ(downloads_.size(), 1u);

  // Then nothing is offered: idle again, the package removed.
  offer({{"update", false}});
  s = check();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["required"], false);
  EXPECT_TRUE(s["message"].is_null());
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_EQ(s["floor"], "0.5.5");  // floors stay
}

TEST_F(UpdateCheck, RefusedOffersAreNeverDownloaded) {
  // Takes the answer by value, so calls can be nested to change several members while base stays
  // as it was.
  auto edit = [&](core::Json a, const char* key, core::Json v) {
    a[key] = std::move(v);
    return a;
  };
  const core::Json base = offer_of("0.6.0");
  const std::string sha = support::sha256_hex(package_);
  struct Case {
    const char* name;
    core::Json answer;
    const char* text;  // logged; the message is the CV-1010 text
  };
  const Case cases[] = {
      {"bad version", edit(base, "version", "six"), "the update's version could not be read"},
      {"size 0", edit(base, "size", 0), "the update's size could not be read"},
      {"size over 4 GiB", edit(base, "size", 4294967297ull), "the update's size could not be read"},
      {"short sha", edit(base, "sha256", "abc"), "the update's SHA-256 could not be read"},
      {"url over 2000 bytes", edit(base, "url", "https://dl.corvane.io/" + std::string(1980, 'a')),
       "the update has no address"},
      {"unsigned", edit(base, "release", nullptr), "the update is not signed by Corvane (refused, nothing downloaded)"},
      {"signed for another size", edit(base, "release", signer_.release("0.6.0", sha, 999)),
       "the update does not match what Corvane signed (refused)"},
      {"signed sha in another case",
       edit(base, "release", signer_.release("0.6.0", ascii_upper(sha), package_.size())),
       "the update does not match what Corvane signed (refused)"},
      {"older without rollback", offer_of("0.5.8"), "the signed update is not newer (refused)"},
      {"older with rollback, no pull", edit(offer_of("0.5.8"), "rollback", true),
       "the older version is not one Corvane signed as the way back (refused)"},
      {"pull for another version",
       edit(edit(offer_of("0.5.8"), "rollback", true), "pull", signer_.pull("0.5.9", "0.5.7")),
       "the older version is not one Corvane signed as the way back (refused)"},
      {"below the signed floor", offer_of("0.5.9.1", "0.6.0"),
       "the signed update is below the lowest allowed version (refused)"},
  };
  for (const auto& c : cases) {
    offer(c.answer);
    auto s = check();
    // A refused offer leaves the state at "idle" and does not count as a failed update, so no
    // report is sent for it.
    EXPECT_EQ(s["state"], "idle") << c.name;
    EXPECT_EQ(s["message"], "CV-1010: Can't reach Corvane right now") << c.name;
  }
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(reports().empty());

  // A signed platform of another kind.
  auto other = base;
  // The manifest is put together by hand to sign the platform "win". Version, digest and size
  // still fit the offer, so the platform is what stands in the way.
  other["release"] = signer_.sign({{"key", signer_.id()}, {"platform", "win"}, {"version", "0.6.0"},
                                   {"sha256", sha}, {"size", package_.size()}, {"floor", "0"}},
                                  autoupdate::kReleasePrefix);
  offer(other);
  check();
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(UpdateCheck, WayBackAndFloors) {
  // A way back with a signed pull record is downloaded like a newer one.
  auto back = offer_of("0.5.8");
  back["rollback"] = true;
  // The record leads from the running 0.5.9 to 0.5.8, the very version that is offered. With that,
  // the check for a newer version no longer stops it.
  back["pull"] = signer_.pull("0.5.9", "0.5.8");
  offer(back);
  EXPECT_EQ(check()["state"], "ready");

  // A ready 0.6.1 with a floor of 0.6.0 raises the stored floor ...
  offer(offer_of("0.6.1", "0.6.0"));
  EXPECT_EQ(check()["floor"], "0.6.0");
  // ... which a later answer with a lower signed floor cannot lower, nor
  // offer anything below it.
  offer(offer_of("0.5.9.5", "0.1.0"));
  auto s = check();
  EXPECT_EQ(s["floor"], "0.6.0");
  EXPECT_EQ(s["version"], "0.6.1");
  EXPECT_EQ(downloads_.size(), 2u);
}

TEST_F(UpdateCheck, WrongDownloadsCountAndGiveUp) {
  // The download succeeds but its bytes do not match the signed digest, which counts as a failure
  // of this version.
  served_ = "something else";
  offer(offer_of("0.6.0"));
  for (int i = 1; i <= 3; ++i) {
    auto s = check();
    EXPECT_EQ(s["failures"], i);
    // Checks 1 and 2 leave "failed", so the next check tries again; check 3 reaches the limit and
    // leaves "gave_up".
    EXPECT_EQ(s["state"], i < 3 ? "failed" : "gave_up");
  }
  // The rejected file is removed from the download folder, so it cannot be taken for a good
  // package later.
  EXPECT_FALSE(fs::exists(data() + "/update/download/Corvane-0.6.0.pkg"));
  EXPECT_EQ(reports().size(), 3u);
  EXPECT_EQ(reports()[0]["outcome"], "download_failed");
  // The next check of that version reports the give-up once and downloads nothing.
  check();
  check();
  // Two more checks add no download and a single report: three for the failed downloads and one
  // for giving up make four.
  EXPECT_EQ(downloads_.size(), 3u);
  ASSERT_EQ(reports().size(), 4u);
  EXPECT_EQ(reports()[3], (core::Json{{"detail", "stopped after 3 failures"}, {"failures", 3}, {"from", "0.5.9"},
                                      {"outcome", "gave_up"}, {"platform", "mac"}, {"to", "0.6.0"}}));
  // Another version starts again from 0.
  served_ = package_;
  offer(offer_of("0.6.1"));
  auto s = check();
  EXPECT_EQ(s["state"], "ready");
  // The three failures belonged to 0.6.0, so 0.6.1 is downloaded although the state was "gave_up",
  // and its count is 0.
  EXPECT_EQ(s["failures"], 0);
}

TEST_F(UpdateCheck, AnUpperCaseDigestStillMatches) {
  auto a = offer_of("0.6.0");
  const std::string upper = ascii_upper(a["sha256"].get<std::string>());
  // The answer and the signed record carry the same upper-case text, so they agree with each
  // other. The comparison with the downloaded bytes then has to ignore case. When only one of the
  // two texts is in upper case the offer is refused, as the table of refused offers shows.
  a["sha256"] = upper;
  a["release"] = signer_.release("0.6.0", upper, package_.size());
  offer(a);
  EXPECT_EQ(check()["state"], "ready");
}

TEST_F(UpdateCheck, ForeignAddressesAndUnfinishedDownloads) {
  // These offers are properly signed, so the address alone stops them: a plain http scheme, a
  // scheme in capitals, a user part, a host that is not on the list, and a space.
  for (const char* url : {"http://dl.corvane.io/p", "HTTPS://dl.corvane.io/p", "https://a@dl.corvane.io/p",
                          "https://elsewhere.example/p", "https://dl.corvane.io/p q"}) {
    auto a = signer_.answer("0.6.0", package_, url);
    offer(a);
    auto s = check();
    EXPECT_EQ(s["state"], "idle") << url;
    EXPECT_EQ(s["message"], "CV-1016: The update could not be installed");
  }
  EXPECT_TRUE(downloads_.empty());
  // Unlike the refusals of a bad or unsigned offer, an address that is not allowed is reported to
  // the server, once for each check.
  EXPECT_EQ(reports().size(), 5u);
  EXPECT_EQ(reports()[0]["outcome"], "check_failed");
  // A port after an allowed host is accepted.
  serve_ = false;
  offer(signer_.answer("0.6.0", package_, "https://dl.corvane.io:8443/p"));
  auto s = check();
  EXPECT_EQ(s["state"], "downloading");
  EXPECT_EQ(s["message"], "The update download did not finish. It is tried again at the next check.");
  EXPECT_EQ(downloads_.size(), 1u);
}

TEST_F(UpdateCheck, QuietTimesAndInstalls) {
  // While an install runs nothing is asked and nothing written.
  const core::Json installing = {{"state", "installing"}, {"started", autoupdate::now_secs() - 100}};
  autoupdate::write_status(data(), installing);
  offer(offer_of("0.6.0"));
  // The same object comes back unchanged, although a valid offer is waiting on the server.
  EXPECT_EQ(check(), installing);
  EXPECT_TRUE(server_.log()["requests"].empty());

  // A switched-off computer asks nothing and says so.
  autoupdate::write_status(data(), {{"state", "idle"}});
  quiet::set_paused();
  auto s = check();
  EXPECT_EQ(s["message"], "CV-1007: Can't reach Corvane right now");
  EXPECT_TRUE(server_.log()["requests"].empty());

  // check_every is kept only when above 0.
  quiet::reset_for_test();
  offer({{"update", false}, {"check_every", 0}});
  EXPECT_TRUE(check()["check_every"].is_null());
  offer({{"update", false}, {"check_every", 3600}});
  EXPECT_EQ(check()["check_every"], 3600);
}

// The finish of an install by the next Helper.
class FinishInstall : public ::testing::Test {
 protected:
  // No signing keys are set up here, since finishing an install is judged by the version and the
  // installer code in the status.
  FinishInstall() { client_ = autoupdate::update_client(server_.url(), server_.token()); }
  // The repair hooks in these tests capture local variables by reference. Clearing the hook keeps
  // a later test from calling one whose variables are gone.
  ~FinishInstall() override { autoupdate::set_repair_for_test(nullptr); }
  // finish_install changes the status in place. Working on a copy and returning it lets a test
  // pass in a literal and feed the result into the next round.
  core::Json finish(core::Json status) {
    autoupdate::finish_install(dir_.str(), client_, status, platform::system_clock());
    return status;
  }
  support::ScopedTempDir dir_;
  support::StandIn server_;
  autoupdate::UpdateClient client_;
};

TEST_F(FinishInstall, OutcomesByVersionAndInstallerCode) {
  struct Case {
    core::Json status;
    const char* state;
    const char* outcome;
    std::string detail;
  };
  // The running version is 0.5.9, so a status that aims at 0.6.0 means the install did not take
  // effect, whatever the installer code says.
  const core::Json base = {{"state", "installing"}, {"version", "0.6.0"}, {"started", 1}, {"from", "0.5.8"}};
  auto with = [&](core::Json s, core::Json code) {
    s["installer_code"] = code;
    return s;
  };
  core::Json same = base;
  // Now the target is the running version, so the update counts as installed. A code of 3 does not
  // change that and is merely mentioned in the detail.
  same["version"] = "0.5.9";
  const Case cases[] = {
      {base, "failed", "failed", "the installer did not finish; this PC still runs 0.5.9"},
      {with(base, -9), "failed", "failed",
       "the installer did not finish in 15 minutes and was stopped; this PC still runs 0.5.9"},
      {with(base, -8), "failed", "failed",
       "the waiting installer no longer matched what Corvane signed, so it was removed and nothing ran; this PC still runs 0.5.9"},
      {with(base, 1), "failed", "failed", "the installer ended with 1; this PC still runs 0.5.9"},
      {with(same, 0), "installed", "installed", ""},
      {with(same, 3), "installed", "installed", "installed; the installer ended with 3"},
  };
  // Each row starts from a fresh status without a failure count, so four failures of 0.6.0 in a
  // row still give "failed" and not "gave_up".
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto s = finish(c.status);
    EXPECT_EQ(s["state"], c.state) << i;
    EXPECT_TRUE(s["installer_code"].is_null());
    auto reports = server_.log()["update_results"];
    // The log grows by exactly one report for each finish, so the report of row i sits at index i.
    ASSERT_EQ(reports.size(), i + 1);
    EXPECT_EQ(reports[i]["outcome"], c.outcome) << i;
    EXPECT_EQ(reports[i]["detail"], c.detail) << i;
    EXPECT_EQ(reports[i]["from"], "0.5.8");
    EXPECT_EQ(autoupdate::read_status(dir_.str()), s);
  }
  // The third failure of one version gives up.
  auto s = with(base, -9);
  s = finish(s);
  s["state"] = "installing";
  s = finish(s);
  s["state"] = "installing";
  s = finish(s);
  EXPECT_EQ(s["state"], "gave_up");
  EXPECT_EQ(server_.log()["update_results"].back()["outcome"], "gave_up");
}

TEST_F(FinishInstall, APremiereStepThatFailsIsRepairedLater) {
  bool repaired = false;
  // The hook reads repaired each time it is called, so the test can let the repair fail at first
  // and succeed later.
  autoupdate::set_repair_for_test([&] { return repaired; });
  dir_.write("update/Corvane-0.5.9.pkg", "x");
  // The target is the running version, so the state becomes "installed" even though the repair
  // fails. The open work is kept in repair_system, the package is removed all the same, and the
  // report to the server says "failed".
  auto s = finish({{"state", "installing"}, {"version", "0.5.9"}, {"installer_code", 9},
                   {"file", (dir_ / "update/Corvane-0.5.9.pkg").string()}});
  EXPECT_EQ(s["state"], "installed");
  EXPECT_EQ(s["repair_system"], true);
  EXPECT_EQ(s["message"], "CV-1016: The update could not be installed");
  EXPECT_FALSE(fs::exists(dir_ / "update/Corvane-0.5.9.pkg"));
  EXPECT_EQ(server_.log()["update_results"][0]["outcome"], "failed");

  // The next start tries again, and succeeds.
  platform::Clock& clock = platform::system_clock();
  // The hook still returns false, so repair_system stays set for the next start.
  autoupdate::updater_start(dir_.str(), client_, clock);
  EXPECT_EQ(autoupdate::read_status(dir_.str())["repair_system"], true);
  repaired = true;
  autoupdate::updater_start(dir_.str(), client_, clock);
  auto after = autoupdate::read_status(dir_.str());
  // Success clears both the mark and the error message, and a second report replaces the picture
  // the server had with "installed".
  EXPECT_TRUE(after["repair_system"].is_null());
  EXPECT_TRUE(after["message"].is_null());
  auto last = server_.log()["update_results"].back();
  EXPECT_EQ(last["outcome"], "installed");
  EXPECT_EQ(last["detail"], "the Premiere steps were set up again at this start");
}

// A wall clock that moves only by the sleeps asked of it. A wait that never
// ends (one judged by another clock) fails the test instead of hanging it.
class SleepClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override { return wall; }
  // Both clocks are read from the same value, so a wait measured on either one moves on with the
  // sleeps.
  std::chrono::nanoseconds monotonic() override { return std::chrono::milliseconds(wall); }
  // Returns at once after moving the clock, ignores the stop token and reports a full sleep. The
  // 101st call throws, which ends a wait that does not follow this clock.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    if (asked.size() >= 100) throw std::runtime_error("still waiting after 100 sleeps");
    asked.push_back(d);
    wall += d.count();
    return true;
  }
  std::int64_t secs() const { return wall / 1000; }
  // In milliseconds and a whole number of seconds, so secs() loses nothing and the ages worked out
  // from it are exact.
  std::int64_t wall = 1'800'000'000'000;
  // The sleeps in the order they were asked for, so a test can check both their number and their
  // length.
  std::vector<std::chrono::milliseconds> asked;
};

TEST_F(FinishInstall, TheStartWaitsForARunningInstall) {
  // 1499 s after the start the install still runs: one sleep of 30 s, then
  // it is finished as failed. At 1500 s it is finished at once.
  for (std::int64_t age : {1499, 1500}) {
    SCOPED_TRACE(age);
    SleepClock clock;
    // The start time is worked out from the test's clock, not the real one. With an age of 1499 s
    // the one sleep of 30 s brings it to 1529 s, past the limit of 1500 s.
    autoupdate::write_status(dir_.str(), {{"state", "installing"}, {"version", "0.6.0"},
                                          {"started", clock.secs() - age}});
    autoupdate::updater_start(dir_.str(), client_, clock);
    EXPECT_EQ(clock.asked, age < 1500 ? std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)}
                                      : std::vector<std::chrono::milliseconds>{});
    EXPECT_EQ(autoupdate::read_status(dir_.str())["state"], "failed");
    EXPECT_EQ(server_.log()["update_results"].back()["detail"],
              "the installer did not finish; this PC still runs 0.5.9");
  }
}

// While the updater thread repairs or reports, or the hand-over asks its
// questions, the other side still reads and writes the status file.
TEST_F(FinishInstall, LongWorkHoldsNoStatusLock) {
  using namespace std::chrono_literals;
  // Shared by both threads and left at 0, so running steps are not what stops the hand-over here.
  std::atomic<std::uint64_t> steps{0};
  dir_.write("update/Corvane-0.6.0.pkg", "pkg");
  const std::string pkg = (dir_ / "update/Corvane-0.6.0.pkg").string();
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  // Captures the promises by reference, so it uses the fresh pair of each case. A promise can be
  // set only once, so the hook may be reached no more than once per case.
  auto hold_here = [&] {
    reached.set_value();
    released.wait();
  };
  auto hand_over = [&] {
    return autoupdate::hand_over_to_updater(dir_.str(), steps, client_, [] { return false; });
  };
  auto updater_start = [&] { autoupdate::updater_start(dir_.str(), client_, platform::system_clock()); };

  // Tells where the long work is stopped, and with it how the test learns that it got there:
  // through the promise, or through the server for a held report.
  enum Held { kRepair, kReport, kPremiereTest };
  struct Case {
    const char* name;
    Held held;
    core::Json status;
  };
  const Case cases[] = {
      {"a repair", kRepair, {{"state", "installed"}, {"repair_system", true}}},
      {"a result report", kReport, {{"state", "installing"}, {"version", "0.5.9"}, {"installer_code", 0}}},
      {"the hand-over's Premiere test", kPremiereTest, {{"state", "ready"}, {"version", "0.6.0"}, {"file", pkg}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New promises are needed for each case because the old ones are used up. They are put in
    // place while no other thread is running, as both threads are joined or awaited at the end of
    // the loop.
    reached = {};
    release = {};
    released = release.get_future().share();
    autoupdate::write_status(dir_.str(), c.status);
    autoupdate::set_repair_for_test([&] {
      hold_here();
      return true;
    });
    // Set before the thread starts, so the report cannot slip through before the server holds it.
    if (c.held == kReport) server_.post("hold", {{"update_results", true}});
    std::thread long_work;
    if (c.held == kPremiereTest) {
      long_work = std::thread([&] {
        (void)autoupdate::hand_over_to_updater(dir_.str(), steps, client_, [&] {
          // Stops in the middle of the hand-over's question. The true it returns afterwards makes
          // the hand-over refuse, so no installer is started.
          hold_here();
          return true;
        });
      });
    } else {
      long_work = std::thread(updater_start);
    }
    // A held report never reaches hold_here, so here the server tells when one request is waiting.
    if (c.held == kReport) {
      EXPECT_FALSE(server_.post("wait", {{"held", 1}, {"timeout", 120}})["timed_out"].get<bool>());
    } else {
      reached.get_future().wait();
    }
    // The other side: the hand-over beside the updater thread, the updater
    // thread's start beside the hand-over.
    auto other = std::async(std::launch::async, [&] {
      if (c.held == kPremiereTest) updater_start();
      else (void)hand_over();
    });
    // A wait with a limit turns a blocked status lock into a failed expectation. The held work is
    // let go below, so a blocked other side could still finish.
    EXPECT_EQ(other.wait_for(120s), std::future_status::ready) << "it waited for the status lock";
    // The held side has written nothing yet: the other side did not wait
    // for its end. (A held report lets go after the client's 60 s.)
    EXPECT_EQ(autoupdate::read_status(dir_.str()), c.status);
    // Both releases come before the join, which would otherwise wait for work that is still held.
    // Setting the promise does no harm in the report case, where nobody waits for it.
    if (c.held == kReport) server_.post("hold", {{"update_results", false}});
    release.set_value();
    long_work.join();
    other.wait();
  }
  autoupdate::set_repair_for_test(nullptr);
  EXPECT_EQ(autoupdate::read_status(dir_.str())["state"], "ready") << "the held Premiere test handed nothing over";
}

// A start-up repair writes nothing until it ends: while it runs the
// hand-over gives up its round without asking anything, and once it has
// ended the hand-over goes on.
TEST_F(FinishInstall, TheHandOverWaitsForARepair) {
  std::atomic<std::uint64_t> steps{0};
  dir_.write("update/Corvane-0.6.0.pkg", "pkg");
  // The status is ready and the package exists, so repair_system is what holds the hand-over back.
  // After the repair the same status lets it go on to its questions.
  autoupdate::write_status(dir_.str(), {{"state", "ready"}, {"version", "0.6.0"}, {"repair_system", true},
                                        {"file", (dir_ / "update/Corvane-0.6.0.pkg").string()}});
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  autoupdate::set_repair_for_test([&] {
    reached.set_value();
    released.wait();
    return true;
  });
  std::thread repair([&] { autoupdate::updater_start(dir_.str(), client_, platform::system_clock()); });
  // Waits until the repair is really running; without this the hand-over could come before it and
  // the test would show nothing.
  reached.get_future().wait();
  // Both hand-over calls return false, so the result cannot tell them apart. This flag does: it
  // stays false when the round is given up early and turns true once the question is asked.
  bool asked = false;
  auto premiere = [&] {
    asked = true;
    return true;  // so that nothing is ever handed over here
  };
  EXPECT_FALSE(autoupdate::hand_over_to_updater(dir_.str(), steps, client_, premiere));
  EXPECT_FALSE(asked) << "the hand-over went on in the middle of the repair";
  release.set_value();
  // The join makes sure the repair has written its result before the status is read.
  repair.join();
  EXPECT_TRUE(autoupdate::read_status(dir_.str())["repair_system"].is_null());
  EXPECT_FALSE(autoupdate::hand_over_to_updater(dir_.str(), steps, client_, premiere));
  EXPECT_TRUE(asked) << "the hand-over still waits after the repair";
}

TEST(UpdateClient, AddressAndLimits) {
  // Both trailing slashes are removed, so a path that starts with a slash can be added directly.
  auto c = autoupdate::update_client("https://api.corvane.io//", "tok");
  EXPECT_EQ(c.server, "https://api.corvane.io");
  const http::AgentOptions& o = c.agent->options();
  EXPECT_EQ(o.overall_limit, std::chrono::seconds(60));
  EXPECT_EQ(o.connect_limit, std::optional<std::chrono::milliseconds>(std::chrono::seconds(30)));
  // No redirect is followed, so a request ends at the address it was made for.
  EXPECT_EQ(o.max_redirects, 0);
}

// The hand-over's refusals write nothing.
TEST(HandOver, StopsWhenNothingMayRun) {
  support::ScopedTempDir dir;
  support::StandIn server;
  support::UpdateSigner signer;
  Keys keys(signer);
  const std::string data = dir.str();
  auto client = autoupdate::update_client(server.url(), server.token());
  std::atomic<std::uint64_t> steps{0};
  auto no_premiere = [] { return false; };

  // The tests below clear one obstacle at a time, so each refusal comes from the next one: no
  // ready state, no package, a running step, a true answer from the callback, and a job on the
  // server.
  EXPECT_FALSE(autoupdate::hand_over_to_updater(data, steps, client, no_premiere));  // idle
  const std::string pkg = (dir / "update/Corvane-0.6.0.pkg").string();
  // The digest and the size of 3 fit the "pkg" written further down, so a mismatch with the signed
  // record is not what causes the later refusals.
  const core::Json ready = {{"state", "ready"}, {"version", "0.6.0"}, {"file", pkg},
                            {"release", signer.release("0.6.0", support::sha256_hex("pkg"), 3)}};
  autoupdate::write_status(data, ready);
  EXPECT_FALSE(autoupdate::hand_over_to_updater(data, steps, client, no_premiere));  // no file
  dir.write("update/Corvane-0.6.0.pkg", "pkg");
  steps = 1;
  EXPECT_FALSE(autoupdate::hand_over_to_updater(data, steps, client, no_premiere));
  // Back to 0, so that the callback's answer is what stops the next call.
  steps = 0;
  EXPECT_FALSE(autoupdate::hand_over_to_updater(data, steps, client, [] { return true; }));
  server.post("update", {{"jobs", {{"jobs", {{{"state", "running"}, {"created", autoupdate::now_secs()}}}}}}});
  EXPECT_FALSE(autoupdate::hand_over_to_updater(data, steps, client, no_premiere));
  // After five refusals the stored status is the same as before, so a later round can still use
  // the ready package.
  EXPECT_EQ(autoupdate::read_status(data), ready);
  EXPECT_FALSE(fs::exists(dir / "update/updater"));
}

TEST(HandOver, JobsQuestion) {
  support::StandIn server;
  auto client = autoupdate::update_client(server.url(), server.token());
  const auto now = autoupdate::now_secs();
  struct Case {
    core::Json answer;
    bool busy;
  };
  // A queued or running job makes the server busy while it is recent: one of 100 s counts, one of
  // 21600 s no longer does. A creation time that cannot be read counts as busy, while an answer
  // without any jobs member means there are none.
  const Case cases[] = {
      {{{"jobs", core::Json::array()}}, false},
      {core::Json::object(), false},
      {{{"jobs", {{{"state", "done"}, {"created", now}}}}}, false},
      {{{"jobs", {{{"state", "queued"}, {"created", now - 100}}}}}, true},
      {{{"jobs", {{{"state", "running"}, {"created", now - 21600}}}}}, false},
      {{{"jobs", {{{"state", "running"}, {"created", "yesterday"}}}}}, true},
  };
  for (const auto& c : cases) {
    server.post("update", {{"jobs", c.answer}});
    EXPECT_EQ(autoupdate::server_jobs_busy(client), c.busy) << c.answer;
  }
  // The server fails this one request with status 500. Without an answer the client assumes that
  // jobs are running, so an install waits instead of breaking into work it cannot see.
  server.post("fail", {{"path", "/v1/update/jobs"}, {"status", 500}, {"count", 1}});
  EXPECT_TRUE(autoupdate::server_jobs_busy(client));
}

}  // namespace
