#include "pipeline/ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "core/atrest.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/iobuf.h"
#include "core/pclog.h"
#include "core/textfmt.h"
#include "core/sync.h"
#include "platform/files.h"

namespace ledger {

void DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

class ReplayLedger {
 public:
  ReplayLedger(atrest::AtRestKey key, std::string path, Db db)
      : key_(std::move(key)), path_(std::move(path)), db_(std::move(db)) {}
  ReplayLedger(const ReplayLedger&) = delete;
  ReplayLedger& operator=(const ReplayLedger&) = delete;

 private:
  friend struct Access;
  core::Mutex mu_;
  const atrest::AtRestKey key_;
  const std::string path_;
  Db db_ GUARDED_BY(mu_);
  // Set when a thread left the lock by a failure while holding it; the
  // ledger's state is then unknown and every later user refuses.
  bool unusable_ GUARDED_BY(mu_) = false;
  // Set by the first failed write of ledger.db; never cleared in the run.
  bool broken_ GUARDED_BY(mu_) = false;
  // Server time of the last look for steps to forget.
  std::int64_t last_prune_ GUARDED_BY(mu_) = INT64_MIN;
  // The frame that ledger.db holds now (the last one written), read only
  // after a failed write: that opens it and puts the connection back to its
  // image, so that a change the file never got cannot reach the file later
  // with another change's write. Kept sealed, as the persist made it: no
  // copy of its own. Empty before the first write.
  core::IoBuffer written_ GUARDED_BY(mu_);
#ifdef CORVANE_TEST_HOOKS
  bool fail_serialise_ GUARDED_BY(mu_) = false;
#endif
};

// The friend that reaches the ledger's private state.
struct Access {
  // Holds the ledger's lock. A failure that leaves the scope by an exception
  // while the lock is held marks the ledger unusable, as the state it left
  // is unknown.
  class SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(ReplayLedger& l) ACQUIRE(l.mu_)
        : l_(l), lock_(l.mu_), uncaught_(std::uncaught_exceptions()) {}
    ~Guard() RELEASE() {
      if (std::uncaught_exceptions() > uncaught_) mark_unusable();
    }

   private:
    void mark_unusable() NO_THREAD_SAFETY_ANALYSIS { l_.unusable_ = true; }
    ReplayLedger& l_;
    core::Lock lock_;
    int uncaught_;
  };

  static std::shared_ptr<ReplayLedger> make(atrest::AtRestKey key, std::string path, Db db) {
    return std::make_shared<ReplayLedger>(std::move(key), std::move(path), std::move(db));
  }
  // These are reached only while a Guard holds the ledger's lock.
  static sqlite3* db(ReplayLedger& l) NO_THREAD_SAFETY_ANALYSIS { return l.db_.get(); }
  static bool& unusable(ReplayLedger& l) NO_THREAD_SAFETY_ANALYSIS { return l.unusable_; }
  static bool& broken(ReplayLedger& l) NO_THREAD_SAFETY_ANALYSIS { return l.broken_; }
  static std::int64_t& last_prune(ReplayLedger& l) NO_THREAD_SAFETY_ANALYSIS { return l.last_prune_; }
  static core::IoBuffer& written(ReplayLedger& l) NO_THREAD_SAFETY_ANALYSIS { return l.written_; }
  static Db& db_owner(ReplayLedger& l) NO_THREAD_SAFETY_ANALYSIS { return l.db_; }
  static const atrest::AtRestKey& key(ReplayLedger& l) { return l.key_; }
  static const std::string& path(ReplayLedger& l) { return l.path_; }
#ifdef CORVANE_TEST_HOOKS
  static bool& fail_serialise(ReplayLedger& l) NO_THREAD_SAFETY_ANALYSIS { return l.fail_serialise_; }
#endif
};


namespace {

using Guard = Access::Guard;

core::Error ledger_error(std::string_view text) { return core::fail(kLedgerFailed, std::string(text)); }
core::Error sql_error(sqlite3* db) { return ledger_error(sqlite3_errmsg(db)); }
std::string_view as_text(crypto::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One prepared statement, finalised when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  ~Stmt() { sqlite3_finalize(s_); }

  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind_null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // True for a row, false when done; an error otherwise.
  core::Result<bool> step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sql_error(db_);
  }
  core::Status run() {
    auto r = step();
    if (!r) return r.error();
    return core::Done{};
  }
  std::string text(int col) const {
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::optional<std::string> opt_text(int col) const {
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  sqlite3_stmt* raw() const { return s_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

core::Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &s, nullptr) != SQLITE_OK) {
    auto e = sql_error(db);
    sqlite3_finalize(s);
    return e;
  }
  return Stmt(db, s);
}

core::Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return ledger_error(text);
  }
  return core::Done{};
}

// Runs "ROLLBACK" when a transaction is open, ignoring its failure.
void rollback_if_open(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Every use of a transaction that may end early goes through this: leaving
// the scope with the transaction still open rolls it back.
struct RollbackGuard {
  sqlite3* db;
  ~RollbackGuard() { rollback_if_open(db); }
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS epochs(device_id TEXT PRIMARY KEY, epoch INTEGER NOT NULL, "
    "watermark INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS commands(device_id TEXT NOT NULL, epoch INTEGER NOT NULL, "
    "command_id TEXT NOT NULL, intent TEXT NOT NULL, state TEXT NOT NULL, outcome TEXT, "
    "started_by TEXT NOT NULL, PRIMARY KEY(device_id, epoch, command_id));"
    "CREATE TABLE IF NOT EXISTS envelopes(digest TEXT PRIMARY KEY, device_id TEXT NOT NULL, "
    "epoch INTEGER NOT NULL, command_id TEXT NOT NULL, sequence INTEGER NOT NULL, "
    "nonce TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS envelopes_nonce ON envelopes(device_id, epoch, nonce);"
    "CREATE TABLE IF NOT EXISTS uncertain(device_id TEXT PRIMARY KEY, floor INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS state(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS bundles(device_id TEXT PRIMARY KEY, epoch INTEGER NOT NULL, "
    "generation INTEGER NOT NULL);"
    // Steps whose result the server has taken, with the newest issue time of
    // their envelopes: what may be forgotten a day later.
    "CREATE TABLE IF NOT EXISTS taken(device_id TEXT NOT NULL, epoch INTEGER NOT NULL, "
    "command_id TEXT NOT NULL, issued_at INTEGER NOT NULL, "
    "PRIMARY KEY(device_id, epoch, command_id));";

// Values of the envelope, with the fallbacks of admission.
std::string member_text(const core::Json& env, const char* name) {
  auto it = env.find(name);
  return it != env.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::int64_t> member_int(const core::Json& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= std::uint64_t(INT64_MAX)) return std::int64_t(u);
  }
  return std::nullopt;
}
std::int64_t member_int_or0(const core::Json& env, const char* name) {
  return member_int(env, name).value_or(0);
}

std::string digest_of(std::string_view text) {
  return textfmt::to_hex(crypto::sha256(crypto::view(text)));
}

// Binds device_id, device_epoch and command_id of the envelope at 2..4, a
// member of another type as NULL.
void bind_command_key(Stmt& s, const core::Json& env) {
  auto d = env.find("device_id");
  if (d != env.end() && d->is_string()) s.bind(2, d->get_ref<const std::string&>()); else s.bind_null(2);
  if (auto e = member_int(env, "device_epoch")) s.bind(3, *e); else s.bind_null(3);
  auto c = env.find("command_id");
  if (c != env.end() && c->is_string()) s.bind(4, c->get_ref<const std::string&>()); else s.bind_null(4);
}

// The whole file. A FIFO or a device in its place, or a file beyond
// kMaxFileBytes, cannot be read (never a hang).
core::Result<std::string> read_whole(const std::string& path, bool& missing) {
  missing = false;
  auto bytes = fsutil::read_file(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().reason == fsutil::kNotFound) {
      missing = true;
      return std::string();
    }
    return ledger_error(kReadFailedText);
  }
  return std::move(*bytes);
}

// Writes `bytes` to `path` by a temporary file in the same folder, a full
// sync and a rename, so the file always holds one complete image.
bool write_durably(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  std::string tmp = (folder / ("." + target.filename().string() + "." + std::to_string(getpid()) + ".part")).string();
  // 0600: the ledger is sealed, but nobody else has any business with it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  if (ok && platform::full_sync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Without the folder's sync a power cut could bring back the replaced
  // image (and with it envelopes that may run again). The new image is in
  // place already, so a folder that refuses the sync does not fail the write.
  (void)platform::sync_folder(folder.empty() ? "." : folder.c_str());
  return true;
}

// Deletes the temporary files of writes that an earlier run left behind
// when it ended in the middle of one (".ledger.db.<pid>.part"). Only one
// service runs per data folder, so none of them is being written now.
void remove_stale_parts(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".part")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void log_write_failure() {
  pclog::error(
      "CV-1008: the replay ledger could not be written: no more steps are accepted until the "
      "Helper restarts");
}

core::Result<Db> open_memory();

// After a failed write: the connection goes back to the image ledger.db
// holds, so the failed change is gone from memory too. When even that
// cannot be done the ledger is left unusable.
void restore_written(ReplayLedger& l) {
  const core::IoBuffer& frame = Access::written(l);
  std::optional<crypto::Bytes> image =
      frame.ok() ? atrest::open(Access::key(l), kItemName, frame.bytes().subspan(kMagic.size()))
                 : crypto::Bytes();
  if (!image) {
    Access::unusable(l) = true;
    return;
  }
  auto back = load_image(as_text(*image));
  crypto::wipe(*image);
  if (!back) {
    Access::unusable(l) = true;
    return;
  }
  // Statements still open on the old connection are finalised by their
  // owners; sqlite3_close_v2 waits for them.
  Access::db_owner(l) = std::move(*back);
}

core::Error write_failed(ReplayLedger& l) {
  Access::broken(l) = true;
  restore_written(l);
  log_write_failure();
  return ledger_error(kWriteFailedText);
}

// Serialises, seals and writes the whole database. A failure of any of
// these leaves the ledger broken for the rest of the run, and the
// connection as ledger.db holds it.
// The image of a ledger is large (megabytes) and this runs after every
// change, so it holds as few whole copies as it can: the database, the frame
// of the last write and the new frame.
// The caller holds the ledger's lock.
core::Status persist_locked(ReplayLedger& l) {
  sqlite3* db = Access::db(l);
  bool serialise_failed = false;
#ifdef CORVANE_TEST_HOOKS
  serialise_failed = std::exchange(Access::fail_serialise(l), false);
#endif
  // A connection loaded from an image keeps its database in one block,
  // which is sealed from where it lies; one that keeps its pages apart (a
  // ledger started empty) gives a copy, wiped and freed once it is sealed.
  sqlite3_int64 size = 0;
  unsigned char* copy = nullptr;
  const unsigned char* image = nullptr;
  if (!serialise_failed) {
    image = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (!image) image = copy = sqlite3_serialize(db, "main", &size, 0);
  }
  // Counted as a failed write: a ledger that cannot be saved must not go
  // on admitting steps whose admission it cannot keep.
  if (!image) return write_failed(l);
  core::IoBuffer frame = core::IoBuffer::try_make(kMagic.size() + atrest::sealed_size(size_t(size)));
  bool sealed = false;
  if (frame.ok()) {
    std::memcpy(frame.bytes().data(), kMagic.data(), kMagic.size());
    sealed = atrest::seal_into(Access::key(l), kItemName, crypto::ByteView(image, size_t(size)),
                               frame.bytes().subspan(kMagic.size()));
  }
  if (copy) {
    crypto::wipe(std::span<std::uint8_t>(copy, size_t(size)));
    sqlite3_free(copy);
  }
  if (!sealed) return write_failed(l);
  if (!write_durably(Access::path(l), frame.view(frame.size()))) return write_failed(l);
  Access::written(l) = std::move(frame);  // the frame before it is freed here
  return core::Done{};
}

core::Result<Db> open_memory() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return ledger_error("out of memory");
    return sql_error(raw);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  // The image may come from an old plain file that anyone with this user's
  // rights could have written: refuse its schema any power beyond storage.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return db;
}

// Logs the distrust, keeps the file aside and gives a fresh connection.
core::Result<Db> report_distrust(const std::string& path, std::string_view reason) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!atrest::keep_aside(path)) {
      pclog::error("CV-1008: the replay ledger could not be trusted (" + std::string(reason) +
                   ") and could not be kept aside");
      return ledger_error(kUntrustedText);
    }
  }
  pclog::error("CV-1008: the replay ledger could not be trusted (" + std::string(reason) +
               "): steps are refused until this PC signs in again");
  return open_memory();
}

core::Result<std::string> set_journal_mode(sqlite3* db) {
  auto s = prepare(db, "PRAGMA journal_mode=DELETE");
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return ledger_error("no journal mode");
  return s->text(0);
}

// Takes over a plain SQLite ledger file of an earlier version: its image.
core::Result<std::string> read_plain_file(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return raw ? sql_error(raw) : ledger_error("out of memory");
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  auto mode = set_journal_mode(raw);
  if (!mode) return mode.error();
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(raw, "main", &size, 0);
  if (!image) return ledger_error("the old ledger could not be serialised");
  std::string out(reinterpret_cast<const char*>(image), size_t(size));
  sqlite3_free(image);
  sqlite3_db_release_memory(raw);
  return out;
}

core::Result<std::shared_ptr<ReplayLedger>> prepare_schema(Db db, atrest::AtRestKey key,
                                                           const std::string& path, bool uncertain) {
  if (auto s = exec(db.get(), kSchema); !s) return s.error();
  if (auto s = exec(db.get(), "UPDATE commands SET state='interrupted' WHERE state='started'"); !s)
    return s.error();
  if (uncertain) {
    auto s = exec(db.get(),
                  "INSERT INTO state(k, v) VALUES('uncertain', 1) ON CONFLICT(k) DO UPDATE SET v=1");
    if (!s) return s.error();
  }
  auto l = Access::make(std::move(key), path, std::move(db));
  {
    Guard g(*l);
    if (auto s = persist_locked(*l); !s) return s.error();
  }
  return l;
}

// Forgets steps whose result the server took a day after their envelope
// was issued: their envelope rows go and their stored outcome is cleared;
// the command row (id, intent, state) stays so a re-used id is still caught.
// The watermark, the epochs and the time window keep the old envelopes out.
// Errors are ignored: pruning is housekeeping, admission already happened.
void prune_locked(sqlite3* db, std::int64_t now) {
  std::int64_t cutoff = now - kForgetAfterSeconds;
  if (!exec(db, "BEGIN IMMEDIATE")) return;
  RollbackGuard rg{db};
  const char* sqls[] = {
      "DELETE FROM envelopes WHERE EXISTS (SELECT 1 FROM taken t WHERE t.device_id=envelopes.device_id "
      "AND t.epoch=envelopes.epoch AND t.command_id=envelopes.command_id AND t.issued_at<?1)",
      "UPDATE commands SET outcome=NULL WHERE outcome IS NOT NULL AND EXISTS (SELECT 1 FROM taken t "
      "WHERE t.device_id=commands.device_id AND t.epoch=commands.epoch AND "
      "t.command_id=commands.command_id AND t.issued_at<?1)",
      "DELETE FROM taken WHERE issued_at<?1",
  };
  int changed = 0;
  for (const char* sql : sqls) {
    auto s = prepare(db, sql);
    if (!s) return;
    s->bind(1, cutoff);
    if (!s->run()) return;
    changed += sqlite3_changes(db);
  }
  if (!exec(db, "COMMIT")) return;
  // The freed pages would otherwise still be written with every persist.
  if (changed > 0) (void)exec(db, "VACUUM");
}

// The steps of admission inside its transaction (steps 4 to 16).
core::Result<core::Json> admit_in_transaction(sqlite3* db, const core::Json& env,
                                              const std::string& digest, std::int64_t now) {
  const std::string device = member_text(env, "device_id");
  const std::int64_t epoch = member_int_or0(env, "device_epoch");
  const std::string command_id = member_text(env, "command_id");

  // The same envelope text again: answered from what it started.
  {
    auto s = prepare(db, "SELECT device_id, epoch, command_id FROM envelopes WHERE digest=?1");
    if (!s) return s.error();
    s->bind(1, digest);
    auto row = s->step();
    if (!row) return row.error();
    if (*row) {
      auto c = prepare(db,
                       "SELECT state, command_id, outcome FROM commands WHERE device_id=?1 AND "
                       "epoch=?2 AND command_id=?3");
      if (!c) return c.error();
      c->bind(1, s->text(0)).bind(2, s->integer(1)).bind(3, s->text(2));
      auto crow = c->step();
      if (!crow) return crow.error();
      if (*crow) return answer_known_command(c->text(0), c->text(1), c->opt_text(2));
      return core::Json{{"duplicate", true}, {"skipped", true}, {"status", "done"}};
    }
  }

  // An uncertain ledger refuses every epoch it may have seen before.
  {
    auto s = prepare(db, "SELECT v FROM state WHERE k='uncertain'");
    if (!s) return s.error();
    auto row = s->step();
    if (!row) return row.error();
    if (*row && s->integer(0) == 1) {
      auto f = prepare(db, "SELECT floor FROM uncertain WHERE device_id=?1");
      if (!f) return f.error();
      f->bind(1, device);
      auto frow = f->step();
      if (!frow) return frow.error();
      if (!*frow || epoch <= f->integer(0)) {
        auto ins = prepare(db,
                           "INSERT INTO uncertain(device_id, floor) VALUES(?1, ?2) ON "
                           "CONFLICT(device_id) DO UPDATE SET floor=MAX(floor, excluded.floor)");
        if (!ins) return ins.error();
        ins->bind(1, device).bind(2, epoch);
        if (auto r = ins->run(); !r) return r.error();
        return refusal_answer(kRefusedUncertain);
      }
    }
  }

  bool have_epoch = false;
  std::int64_t stored_epoch = 0, watermark = 0;
  {
    auto s = prepare(db, "SELECT epoch, watermark FROM epochs WHERE device_id=?1");
    if (!s) return s.error();
    s->bind(1, device);
    auto row = s->step();
    if (!row) return row.error();
    if (*row) {
      have_epoch = true;
      stored_epoch = s->integer(0);
      watermark = s->integer(1);
    }
  }
  if (have_epoch && epoch < stored_epoch) return refusal_answer(kRefusedOldEpoch);

  // The time window; computed wide so that no member value can overflow.
  {
    __int128 issued = member_int_or0(env, "issued_at");
    __int128 expires = member_int_or0(env, "expires_at");
    __int128 n = now;
    __int128 span = expires - issued;
    if (issued > n + 60 || n >= expires || span < 1 || span > 300)
      return refusal_answer(kRefusedExpired);
  }

  const std::string nonce = member_text(env, "nonce");
  {
    auto s = prepare(db, "SELECT 1 FROM envelopes WHERE device_id=?1 AND epoch=?2 AND nonce=?3");
    if (!s) return s.error();
    s->bind(1, device).bind(2, epoch).bind(3, nonce);
    auto row = s->step();
    if (!row) return row.error();
    if (*row) return refusal_answer(kRefusedReplay);
  }

  const std::int64_t sequence = member_int_or0(env, "sequence");
  const __int128 w = have_epoch && stored_epoch == epoch ? watermark : 0;
  if (sequence <= w) return refusal_answer(kRefusedReplay);
  if (sequence > w + 1) return refusal_answer(kRefusedSequenceGap);

  const std::string intent = intent_hash(env);
  bool known = false;
  std::string known_state;
  {
    auto s = prepare(db,
                     "SELECT intent, state FROM commands WHERE device_id=?1 AND epoch=?2 AND "
                     "command_id=?3");
    if (!s) return s.error();
    s->bind(1, device).bind(2, epoch).bind(3, command_id);
    auto row = s->step();
    if (!row) return row.error();
    if (*row) {
      if (s->text(0) != intent) return refusal_answer(kRefusedCommandConflict);
      known = true;
      known_state = s->text(1);
    }
  }

  {
    auto s = prepare(db,
                     "INSERT INTO epochs(device_id, epoch, watermark) VALUES(?1, ?2, ?3) ON "
                     "CONFLICT(device_id) DO UPDATE SET epoch=excluded.epoch, "
                     "watermark=excluded.watermark");
    if (!s) return s.error();
    s->bind(1, device).bind(2, epoch).bind(3, sequence);
    if (auto r = s->run(); !r) return r.error();
  }
  {
    auto s = prepare(db,
                     "INSERT INTO envelopes(digest, device_id, epoch, command_id, sequence, nonce) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!s) return s.error();
    s->bind(1, digest).bind(2, device).bind(3, epoch).bind(4, command_id).bind(5, sequence).bind(6, nonce);
    if (auto r = s->run(); !r) return r.error();
  }

  auto cmd = env.find("command");
  if (cmd != env.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "control.skip")
    return core::Json{{"skipped", true}, {"status", "done"}};

  if (!known) {
    auto s = prepare(db,
                     "INSERT INTO commands(device_id, epoch, command_id, intent, state, started_by) "
                     "VALUES(?1, ?2, ?3, ?4, 'started', ?5)");
    if (!s) return s.error();
    s->bind(1, device).bind(2, epoch).bind(3, command_id).bind(4, intent).bind(5, digest);
    if (auto r = s->run(); !r) return r.error();
    return core::Json{{"command_id", command_id}, {"status", "execute"}};
  }
  auto s = prepare(db,
                   "SELECT state, command_id, outcome FROM commands WHERE device_id=?1 AND epoch=?2 "
                   "AND command_id=?3");
  if (!s) return s.error();
  s->bind(1, device).bind(2, epoch).bind(3, command_id);
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return answer_known_command(known_state, command_id, std::nullopt);
  return answer_known_command(s->text(0), s->text(1), s->opt_text(2));
}

}  // namespace

core::Result<Db> load_image(std::string_view image) {
  auto db = open_memory();
  if (!db) return db.error();
  if (!image.empty()) {
    auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (!buf) return ledger_error("out of memory");
    std::memcpy(buf, image.data(), image.size());
    // SQLite owns the buffer from here on (freed on close, grown as needed).
    int rc = sqlite3_deserialize(db->get(), "main", buf, sqlite3_int64(image.size()),
                                 sqlite3_int64(image.size()),
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) return sql_error(db->get());
  }
  auto s = prepare(db->get(), "SELECT count(*) FROM sqlite_master");
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  return std::move(*db);
}

core::Result<std::shared_ptr<ReplayLedger>> open(const std::string& path) {
  namespace fs = std::filesystem;
  std::string folder = fs::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  auto key = atrest::load_or_make_key(folder);
  if (!key) return key.error();
  const bool sealed_before = atrest::is_sealed(folder, std::string(kItemName));

  remove_stale_parts(path);
  bool missing = false;
  auto bytes = read_whole(path, missing);
  if (!bytes) return bytes.error();

  std::optional<Db> db;
  bool uncertain = false;
  auto distrust = [&](std::string_view reason) -> core::Status {
    auto fresh = report_distrust(path, reason);
    if (!fresh) return fresh.error();
    db = std::move(*fresh);
    uncertain = true;
    return core::Done{};
  };

  if (missing) {
    if (sealed_before) {
      if (auto s = distrust("missing"); !s) return s.error();
    } else {
      auto fresh = open_memory();
      if (!fresh) return fresh.error();
      db = std::move(*fresh);
    }
  } else if (bytes->size() >= kMagic.size() && std::string_view(*bytes).substr(0, kMagic.size()) == kMagic) {
    auto plain = atrest::open(*key, std::string(kItemName),
                              crypto::view(std::string_view(*bytes).substr(kMagic.size())));
    std::string().swap(*bytes);  // the file's bytes go before the image is copied
    if (!plain) {
      if (auto s = distrust("damaged or sealed with another key"); !s) return s.error();
    } else {
      auto loaded = load_image(as_text(*plain));
      crypto::wipe(*plain);
      if (!loaded) {
        if (auto s = distrust("damaged"); !s) return s.error();
      } else {
        db = std::move(*loaded);
      }
    }
  } else if (sealed_before) {
    if (auto s = distrust("a plain file in place of the sealed one"); !s) return s.error();
  } else {
    auto image = read_plain_file(path);
    core::Result<Db> loaded = image ? load_image(*image) : core::Result<Db>(image.error());
    if (!loaded) {
      if (auto s = distrust("an old plain file that is damaged"); !s) return s.error();
    } else {
      db = std::move(*loaded);
    }
  }

  auto l = prepare_schema(std::move(*db), std::move(*key), path, uncertain);
  if (!l) return l.error();
  // The key belongs to the ledger now; mark_sealed needs a key record of it.
  if (auto s = atrest::mark_sealed(Access::key(**l), std::string(kItemName)); !s) return s.error();
  std::error_code ec;
  for (const char* side : {"-journal", "-wal", "-shm"}) fs::remove(path + side, ec);
  return l;
}

core::Result<core::Json> admit(ReplayLedger& l, const core::Json& envelope,
                               std::string_view envelope_text, std::int64_t now) {
  Guard g(l);
  if (Access::unusable(l)) return ledger_error(kNotAvailableText);
  if (Access::broken(l)) return ledger_error(kWriteFailedText);
  const std::string digest = digest_of(envelope_text);
  sqlite3* db = Access::db(l);
  const sqlite3_int64 changes_before = sqlite3_total_changes64(db);

  if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return s.error();
  core::Result<core::Json> answer = [&] {
    RollbackGuard rg{db};
    auto a = admit_in_transaction(db, envelope, digest, now);
    if (!a) return a;
    int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      auto e = sql_error(db);
      rollback_if_open(db);
      return core::Result<core::Json>(e);
    }
    return a;
  }();
  if (!answer) return answer;

  std::int64_t& last = Access::last_prune(l);
  if (last == INT64_MIN || now - last >= kPruneEverySeconds || now < last) {
    last = now;
    prune_locked(db, now);
  }
  // Nothing changed (a duplicate answered from the ledger): the file holds
  // this content already.
  if (sqlite3_total_changes64(db) == changes_before) return answer;
  if (auto s = persist_locked(l); !s) return s.error();
  return answer;
}

core::Result<bool> bundle_epoch_store(ReplayLedger& l, const std::string& device_id,
                                      std::int64_t epoch, std::int64_t generation) {
  Guard g(l);
  if (Access::unusable(l)) return ledger_error(kNotAvailableText);
  if (Access::broken(l)) return ledger_error(kWriteFailedText);
  sqlite3* db = Access::db(l);
  {
    auto s = prepare(db, "SELECT epoch, generation FROM bundles WHERE device_id=?1");
    if (!s) return s.error();
    s->bind(1, device_id);
    auto row = s->step();
    if (!row) return row.error();
    if (*row) {
      std::int64_t e = s->integer(0), gen = s->integer(1);
      if (epoch < e || (epoch == e && generation < gen)) return false;
      if (epoch == e && generation == gen) return true;
    }
  }
  auto s = prepare(db,
                   "INSERT INTO bundles(device_id, epoch, generation) VALUES(?1, ?2, ?3) ON "
                   "CONFLICT(device_id) DO UPDATE SET epoch=excluded.epoch, "
                   "generation=excluded.generation");
  if (!s) return s.error();
  s->bind(1, device_id).bind(2, epoch).bind(3, generation);
  if (auto r = s->run(); !r) return r.error();
  if (auto p = persist_locked(l); !p) return p.error();
  return true;
}

core::Status save_outcome(ReplayLedger& l, const core::Json& envelope, std::string_view body,
                          std::string_view result_text) {
  Guard g(l);
  if (Access::unusable(l)) return ledger_error(kNotAvailableText);
  sqlite3* db = Access::db(l);
  core::Json stored = {{"body", std::string(body)}, {"result", std::string(result_text)}};
  auto s = prepare(db,
                   "UPDATE commands SET state='done', outcome=?1 WHERE device_id=?2 AND epoch=?3 "
                   "AND command_id=?4 AND state='started' AND outcome IS NULL");
  if (!s) return s.error();
  s->bind(1, core::compact(stored));
  bind_command_key(*s, envelope);
  if (auto r = s->run(); !r) return r.error();
  if (sqlite3_changes(db) == 0) return core::Done{};
  return persist_locked(l);
}

core::Status resave_outcome(ReplayLedger& l, const core::Json& envelope, const core::Json& outcome) {
  Guard g(l);
  if (Access::unusable(l)) return ledger_error(kNotAvailableText);
  sqlite3* db = Access::db(l);
  if (auto b = exec(db, "BEGIN IMMEDIATE"); !b) return b.error();
  {
    RollbackGuard rg{db};
    auto s = prepare(db,
                     "UPDATE commands SET outcome=?1 WHERE device_id=?2 AND epoch=?3 AND "
                     "command_id=?4 AND state='done'");
    if (!s) return s.error();
    s->bind(1, core::compact(outcome));
    bind_command_key(*s, envelope);
    if (auto r = s->run(); !r) return r.error();
    if (sqlite3_changes(db) == 0) return core::Done{};
    auto t = prepare(db,
                     "INSERT INTO taken(device_id, epoch, command_id, issued_at) VALUES(?2, ?3, ?4, "
                     "?1) ON CONFLICT(device_id, epoch, command_id) DO UPDATE SET "
                     "issued_at=MAX(issued_at, excluded.issued_at)");
    if (!t) return t.error();
    t->bind(1, member_int_or0(envelope, "issued_at"));
    bind_command_key(*t, envelope);
    if (auto r = t->run(); !r) return r.error();
    if (auto c = exec(db, "COMMIT"); !c) return c.error();
  }
  return persist_locked(l);
}

bool is_broken(ReplayLedger& l) {
  Guard g(l);
  return Access::broken(l);
}

bool is_uncertain(ReplayLedger& l) {
  Guard g(l);
  auto s = prepare(Access::db(l), "SELECT v FROM state WHERE k='uncertain'");
  if (!s) return false;
  auto row = s->step();
  return row && *row && s->integer(0) == 1;
}

std::string intent_hash(const core::Json& env) {
  core::Json o = core::Json::object();
  for (const char* m : {"version", "device_id", "device_epoch", "project_id", "job_id", "command_id",
                        "command", "arguments"}) {
    auto it = env.find(m);
    o[m] = it != env.end() ? *it : core::Json();
  }
  return digest_of(core::compact(o));
}

core::Json refusal_answer(std::string_view reason) {
  return core::Json{{"reason", std::string(reason)}, {"status", "refused"}};
}

core::Json answer_known_command(std::string_view state, std::string_view command_id,
                                const std::optional<std::string>& outcome) {
  if (state == "interrupted") return {{"command_id", std::string(command_id)}, {"status", "interrupted"}};
  if (state == "started") return {{"command_id", std::string(command_id)}, {"status", "running"}};
  core::Json out = core::Json();
  if (outcome) {
    auto parsed = core::parse_json(*outcome);
    if (parsed) out = std::move(*parsed);
  }
  return {{"command_id", std::string(command_id)}, {"duplicate", true}, {"outcome", out}, {"status", "done"}};
}

#ifdef CORVANE_TEST_HOOKS
core::Result<std::vector<std::string>> test_query(ReplayLedger& l, const std::string& sql) {
  Guard g(l);
  sqlite3* db = Access::db(l);
  auto s = prepare(db, sql);
  if (!s) return s.error();
  std::vector<std::string> rows;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) break;
    core::Json cols = core::Json::array();
    for (int i = 0; i < sqlite3_column_count(s->raw()); ++i) {
      switch (sqlite3_column_type(s->raw(), i)) {
        case SQLITE_NULL: cols.push_back(nullptr); break;
        case SQLITE_INTEGER: cols.push_back(s->integer(i)); break;
        default: cols.push_back(s->text(i)); break;
      }
    }
    rows.push_back(core::compact(cols));
  }
  return rows;
}

void test_fail_next_serialise(ReplayLedger& l) {
  Guard g(l);
  Access::fail_serialise(l) = true;
}
#endif

}  // namespace ledger
