/*
 * Brings work from the server to the service. A poll GETs a list of envelope texts; a text is
 * parsed against the held keys, matched to this device and epoch, opened, offered to `room` and
 * then put to the ledger. The functions share one Liveline: get_json moves the clock anchor,
 * server_now derives from it the time used for the bundle's dates and for admission, and
 * fetch_trust_bundle supplies the keys, device id and epoch that take_envelope checks against. A
 * refused envelope travels on as a step with an answer, while a failing link or ledger travels as
 * an error.
 */
#include "pipeline/liveline.h"

#include "core/canonjson.h"
#include "core/constants.h"
#include "core/pclog.h"
#include "lifecycle/signin.h"
#include "pipeline/brain.h"
#include "pipeline/jobseal.h"
#include "pipeline/ledger.h"

namespace liveline {
namespace {

constexpr std::string_view kTrustLabel = "Corvane.trust.v1.0";

core::Error link_error(std::string text) { return core::fail(kLinkFailed, std::move(text)); }
// The prefix is read elsewhere: classify_refusal in runner.cpp looks for "trust bundle" in an
// error text, and route_error then ends the run instead of going offline and retrying. Rewording
// it changes that choice.
core::Error bundle_error(std::string_view word) {
  return core::fail(kLinkFailed, "trust bundle: " + std::string(word));
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Rounds down, so 5.9 s counts as 5 and get_json's `<= 5` test admits an answer that took just
// under 6 s.
std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

core::Json refusal(std::string_view reason) {
  return core::Json{{"reason", std::string(reason)}, {"status", "refused"}};
}

// For take_envelope's caller a refusal is a success: poll_steps appends it and goes on, so one bad
// envelope does not hold up those behind it.
AdmittedStep refused(std::optional<core::Json> env, std::string_view text, std::string_view reason) {
  return AdmittedStep{std::move(env), std::string(text), refusal(reason)};
}

}  // namespace

std::optional<std::int64_t> server_now(const Liveline& link) {
  if (!link.anchor) return std::nullopt;
  // With a Date of 1000 anchored at reading 50 s, a reading of 57.9 s gives 1007. The computer's
  // own wall clock plays no part, so setting it changes nothing here.
  return link.anchor->server_seconds + whole_seconds(link.clock->monotonic() - link.anchor->monotonic);
}

core::Result<core::Json> get_json(Liveline& link, std::string_view path) {
  // The Date is later paired with this reading, so server_now runs ahead by the time that passed
  // before the server stamped it: a Date of 1000 stamped 2 s after the start makes server_now give
  // 1002 at that moment.
  const auto start = link.clock->monotonic();
  http::Request req;
  req.url = link.server + std::string(path);
  std::string auth = "Bearer " + std::string(link.device_token.text());
  brain::client_header(req, auth);
  crypto::wipe(auth);
  auto answer = link.agent->fetch(req);
  // The headers carry the token as well. They are overwritten once fetch has used them, and before
  // the return below, so a failed fetch leaves no token in them either.
  for (auto& h : req.headers) crypto::wipe(h.value);
  if (!answer.ok()) return link_error(signin::reach_error("the server refused", answer.failure()));
  const http::Response& r = answer.response();
  // A missing, unreadable or slow Date keeps the earlier anchor. The anchor moves before the body
  // is parsed, so an answer that is not JSON can still set the clock.
  if (auto date = r.header("Date")) {
    if (auto secs = http::read_http_date(trim_ascii(*date))) {
      // A slow answer's Date may be far from the moment it was sent.
      if (whole_seconds(link.clock->monotonic() - start) <= 5) link.anchor = ClockAnchor{*secs, start};
    }
  }
  auto json = core::parse_json(r.body);
  if (!json) return link_error("the server's answer: " + json.error().text);
  return std::move(*json);
}

core::Status fetch_trust_bundle(Liveline& link) {
  auto answer = get_json(link, constants::kPathTrustSet);
  if (!answer) return answer.error();
  if (!answer->is_object() || !answer->contains("bundle") || !(*answer)["bundle"].is_string())
    return link_error("no trust bundle");
  // Asked after get_json, because on the first fetch it is this very answer's Date that sets the
  // anchor.
  auto now_opt = server_now(link);
  if (!now_opt) return link_error(std::string(kClockUntrusted));
  // 128 bits wide so that `now + 60` cannot overflow when compared with 64-bit bounds.
  const __int128 now = *now_opt;

  auto decoded = canonjson::decode_strict((*answer)["bundle"].get<std::string>());
  if (!decoded) return bundle_error(decoded.error().text);
  core::Json bundle = std::move(*decoded);
  if (!bundle.is_object()) return bundle_error("bad trust bundle");
  auto sig_it = bundle.find("signature");
  if (sig_it == bundle.end() || !sig_it->is_string()) return bundle_error("bad trust bundle");
  std::string sig_text = sig_it->get<std::string>();
  // The signature covers the bundle without its own member, so that is taken out before the
  // canonical encoding. Its text was copied first because the erase invalidates sig_it.
  bundle.erase("signature");
  auto sig = canonjson::decode_base64url(sig_text, 64);
  if (!sig) return bundle_error(sig.error().text);
  auto canonical = canonjson::encode(bundle);
  if (!canonical) return bundle_error(canonical.error().text);
  std::string input = envelope::signing_input(kTrustLabel, *canonical);
  // The dates, epoch, generation and keys below are read after this check, so an unsigned bundle
  // cannot influence them.
  if (!crypto::ed25519_verify(link.directory_key, crypto::view(input), *sig)) {
    return bundle_error(
        canonjson::signature_mismatch(core::fail("bad_signature", "verification failed")).text);
  }
  auto issued = canonjson::get_integer(bundle, "issued_at");
  if (!issued) return bundle_error(issued.error().text);
  auto expires = canonjson::get_integer(bundle, "expires_at");
  if (!expires) return bundle_error(expires.error().text);
  // The 60 s of leeway apply to the start alone: issued_at 1000 passes from 940 on, while
  // expires_at 2000 passes at 1999 and fails at 2000.
  if (now + 60 < *issued || *expires <= now) return bundle_error("trust bundle out of date");
  auto epoch = canonjson::get_integer(bundle, "device_epoch");
  if (!epoch) return bundle_error(epoch.error().text);
  auto generation = canonjson::get_integer(bundle, "generation");
  if (!generation) return bundle_error(generation.error().text);
  // The epoch outranks the generation. With epoch 3, generation 9 held, 4/1 is accepted, 3/8 and
  // 2/50 are refused, and 3/9 passes again, which a refresh that brings the same bundle needs.
  if (link.bundle && (*epoch < link.bundle->device_epoch ||
                      (*epoch == link.bundle->device_epoch && *generation < link.bundle->generation)))
    return bundle_error("an older trust bundle than one already accepted");

  envelope::KeyMap keys;
  auto keys_it = bundle.find("keys");
  if (keys_it != bundle.end() && keys_it->is_array()) {
    for (const auto& k : *keys_it) {
      if (!k.is_object()) continue;
      // A missing or unreadable window bound makes the key never valid.
      auto nb = canonjson::get_integer(k, "not_before");
      auto na = canonjson::get_integer(k, "not_after");
      const std::int64_t not_before = nb ? *nb : INT64_MAX;
      const std::int64_t not_after = na ? *na : 0;
      // Tested at acceptance, so a key that starts more than 60 s from now comes in with a later
      // fetch.
      if (!(not_before <= now + 60 && now < not_after)) continue;  // outside its window: not even read
      std::string key_id;
      if (k.contains("key_id") && k["key_id"].is_string()) key_id = k["key_id"];
      std::string pub_text;
      if (k.contains("public_key") && k["public_key"].is_string()) pub_text = k["public_key"];
      auto pub = canonjson::decode_public_key(pub_text);
      // A key inside its window that does not decode fails the whole bundle; the same key outside
      // its window was skipped above.
      if (!pub) return bundle_error(pub.error().text);
      keys[key_id] = *pub;
    }
  }
  std::string device_id;
  if (bundle.contains("device_id") && bundle["device_id"].is_string()) device_id = bundle["device_id"];

  // The check above knows the bundle held in this run; the service's store asks the ledger, which
  // outlasts a restart. It comes after the other checks so that a bundle failing one of them is
  // not recorded, and before link.bundle is replaced so that a failure here keeps the held one.
  if (link.bundle_store) {
    auto stored = link.bundle_store(device_id, *epoch, *generation);
    if (!stored) return bundle_error(stored.error().text);
    if (!*stored) return link_error("trust bundle: an older trust bundle than one already accepted");
  }
  link.bundle = HeldBundle{std::move(device_id), std::move(keys), *epoch, *generation};
  return core::Done{};
}

core::Result<AdmittedStep> take_envelope(Liveline& link, std::string_view text, std::int64_t now,
                                         ledger::ReplayLedger& ledger, const Room& room) {
  static const envelope::KeyMap kNoKeys;
  // Shared by both reasons to refresh, so one envelope causes at most one fetch and the loop makes
  // at most two passes.
  bool refreshed = false;
  core::Json env;
  for (;;) {
    auto parsed = envelope::parse_envelope(text, link.bundle ? link.bundle->keys : kNoKeys);
    if (!parsed && parsed.error().text == envelope::kUnknownSigningKey && !refreshed) {
      refreshed = true;
      if (auto f = fetch_trust_bundle(link); !f) return f.error();
      parsed = envelope::parse_envelope(text, link.bundle ? link.bundle->keys : kNoKeys);
    }
    if (!parsed) return refused(std::nullopt, text, parsed.error().text);
    env = std::move(*parsed);
    const std::string held_device = link.bundle ? link.bundle->device_id : std::string();
    // Checked before the epoch, so an envelope for another device cannot cause a fetch through its
    // epoch.
    if (env["device_id"].get<std::string>() != held_device) return refused(std::move(env), text, kNotThisPc);
    // An envelope of another epoch than the held bundle's is never taken:
    // one signed envelope with a too high epoch would otherwise raise the
    // ledger's epoch and lock every genuine envelope out. A higher epoch
    // may mean a newer bundle exists: fetch it once and read again.
    const std::int64_t epoch = env["device_epoch"].get<std::int64_t>();
    const std::int64_t held_epoch = link.bundle ? link.bundle->device_epoch : 0;
    if (epoch != held_epoch) {
      // With epoch 3 held, an envelope of epoch 2 is refused at once. One of epoch 4 fetches and
      // is parsed again with the new keys; it passes if the bundle is now at 4 and is refused if
      // it is still at 3.
      if (epoch > held_epoch && !refreshed) {
        refreshed = true;
        if (auto f = fetch_trust_bundle(link); !f) return f.error();
        continue;
      }
      return refused(std::move(env), text, kNotThisEpoch);
    }
    break;
  }

  // From here on the opened envelope is what is admitted and dispatched. The text stays as
  // received, because sign_result hashes it into the record.
  core::Json effective;
  if (env["command"] == "sealed") {
    if (!link.seal_key) return refused(std::move(env), text, kNoSealingKey);
    auto opened = jobseal::open_sealed(env, *link.seal_key);
    if (!opened) return refused(std::move(env), text, opened.error().text);
    effective = std::move(*opened);
  } else {
    return refused(std::move(env), text, kPlainRefused);
  }

  // Asked only now: the room a step needs depends on its opened command.
  if (room && !room(effective)) return AdmittedStep{std::move(effective), std::string(text), core::Json(), true};
  auto answer = ledger::admit(ledger, effective, text, now);
  // A ledger failure says nothing about the envelope, so it is an error and not a refusal, and
  // poll_steps stops there.
  if (!answer) return core::fail(answer.error().reason, "the ledger: " + answer.error().text);
  // Only a command that will run has its texts masked in the log from now on.
  if ((*answer)["status"] == "execute") pclog::set_private_words(effective["arguments"]);
  return AdmittedStep{std::move(effective), std::string(text), std::move(*answer)};
}

core::Result<std::vector<AdmittedStep>> poll_steps(Liveline& link, ledger::ReplayLedger& ledger,
                                                   const Room& room) {
  if (!link.bundle) {
    if (auto f = fetch_trust_bundle(link); !f) return f.error();
  }
  auto answer = get_json(link, std::string(constants::kPathSteps) + std::string(constants::kStepsWaitQuery));
  if (!answer) return answer.error();
  auto now = server_now(link);
  if (!now) return link_error(std::string(kClockUntrusted));
  std::vector<AdmittedStep> steps;
  // An answer without a `steps` array counts as a successful poll with nothing to do.
  if (!answer->is_object()) return steps;
  auto it = answer->find("steps");
  if (it == answer->end() || !it->is_array()) return steps;
  for (const auto& element : *it) {
    if (!element.is_string()) continue;
    auto step = take_envelope(link, element.get_ref<const std::string&>(), *now, ledger, room);
    if (!step) {
      // Steps already in the list may be admitted as "execute"; returning the error would drop
      // them before they are dispatched. If the third envelope fails, the first two are still
      // returned.
      if (steps.empty()) return step.error();
      break;  // the rest waits for a later poll
    }
    const bool left = step->left;
    steps.push_back(std::move(*step));
    if (left) break;  // no room: it and the rest wait for a later poll
  }
  return steps;
}

}  // namespace liveline
