// A thin RAII layer over the sqlite3 C API: connections, prepared statements
// (cached per connection), transactions, and a bounded connection pool with
// the statistics the daemon reports. Errors carry SQLite's own message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ovix::sqlite {

class Conn;

// Identity carried by errors whose extended result code is a unique or
// primary-key constraint violation (2067, 1555); the text stays SQLite's own.
extern const Error ErrUniqueViolation;
// Identity carried by errors saying the file is damaged or not a database
// (SQLITE_CORRUPT, SQLITE_NOTADB). Open failures for other reasons (no
// access, read-only file system, I/O error) do not carry it: the file may be
// sound.
extern const Error ErrCorrupt;

// A prepared statement. Borrowed from a connection's cache by Conn::Prepare
// (its bindings and cursor are reset and it returns to the cache when the
// handle is released), or owned by the handle and finalized with it when the
// cached one was in use.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), busy_(o.busy_) {
    o.s_ = nullptr;
    o.busy_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, std::string_view text);
  Stmt& Bind(int i, const std::string& s) { return Bind(i, std::string_view(s)); }
  Stmt& Bind(int i, const char* s) { return Bind(i, std::string_view(s)); }
  Stmt& BindBlob(int i, std::string_view blob);
  Stmt& BindNull(int i);
  // Binds every argument in order from index 1.
  template <typename... A>
  Stmt& Args(const A&... a) {
    int i = 0;
    (Bind(++i, a), ...);
    return *this;
  }

  // True when a row is available; false when done.
  Result<bool> Step();
  // Runs to completion (for statements without rows).
  Error Run();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* c, sqlite3_stmt* s, bool* busy) : conn_(c), s_(s), busy_(busy) {}
  Conn* conn_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool* busy_ = nullptr;  // the cache entry's in-use flag; null for an owned statement
};

class Conn {
 public:
  // Opens (creating when missing) the database file for reading and writing
  // (failing when it can only be read); read-only opens an existing file and
  // never writes to it or its companions.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool read_only = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements without results.
  Error Exec(std::string_view sql);
  // A prepared statement for sql, from the cache. While a handle for the same
  // text is alive (a nested query), the new handle gets a statement of its
  // own, so two users never share a cursor or bindings.
  Result<Stmt> Prepare(const std::string& sql);
  int64_t LastInsertRowID() const;
  int Changes() const;
  std::string ErrorText() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  Error Fail(int rc) const;
  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* s = nullptr;
    bool busy = false;  // a handle holds it
  };
  std::map<std::string, Cached, std::less<>> cache_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Tx {
 public:
  static Result<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  ~Tx();
  Error Commit();

 private:
  explicit Tx(Conn* c) : c_(c) {}
  Conn* c_;
};

// Steps s to its end, scanning each row with fn, which returns T or
// Result<T> (a failed scan ends the read with its error).
template <typename T, typename Fn>
Result<std::vector<T>> Rows(Stmt& s, Fn&& fn) {
  std::vector<T> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return ovix::Fail(row.error());
    if (!*row) return out;
    if constexpr (std::is_same_v<decltype(fn(s)), Result<T>>) {
      auto v = fn(s);
      if (!v) return ovix::Fail(v.error());
      out.push_back(std::move(*v));
    } else {
      out.push_back(fn(s));
    }
  }
}

// Makes path a database file only its owner can read: creates it empty with
// mode 0600 when missing, and takes group and other access away from it and
// from its -wal and -shm companions when present. SQLite creates the
// companions with the database file's mode, so they follow. Call before the
// first connection opens it.
Error MakePrivate(const std::string& path);

// The settings every database file of the daemon is opened with: WAL,
// a 5 s busy wait, synchronous NORMAL and foreign keys on.
Error SetupWAL(Conn& c);

struct PoolStats {
  int OpenConnections = 0;
  int InUse = 0;
  int64_t WaitCount = 0;
  std::chrono::nanoseconds WaitDuration{0};
};

// A bounded pool of connections to one file. Each new connection is set up
// by `setup` before first use. Get waits while max_open connections are in use.
class Pool {
 public:
  using Setup = std::function<Error(Conn&)>;
  Pool(std::string path, Setup setup, int max_open, int max_idle);
  ~Pool();

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), c_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    ~Lease();
    Conn& operator*() const { return *c_; }
    Conn* operator->() const { return c_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> c_;
  };

  Result<Lease> Get();
  void SetLimits(int max_open, int max_idle);
  PoolStats Stats() const;
  // Closes idle connections; later Gets fail with "sql: database is closed".
  Error Close();

 private:
  void Put(std::unique_ptr<Conn> c);
  std::string path_;
  Setup setup_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int max_open_, max_idle_;
  int open_ = 0, in_use_ = 0;
  int64_t wait_count_ = 0;
  std::chrono::nanoseconds wait_total_{0};
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace ovix::sqlite
