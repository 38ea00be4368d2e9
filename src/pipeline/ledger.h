#pragma once
// ledger: the replay ledger, the service's memory of every command envelope
// it admitted, so that no signed step runs twice, out of order, or again after
// a restart. An SQLite database held wholly in memory, loaded once from the
// sealed file `ledger.db` and written back whole (sealed at rest, fully
// synced, renamed into place) after every change.
//
// Used by the service start-up (open), the envelope intake (admit), the
// trust-bundle store of the server link (bundle_epoch_store) and every
// thread that finishes a step (save_outcome, resave_outcome).
// Thread-safe: each operation takes the ledger's one mutex for its whole
// length, the persist with its full sync included, so writes of `ledger.db`
// never overlap. The SQLite connection is opened without SQLite's own mutex
// and is used only under that lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

struct sqlite3;

namespace ledger {

// The reason word of every ledger error; Error::text is SQLite's message or
// one of the texts below.
inline constexpr std::string_view kLedgerFailed = "ledger_failed";

inline constexpr std::string_view kWriteFailedText = "CV-1008: the replay ledger could not be written";
inline constexpr std::string_view kReadFailedText = "CV-1008: the replay ledger could not be read";
inline constexpr std::string_view kUntrustedText = "CV-1008: the replay ledger could not be trusted";
inline constexpr std::string_view kNotAvailableText = "the replay ledger is not available";

inline constexpr std::string_view kFileName = "ledger.db";
inline constexpr std::string_view kItemName = "replay-ledger";
inline constexpr std::string_view kMagic = "CVAR1\n";
// A ledger.db beyond this cannot be read (the ledger forgets old steps, so
// it stays far smaller).
inline constexpr std::size_t kMaxFileBytes = std::size_t(256) << 20;

// Refusal reasons of admission.
inline constexpr std::string_view kRefusedUncertain = "CV-1008";
inline constexpr std::string_view kRefusedOldEpoch = "old_epoch";
inline constexpr std::string_view kRefusedExpired = "expired";
inline constexpr std::string_view kRefusedReplay = "replay";
inline constexpr std::string_view kRefusedSequenceGap = "sequence_gap";
inline constexpr std::string_view kRefusedCommandConflict = "command_conflict";

// A finished step whose result the server took is forgotten (its envelope
// rows deleted, its stored outcome cleared; its id and intent kept) once its
// envelope was issued this long ago, so the ledger does not grow for ever.
inline constexpr std::int64_t kForgetAfterSeconds = 24 * 3600;
// How often (by the server's clock) admission looks for such steps.
inline constexpr std::int64_t kPruneEverySeconds = 3600;

// The ledger of one service run: its connection, its at-rest key and path,
// its mutex and its broken mark. Shared by the service's threads.
class ReplayLedger;

// Opens `ledger.db` at `path` (the data folder joined with "ledger.db"):
// loads the at-rest key of its folder, reads and opens the sealed file (or
// takes over a plain file of an earlier version), distrusts what cannot be
// read (kept aside, a fresh ledger marked uncertain, a CV-1008 log line),
// prepares the schema, marks still "started" commands "interrupted" and
// writes the file at once. Fails with the at-rest key's errors,
// kReadFailedText, kUntrustedText, kWriteFailedText or SQLite's error.
core::Result<std::shared_ptr<ReplayLedger>> open(const std::string& path);

// A fresh in-memory connection holding `image` (an SQLite database file's
// bytes; empty gives an empty database). Fails with SQLite's error, for
// example for bytes that are no database.
struct DbCloser {
  void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
core::Result<Db> load_image(std::string_view image);

// Admits one verified (and, when sealed, opened) envelope in one
// transaction: epoch, time window, replay, nonce, sequence and intent checks.
// `now` is the server-corrected time in seconds. Answers the LedgerAnswer
// object ({"status": "execute" | "done" | "running" | "interrupted" |
// "refused", ...}). Fails with kWriteFailedText while the ledger is broken,
// kNotAvailableText when its lock was left unusable, SQLite's error (after a
// rollback; nothing is kept) or the persist error (the change stays in
// memory).
core::Result<core::Json> admit(ReplayLedger& ledger, const core::Json& envelope,
                               std::string_view envelope_text, std::int64_t now);

// The trust-bundle store: accepted (true) when (epoch, generation) is not
// older than the pair stored for the device, which it then stores; stale
// (false) when older. Fails with kNotAvailableText, kWriteFailedText or
// SQLite's error text.
core::Result<bool> bundle_epoch_store(ReplayLedger& ledger, const std::string& device_id,
                                      std::int64_t epoch, std::int64_t generation);

// Saves a finished step's outcome: the command of the envelope becomes
// "done" with the stored outcome {"body": body, "result": result text} when
// it is still "started" without an outcome (otherwise nothing changes and
// the first outcome stays), then the ledger is written. Works while the
// ledger is broken too (a later write may succeed). Fails with
// kNotAvailableText, SQLite's error or kWriteFailedText.
core::Status save_outcome(ReplayLedger& ledger, const core::Json& envelope, std::string_view body,
                          std::string_view result_text);

// Replaces the stored outcome of a "done" command (after the server took its
// result: {"result": text}) and remembers that the server has it, so that
// the step can be forgotten a day after its envelope was issued. Fails as
// save_outcome.
core::Status resave_outcome(ReplayLedger& ledger, const core::Json& envelope,
                            const core::Json& outcome);

// True once a write of `ledger.db` failed in this run; admission and the
// bundle store then refuse with kWriteFailedText until the process ends.
bool is_broken(ReplayLedger& ledger);
// True when the ledger had to be started afresh after a distrust.
bool is_uncertain(ReplayLedger& ledger);

// The intent hash: lowercase hex SHA-256 of the compact JSON of the eight
// members version, device_id, device_epoch, project_id, job_id, command_id,
// command and arguments copied from the envelope (a missing one as null).
std::string intent_hash(const core::Json& envelope);
// {"reason": reason, "status": "refused"}.
core::Json refusal_answer(std::string_view reason);
// The answer for a command the ledger knows: "interrupted", "running" for
// "started", else "done" with `duplicate` and the outcome read as JSON (or
// null).
core::Json answer_known_command(std::string_view state, std::string_view command_id,
                                const std::optional<std::string>& outcome);

#ifdef CORVANE_TEST_HOOKS
// Test builds only: runs SQL on the ledger's connection under its lock (to
// add a failing trigger, say) and gives the rows of a query as compact JSON
// arrays of the column values.
core::Result<std::vector<std::string>> test_query(ReplayLedger& ledger, const std::string& sql);
// Makes the next persist fail its serialise step.
void test_fail_next_serialise(ReplayLedger& ledger);
#endif


}  // namespace ledger
