#pragma once
// pclog: the process-wide PC logger. Every module logs through these calls;
// each entry is stamped (time, source word, level word), redacted, flattened
// to one line of at most 2000 characters and written sealed to the service's
// log key: as a line of helper.log while sending is off, as an outbox record
// while it is on. No readable log line ever reaches the disk.
//
// Until pclog::logger has created the process-wide logger, every logging
// call does nothing. All calls are safe from any thread: one mutex (the
// logger's lock) serialises entries, the size caches, the redaction state and
// the sender's wake flag. A thread that fails while holding the lock leaves it
// broken; later entries are then skipped.
//
// The files live in the "logs" folder of the data folder: helper.log (with
// helper.log.1 and helper.log.2), outbox.jsonl and outbox.sent, all 0600.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/crash.h"
#include "core/json.h"
#include "core/result.h"
#include "core/wordmatch.h"

namespace platform {
class Clock;
class Random;
}  // namespace platform

namespace pclog {

// ---------------------------------------------------------------- limits

inline constexpr std::string_view kSources[] = {"helper", "panel", "bridge", "premiere"};
inline constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};

inline constexpr std::size_t kMaxTextChars = 2000;
inline constexpr std::uint64_t kHelperLogLimit = 5ull * 1024 * 1024;
inline constexpr std::uint64_t kOutboxCompactAbove = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kOutboxKeep = 15ull * 1024 * 1024;
inline constexpr std::int64_t kRetentionSeconds = 2'592'000;  // 30 days

inline constexpr std::size_t kMaxWordSets = 256;
inline constexpr std::size_t kMaxSetBytes = 1'048'576;
inline constexpr std::size_t kMaxAllSetBytes = 2'097'152;
inline constexpr std::size_t kMinExtraWordBytes = 8;

// Sealed lines: "cvlog1." and three unpadded base64url parts joined by dots.
inline constexpr std::string_view kSealPrefix = "cvlog1.";
// Key-derivation info and associated data: the label and one zero byte.
inline constexpr std::string_view kSealLabel{"Corvane.pclog.v1.0\0", 19};

// What the sender takes in one batch.
inline constexpr std::size_t kBatchBytes = 1'048'576;
inline constexpr std::size_t kBatchRecords = 5000;

inline constexpr std::string_view kHelperLog = "helper.log";
inline constexpr std::string_view kOutbox = "outbox.jsonl";
inline constexpr std::string_view kOutboxSent = "outbox.sent";
inline constexpr std::string_view kSettingsFile = "pc settings.json";

// ---------------------------------------------------------------- the logger

class PcLogger;

struct LoggerOptions {
  std::string data_folder;
  // The service's X25519 public key, 43 characters of unpadded base64url.
  // Empty: the program's built-in key. A key that is not 32 bytes or does
  // not work with X25519 leaves the logger without a sealed sink: it then
  // writes nothing at all.
  std::string log_key;
  // Answers, once per entry, whether the entry goes to the outbox (true) or
  // to helper.log. Empty: pclog::send_switch.
  std::function<bool()> send_switch;
  platform::Clock* clock = nullptr;    // nullptr: the system clock
  platform::Random* random = nullptr;  // nullptr: the system's secure source
  // The home folders to hide. Unset: USERPROFILE and HOME.
  std::optional<std::vector<std::string>> home_folders;
};

// Makes a logger of its own (tests, benchmarks); the process-wide one comes
// from pclog::logger. Makes the logs folder, removes log files untouched for
// 30 days and resets a sent offset beyond the outbox's end. File errors are
// ignored.
std::shared_ptr<PcLogger> new_logger(const LoggerOptions& options);

// The process-wide logger: created on the first call with `data_folder`
// (or `options`); later calls ignore their argument. Safe against
// concurrent first calls.
PcLogger& logger(const std::string& data_folder);
PcLogger& logger(const LoggerOptions& options);
// True once the process-wide logger exists.
bool exists();
// The process-wide logger, or null before it exists.
std::shared_ptr<PcLogger> current();

// The logs folder of a logger; whether it has a sealed sink.
const std::string& logs_folder(const PcLogger& logger);
bool is_sealed(const PcLogger& logger);
// True once a thread failed while holding the logger's lock.
bool is_broken(const PcLogger& logger);

// ---------------------------------------------------------------- logging

// Logs one entry with an explicit time (ms since 1970 UTC; below 0 counts as
// 0) and words; the words are normalised (pick_word). Never fails.
void log(PcLogger& logger, std::int64_t time_ms, std::string_view source,
         std::string_view level, std::string_view text);
// The same on the process-wide logger; nothing when it does not exist.
void log(std::int64_t time_ms, std::string_view source, std::string_view level,
         std::string_view text);
// The current wall-clock time, source "helper", the level of the name.
void debug(std::string_view text);
void info(std::string_view text);
void warn(std::string_view text);
void error(std::string_view text);

// The level of one line of Premiere's or the bridge's output: "error" when
// it contains error, exception, failed or fatal (ASCII case ignored), else
// "warn" when it contains warn, else "info".
std::string_view level_of_premiere_line(std::string_view text);

// ---------------------------------------------------------------- words and text

// One of `words` when `text` equals it without ASCII case; else the alias
// (err, fatal, critical: "error"; warning: "warn"; trace: "debug"; log,
// notice: "info"); else `fallback`. The aliases apply to both kinds.
std::string_view pick_word(std::string_view text, std::span<const std::string_view> words,
                           std::string_view fallback);
std::string_view source_word(std::string_view text);  // default "helper"
std::string_view level_word(std::string_view text);   // default "info"

// The text as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);
// Control characters (below U+0020, U+007F to U+009F) become blanks,
// trailing white space goes, and a text of more than 2000 characters keeps
// its first 1999 and "…". The input must be valid UTF-8.
std::string flatten_control_chars(std::string_view text);
// "2024-05-23T07:04:09.031Z" for a time in ms since 1970 UTC.
std::string time_text(std::int64_t time_ms);

// ---------------------------------------------------------------- redaction

class Pattern;  // one compiled regular expression (PCRE2)

struct PrivateWordSet {
  std::vector<std::string> patterns;  // in the order collected
  // Null when building it failed (the set is then overflowed).
  std::shared_ptr<const wordmatch::Matcher> matcher;
  std::size_t byte_total = 0;  // at most kMaxSetBytes
  bool overflow = false;       // the budget cut the set short, or no matcher
};

// One matcher over the patterns of all sets that have one, so that one pass
// tells which sets have a word anywhere in a line: only their passes run
// (none for a line without job words), however many sets there are. Valid
// only for the sets it was built for (add_word_set rebuilds it).
struct AnyJobWord {
  std::shared_ptr<const wordmatch::Matcher> matcher;  // null: build failed
  // The matcher's patterns are the sets' patterns one set after another:
  // those of the set at index set_index[k] of `sets` begin at first[k].
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> set_index;
  std::size_t set_count = 0;
  const PrivateWordSet* oldest = nullptr;
  const PrivateWordSet* newest = nullptr;
};

struct RedactionState {
  std::deque<PrivateWordSet> sets;  // oldest first
  std::vector<std::string> extra_words;  // each at least 8 bytes, no two equal
  std::vector<std::shared_ptr<const Pattern>> home_patterns;
  AnyJobWord any_job_word;
};

// A state holding only the home-folder patterns of USERPROFILE and HOME (or
// of the given values, in order).
RedactionState home_folder_pattern();
RedactionState home_folder_pattern(std::span<const std::string> values);
// Adds the pattern of one home folder: its pieces joined by runs of slashes
// or backslashes, any case. Values shorter than 3 bytes (after trailing
// separators) add nothing.
void push_home_pattern(RedactionState& state, std::string_view value);

// The redacted text. Private words become "[hidden]", job texts "[job]",
// home folders "~", secret-looking text "[hidden]". A pattern that runs into
// its match limit hides the whole text. Safe from any thread for a state
// that no one changes meanwhile.
std::string redact(const RedactionState& state, std::string_view text);

#if defined(CORVANE_TEST_HOOKS)
// Sets the match limit of every pattern (tests make it tiny to reach the
// path of a pattern that runs into its limit).
void set_match_limit_for_tests(std::uint32_t limit);
#endif

// The private words of a JSON value, in walk order, with duplicates.
std::vector<std::string> collect_private_words(const core::Json& value);
// The word set of a JSON value (the words and their escaped, slashed and
// percent-encoded variants); nothing when it has no pattern and no overflow.
std::optional<PrivateWordSet> make_word_set(const core::Json& value);
// Appends `set` as the newest and drops the oldest sets while more than 256
// are held or they hold more than 2 MiB (the newest always stays).
void add_word_set(RedactionState& state, PrivateWordSet set);

// Adds one extra private word (device token, door secret): texts of at least
// 8 bytes, each once. Nothing when the logger is absent or broken.
void add_private_word(std::string_view word);
void add_private_word(PcLogger& logger, std::string_view word);
// Registers the private words of a JSON value (a command's arguments, a
// Premiere call's parameters) as a new set. Nothing when the logger is
// absent or broken.
void set_private_words(const core::Json& value);
void set_private_words(PcLogger& logger, const core::Json& value);
// The same for a plain list of words (registered as a JSON array of them).
void set_private_words(std::string_view job_key, const std::vector<std::string>& words);

// A copy of the logger's redaction state (tests).
RedactionState redaction_state(PcLogger& logger);

// ---------------------------------------------------------------- sealing

using LogKey = std::array<std::uint8_t, 32>;

// The key of a 43-character unpadded base64url text (white space around it
// is ignored); nothing unless it decodes to 32 bytes that work with X25519.
std::optional<LogKey> decode_log_key(std::string_view text);

// Seals `plaintext` to the service's key: a fresh ephemeral X25519 key and
// nonce from `random`, HKDF-SHA256 (salt: ephemeral then service public
// key; info: kSealLabel), ChaCha20-Poly1305 with kSealLabel as associated
// data. Answers "cvlog1.<ephemeral>.<nonce>.<box>".
std::string seal_line(platform::Random& random, const LogKey& service_key,
                      std::string_view plaintext);

// ---------------------------------------------------------------- the outbox

// The sent offset of outbox.sent in `logs_folder`: decimal digits with an
// optional "+", white space around them ignored; 0 for anything else.
std::uint64_t read_sent_offset(const std::string& logs_folder);
// Replaces outbox.sent (through outbox.sent.part, flushed to the device).
// Fails with "io_error".
core::Status write_sent_offset(PcLogger& logger, std::uint64_t offset);

// Which outbox file a batch was read from. Compaction and removal start a
// new generation, and another process's compaction a new file; a mark for
// another file is ignored.
struct OutboxStamp {
  std::uint64_t generation = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// One batch of outbox records for the sender.
struct OutboxBatch {
  std::vector<std::string> sealed;  // the sealed record strings
  std::vector<core::Json> plain;    // plain record objects
  std::uint64_t new_offset = 0;     // mark this once the batch is done
  OutboxStamp stamp;
  // The upload body: {"lines":[…]} with "sealed":[…] when there is one.
  std::string body() const;
  // The body is {"lines":[]}: mark it without posting anything.
  bool nothing_to_post() const { return sealed.empty() && plain.empty(); }
};

// Reads the next batch under the logger's lock: from the sent offset at
// most 1 MiB and 5000 records, whole lines only. Strings are sealed
// records, objects plain ones, anything else is skipped but consumed. A
// line longer than 1 MiB is consumed in 1 MiB steps with nothing to post.
// Nothing when there is no complete line, the file cannot be read, or the
// lock is broken.
std::optional<OutboxBatch> read_outbox_batch(PcLogger& logger);

// Records that everything before `offset` of the stamped file is done:
// writes the offset, or removes outbox.jsonl and writes 0 once all of it is.
// Ignored when the outbox was compacted or replaced since the batch was read.
void mark_sent(PcLogger& logger, const OutboxStamp& stamp, std::uint64_t offset);

// Waits on the logger's condition variable until an error-level entry has
// set the wake flag, `timeout` has passed or `stop` fires; takes and clears
// the flag and answers whether it was set. Nothing at once when the lock is
// broken (the caller sleeps instead).
std::optional<bool> wait_for_wake(PcLogger& logger, std::chrono::milliseconds timeout,
                                  std::stop_token stop = {});

// ---------------------------------------------------------------- the send switch

// CORVANE_CONFIG_DIR when set and not empty, else "Library/Application
// Support/Corvane" in HOME, else nothing.
std::optional<std::string> config_folder();
// The send_pc_logs boolean of "pc settings.json" in `folder` (a link is
// followed); true when there is no folder, no file, no JSON object or no
// boolean; false when the file is there but cannot be read (a FIFO, a
// folder, beyond 1 MiB, no access), so a switch the user wrote is obeyed.
bool read_send_switch(const std::optional<std::string>& folder);

// The switch with a 30-second cache (monotonic time). A caller that finds
// the cache busy reads the file itself.
class SendSwitch {
 public:
  SendSwitch(platform::Clock& clock, std::function<std::optional<std::string>()> folder);
  ~SendSwitch();
  bool operator()();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide switch (system clock, config_folder()).
bool send_switch();

// ---------------------------------------------------------------- crashes and the panel

// The crash hook: on the first crash of the process writes
// "Error CV-1009. Can't reach Corvane right now." to standard error; on
// every crash logs "CV-1009: the Helper stopped unexpectedly in thread
// '<name>' at <file>:<line>: <message>" at level error, waiting at most
// 200 ms for the logger's lock (never for a lock the same thread holds).
void panic_hook(const core::CrashInfo& info);

struct PanelLogLine {
  std::int64_t time_ms = 0;
  std::string_view level;  // one of kLevels
  std::string text;        // at most 2000 characters
};

// One element of the panel's "lines": an object with a string "text";
// "at" (ms) is used when it lies within a day of `request_ms`, "level" is
// normalised. Nothing for anything else.
std::optional<PanelLogLine> take_panel_line(std::int64_t request_ms, const core::Json& value);

}  // namespace pclog
