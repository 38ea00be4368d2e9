#pragma once
// brain: the rules every request to the server follows, and the set-up of
// the server link. The server address rule (https, or plain http only to
// this computer), the client header (Authorization and the program's
// version and digest), building the Liveline, and the two key
// announcements of the check-in. Safe on any thread except where a
// Liveline is changed (the main loop's alone).
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "pipeline/http.h"
#include "pipeline/liveline.h"
#include "platform/platform.h"

namespace brain {

inline constexpr std::string_view kBadServerAddress = "bad_server_address";
inline constexpr std::string_view kBadServerAddressText = "the server address must start with https://";
inline constexpr std::string_view kAnnounceFailed = "announce_failed";

// The accepted address: trailing "/" removed; it must begin with "https://",
// or be plain http to 127.0.0.1 or localhost with a port part, and hold no
// white space. Fails with "bad_server_address" and kBadServerAddressText.
core::Result<std::string> check_server_address(std::string_view address);

// Adds the two headers every server request carries: Authorization with
// the given value, then the client header "0.5.9;mac;{program digest}".
void client_header(http::Request& request, std::string_view authorization);

// The lowercase hex SHA-256 of the running program file, computed once per
// process; empty when the file cannot be found or read.
const std::string& program_digest();

// A link with no bundle, clock anchor, bundle store or seal key; its agent
// has the 30-second limit and follows at most 5 redirects. Fails with the
// address rule.
core::Result<liveline::Liveline> new_client(std::string_view server, std::string_view device_token,
                                            const crypto::PublicKey& directory_key,
                                            platform::Clock& clock);
void set_bundle_store(liveline::Liveline& link, liveline::BundleStore store);
// Keeps the 32-byte X25519 sealing key; the one held before is wiped.
void set_seal_key(liveline::Liveline& link, core::Secret seal_key);

// The proof-key announcement (the check-in): POST {"public_key": b64url}
// on an agent of its own. Gives the server's JSON answer. Fails with the
// address rule, the reach texts of context "proof key", or "proof key:
// {reader's message}".
core::Result<core::Json> announce_proof_key(std::string_view server, std::string_view device_token,
                                            const crypto::PublicKey& proof_public_key);
// The seal-key announcement: POST {"announce": text}; context "seal key".
core::Result<core::Json> announce_seal_key(std::string_view server, std::string_view device_token,
                                           std::string_view announcement);

}  // namespace brain
