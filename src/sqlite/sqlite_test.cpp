#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace ovix::sqlite {
namespace {

std::unique_ptr<Conn> MustOpen(const std::string& path, bool read_only = false) {
  auto c = Conn::Open(path, read_only);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// A statement prepared again while a handle for the same text is alive (a
// nested query on one connection) is a separate statement: neither handle
// moves the other's cursor or changes its bindings, and the cache still
// serves the text afterwards.
TEST(Conn, NestedPrepareOfOneTextSharesNoCursorOrBindings) {
  ovix::testing::TempDir dir;
  auto c = MustOpen(dir.path() + "/t.db");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3), (4)"));
  const std::string sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  auto read_all = [](Stmt& s) {
    std::vector<int64_t> out;
    while (*s.Step()) out.push_back(s.Int(0));
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto outer = c->Prepare(sql);
    ASSERT_TRUE(outer.has_value());
    outer->Bind(1, 1);
    ASSERT_TRUE(*outer->Step());
    EXPECT_EQ(outer->Int(0), 1);
    {
      auto inner = c->Prepare(sql);
      ASSERT_TRUE(inner.has_value());
      inner->Bind(1, 3);
      EXPECT_EQ(read_all(*inner), (std::vector<int64_t>{3, 4}));
    }
    EXPECT_EQ(read_all(*outer), (std::vector<int64_t>{2, 3, 4}));
  }
  // Released handles return the cached statement reset and unbound.
  auto again = c->Prepare(sql);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_all(again->Bind(1, 4)), (std::vector<int64_t>{4}));
}

// Damage is told apart from a file that merely cannot be opened: only the
// first carries ErrCorrupt.
TEST(Conn, DamageIsToldApartFromOpenFailures) {
  ovix::testing::TempDir dir;
  std::string garbage = dir.Write("garbage.db", std::string(4096, 'Z'));
  struct Case {
    const char* name;
    std::string path;
    bool read_only;
    bool corrupt;
  };
  const Case cases[] = {
      {"not a database", garbage, false, true},
      {"not a database, read-only", garbage, true, true},
      {"missing file, read-only", dir.path() + "/absent.db", true, false},
      {"directory missing", dir.path() + "/no/such/dir/x.db", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    auto conn = Conn::Open(c.path, c.read_only);
    if (!conn) {
      err = conn.error();
    } else {
      err = (*conn)->Exec("SELECT count(*) FROM sqlite_master");
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(Error::Is(err, ErrCorrupt), c.corrupt) << err.message();
  }
}

}  // namespace
}  // namespace ovix::sqlite
