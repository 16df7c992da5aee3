// One prepared statement of the catalogue, finalized on scope exit. Its text
// is always one of the program's own constant strings; every value goes in
// through a bind, never into the text. Rows come out through a reader that
// fills one struct from the current row's columns.
#pragma once
#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvn {

class Stmt {
 public:
  // A statement that does not prepare (no database, an unknown table) is not
  // ok(): its binds do nothing and its steps fail.
  Stmt(sqlite3* db, const char* sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st_);
      st_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  // Binds the next parameter, in the order they stand in the text.
  Stmt& bind(int64_t v) {
    if (st_) sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Stmt& bind(const std::string& v) {
    if (st_) sqlite3_bind_text(st_, ++n_, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Bytes that may hold NULs.
  Stmt& blob(const std::string& v) {
    if (st_) sqlite3_bind_blob(st_, ++n_, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Ready for the next run of the same statement, with no values bound.
  void reset() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    n_ = 0;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  bool run() { return step() == SQLITE_DONE; }

  // Columns of the current row.
  int64_t i(int col) const { return sqlite3_column_int64(st_, col); }
  // Text or blob, whole (NULs included); empty for NULL.
  std::string s(int col) const {
    const void* t = sqlite3_column_blob(st_, col);
    return t ? std::string(static_cast<const char*>(t), size_t(sqlite3_column_bytes(st_, col))) : std::string();
  }

  // The first row as read(*this) makes it, nullopt when there is none.
  template <typename Read>
  auto One(Read read) -> std::optional<decltype(read(*this))> {
    if (step() != SQLITE_ROW) return std::nullopt;
    return read(*this);
  }
  // Every row, in the order the statement gives them.
  template <typename Read>
  auto All(Read read) -> std::vector<decltype(read(*this))> {
    std::vector<decltype(read(*this))> rows;
    while (step() == SQLITE_ROW) rows.push_back(read(*this));
    return rows;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int n_ = 0;
};

}  // namespace kvn
