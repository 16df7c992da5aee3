/*
 * Checks that directory lists survive the way from a collector into the catalogue database. Each
 * case fills a DirListings part by part, hands it to RecordChain under one reserved session, and
 * reads the table back with plain SQL. The cases share that session, so their order matters: each
 * must find the rows of the one before replaced.
 */
#include "tools/kvnserver/listings.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/chain.h"
#include "tools/kvnserver/media.h"

namespace {

using Parts = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The names are read as a blob with its byte count, because zero bytes separate them and a C
// string would end after the first. SQLite gives a null pointer for a blob of no bytes, hence the
// fallback to an empty string.
std::map<std::string, std::string> Stored(kvn::Catalog& cat, int64_t session) {
  std::map<std::string, std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(cat.handle(), "SELECT dir, names FROM listings WHERE session = ?", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(st, 1, session);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* b = static_cast<const char*>(sqlite3_column_blob(st, 1));
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        std::string(b ? b : "", size_t(sqlite3_column_bytes(st, 1)));
  }
  sqlite3_finalize(st);
  return out;
}

// The directory lists reach the catalogue as the whole job listed them:
// parts of one directory joined (in a row or not), empty directories kept,
// and a second record of the session replacing the first.
TEST(DirListings, ReachTheCatalogueWholeAndJoined) {
  dztest::TempDir dir;
  std::string err;
  ASSERT_TRUE(kvn::EnsureDataDir(dir.path(), &err)) << err;
  kvn::Catalog cat;
  ASSERT_TRUE(cat.Open(dir.path(), true)) << cat.error();
  kvn::SessionRow r;
  r.tapeName = "T";
  const int64_t n = cat.ReserveSession(r);
  ASSERT_GT(n, 0);
  using namespace std::string_literals;
  struct Case {
    const char* name;
    Parts parts;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"parts in a row and apart",
       {{"/a", {"x", "y"}}, {"/a", {"z"}}, {"/b", {}}, {"/c", {"1"}}, {"/a", {"w"}}, {"/b", {"only"}}},
       {{"/a", "x\0y\0z\0w"s}, {"/b", "only"}, {"/c", "1"}}},
      {"a later record of the session", {{"/d", {"n"}}}, {{"/d", "n"}}},
      {"empty directories only", {{"/e", {}}, {"/f", {}}}, {{"/e", ""}, {"/f", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new collector for each case, so /a could only turn up in the second case if its old row
    // had stayed in the table.
    kvn::DirListings l;
    for (const auto& [d, names] : c.parts) ASSERT_TRUE(l.Add(d, names));
    kvn::ChainRow row;
    row.session = n;
    ASSERT_TRUE(kvn::RecordChain(cat, row, l, &err)) << err;
    EXPECT_EQ(Stored(cat, n), c.want);
  }
}

}  // namespace
