/*
 * Runs statements, transactions and pooled connections over the sqlite3 C API. A caller leases a
 * Conn from the Pool, prepares a Stmt on it, binds, steps and reads columns; destructors then hand
 * the statement and the connection back. These handles keep plain pointers to their source, so a
 * Stmt must go before its Conn and a Lease before its Pool. The pool's counters are guarded by its
 * mutex, while a Conn has no lock and serves one thread at a time.
 */
#include "sqlite/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace ovix::sqlite {

Stmt::~Stmt() {
  if (!s_) return;
  if (!busy_) {
    sqlite3_finalize(s_);
    return;
  }
  // Reset ends the cursor but keeps bound values, so they are cleared separately; the flag drops
  // last, once the statement is ready for its next user.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  *busy_ = false;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
Stmt& Stmt::Bind(int i, std::string_view text) {
  sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view blob) {
  // A zero-length blob, not NULL, for an empty value.
  sqlite3_bind_blob64(s_, i, blob.empty() ? "" : blob.data(), blob.size(), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->Fail(rc));
}

Error Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

// The text is fetched before its length because fetching may convert the value. NULL gives an
// empty string; IsNull, asked first, tells the two apart.
std::string Stmt::Text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}

std::string Stmt::Blob(int col) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

const Error ErrUniqueViolation = Error::New("sqlite: unique constraint failed");
const Error ErrCorrupt = Error::New("sqlite: database file is damaged");

namespace {

// text, carrying ErrCorrupt when the primary result code says the file is
// damaged.
Error Classified(std::string text, int rc) {
  // Extended codes keep the primary one in the low byte: 267, a form of SQLITE_CORRUPT, gives 11.
  int primary = rc & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    return Error::Wrapped(std::move(text), ErrCorrupt);
  }
  return Error::New(std::move(text));
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool read_only) {
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return ovix::Fail(Classified(std::move(msg), rc));
  }
  // SQLite falls back to read-only when the file cannot be opened for
  // writing; a writable open that cannot write is a failure now, not at the
  // first write (and before anything creates the WAL companions).
  if (!read_only && sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return ovix::Fail(sqlite3_errstr(SQLITE_READONLY));
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.s);
  sqlite3_close_v2(db_);
}

Error Conn::Fail(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  std::string text = msg && *msg ? msg : sqlite3_errstr(rc);
  // Unique and primary-key violations share primary code 19 with other constraint failures (2067
  // and 1555 both have 19 as their low byte), so only the extended code tells them apart.
  int ext = sqlite3_extended_errcode(db_);
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error::Wrapped(std::move(text), ErrUniqueViolation);
  }
  return Classified(std::move(text), rc);
}

std::string Conn::ErrorText() const { return sqlite3_errmsg(db_); }

Error Conn::Exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return Classified(std::move(msg), rc);
}

// Reuses the cached statement when it is free, compiles a private one when it is busy, and
// otherwise compiles and caches one. Only the first statement in sql is compiled.
Result<Stmt> Conn::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt(this, it->second.s, &it->second.busy);
  }
  const bool cache = it == cache_.end();
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) return ovix::Fail(this->Fail(rc));
  // The cached one is in use: this handle owns a statement of its own.
  if (!cache) return Stmt(this, s, nullptr);
  // Map entries stay put when others are added, so the handle's pointer to busy remains valid.
  auto entry = cache_.emplace(sql, Cached{s, true}).first;
  return Stmt(this, s, &entry->second.busy);
}

int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
int Conn::Changes() const { return sqlite3_changes(db_); }

namespace {

// Takes group and other access away from an open file.
Error Restrict(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return files::ErrnoError("stat", path, errno);
  if ((st.st_mode & 077) == 0) return {};
  // Keeps only the owner's bits: 0644 becomes 0600.
  if (::fchmod(fd, st.st_mode & 0700) != 0) return files::ErrnoError("chmod", path, errno);
  return {};
}

}  // namespace

// Closing any descriptor of a file drops the process's POSIX locks on it, which SQLite relies on,
// so this has to run before a connection is open.
Error MakePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return files::ErrnoError("open", path, errno);
  Error err = Restrict(fd, path);
  ::close(fd);
  if (err) return err;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path + suffix;
    int cfd = ::open(companion.c_str(), O_RDWR | O_CLOEXEC);
    if (cfd < 0) {
      if (errno == ENOENT) continue;
      return files::ErrnoError("open", companion, errno);
    }
    err = Restrict(cfd, companion);
    ::close(cfd);
    if (err) return err;
  }
  return {};
}

Error SetupWAL(Conn& c) {
  // journal_mode answers with a row; Exec discards it.
  return c.Exec(
      "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL; "
      "PRAGMA foreign_keys=ON");
}

Result<Tx> Tx::Begin(Conn& c) {
  // IMMEDIATE takes the write lock here, so contention with another writer shows up at the start
  // and not at the first write.
  if (Error e = c.Exec("BEGIN IMMEDIATE")) return Fail(e);
  return Tx(&c);
}

Tx::~Tx() {
  if (c_) (void)c_->Exec("ROLLBACK");
}

// Call at most once. Clearing c_ first disarms the destructor; a failed COMMIT can leave the
// transaction open, so the rollback happens here instead.
Error Tx::Commit() {
  Conn* c = c_;
  c_ = nullptr;
  if (Error e = c->Exec("COMMIT")) {
    (void)c->Exec("ROLLBACK");
    return e;
  }
  return {};
}

Pool::Pool(std::string path, Setup setup, int max_open, int max_idle)
    : path_(std::move(path)), setup_(std::move(setup)), max_open_(max_open), max_idle_(max_idle) {}

Pool::~Pool() { (void)Close(); }

// A moved-from lease has a null c_, so a connection is returned once.
Pool::Lease::~Lease() {
  if (c_) pool_->Put(std::move(c_));
}

Result<Pool::Lease> Pool::Get() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("sql: database is closed");
  if (idle_.empty() && max_open_ > 0 && open_ >= max_open_) {
    auto t0 = std::chrono::steady_clock::now();
    ++wait_count_;
    cv_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < max_open_; });
    wait_total_ += std::chrono::steady_clock::now() - t0;
    if (closed_) return Fail("sql: database is closed");
  }
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    ++in_use_;
    return Lease(this, std::move(c));
  }
  // The slot is counted before the lock is released for the slow open. With max_open 2 and one
  // open, open_ becomes 2 here, so a second caller waits instead of opening a third.
  ++open_;
  ++in_use_;
  lock.unlock();
  auto c = Conn::Open(path_);
  Error err = c ? (setup_ ? setup_(**c) : Error()) : c.error();
  if (err) {
    std::lock_guard relock(mu_);
    --open_;
    --in_use_;
    cv_.notify_one();
    return Fail(err);
  }
  return Lease(this, std::move(*c));
}

void Pool::Put(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  // After max_open drops from 4 to 2 with four leased, the first two returned are closed (open_ is
  // 4, then 3) and the third may be kept if max_idle allows.
  --in_use_;
  if (!closed_ && static_cast<int>(idle_.size()) < max_idle_ &&
      (max_open_ <= 0 || open_ <= max_open_)) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
    c.reset();
  }
  cv_.notify_one();
}

void Pool::SetLimits(int max_open, int max_idle) {
  std::lock_guard lock(mu_);
  max_open_ = max_open;
  max_idle_ = max_idle;
  // Only idle connections can be closed here; Put handles leased ones. With 5 open, 4 of them
  // idle, and max_open 3, max_idle 4, two are closed and 3 stay open.
  while (static_cast<int>(idle_.size()) > max_idle_ ||
         (max_open_ > 0 && open_ > max_open_ && !idle_.empty())) {
    idle_.pop_back();
    --open_;
  }
  cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return {open_, in_use_, wait_count_, wait_total_};
}

// Does not wait for leases: open_ still counts them and Put closes each on return. Waiters in Get
// wake and fail, and a second call changes nothing.
Error Pool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
  return {};
}

}  // namespace ovix::sqlite
