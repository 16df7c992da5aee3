#include "tools/kvnserver/catalog.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstring>
#include <ctime>
#include <random>

#include "tools/kvnserver/chain.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/statement.h"

namespace kvn {

std::string LockName(int64_t session) {
  std::string name = MediaName(session);
  return name.replace(name.size() - 4, 4, ".lock");
}

// Collapses runs of slashes and drops a trailing one, but keeps "/" itself: "//a//b/" becomes
// "/a/b". The parts "." and ".." stay as they are.
std::string NormalPath(const std::string& in) {
  std::string out;
  for (char ch : in) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(ch);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string JoinPath(const std::string& root, const std::string& rel) {
  if (rel.empty()) return NormalPath(root);
  if (rel[0] == '/') return NormalPath(rel);
  return NormalPath(root + "/" + rel);
}

std::string KindOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "dir";
    case S_IFREG: return "file";
    case S_IFLNK: return "link";
    case S_IFIFO: return "fifo";
    case S_IFCHR: return "chr";
    case S_IFBLK: return "blk";
    case S_IFSOCK: return "sock";
    default: return "other";
  }
}
namespace {

// Prepare runs this on existing catalogues too, so each statement must do nothing when its table
// or index is there. Deleting a session removes its objects through the cascade, which works only
// because Connect switches foreign_keys on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  number     INTEGER PRIMARY KEY,
  tape_name  TEXT NOT NULL,
  tape_id    INTEGER NOT NULL,
  root       TEXT NOT NULL DEFAULT '',
  type       INTEGER NOT NULL DEFAULT 0,
  method     INTEGER NOT NULL DEFAULT 0,
  flags      INTEGER NOT NULL DEFAULT 0,
  format     INTEGER NOT NULL DEFAULT 1,
  status     TEXT NOT NULL,
  files      INTEGER NOT NULL DEFAULT 0,
  kbytes     INTEGER NOT NULL DEFAULT 0,
  missed     INTEGER NOT NULL DEFAULT 0,
  bytes      INTEGER NOT NULL DEFAULT 0,
  start_time INTEGER NOT NULL DEFAULT 0,
  end_time   INTEGER NOT NULL DEFAULT 0,
  message    TEXT NOT NULL DEFAULT '',
  media      TEXT NOT NULL DEFAULT '',
  owner_pid  INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS objects(
  session    INTEGER NOT NULL REFERENCES sessions(number) ON DELETE CASCADE,
  seq        INTEGER NOT NULL,
  path       TEXT NOT NULL,
  kind       TEXT NOT NULL,
  size       INTEGER NOT NULL,
  mtime      INTEGER NOT NULL,
  mode       INTEGER NOT NULL,
  uid        INTEGER NOT NULL,
  gid        INTEGER NOT NULL,
  chunk      INTEGER NOT NULL,
  offset     INTEGER NOT NULL,
  incomplete INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(session, seq)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS objects_by_path ON objects(session, path);
)sql";

// Made by the first backup with checksums, so that opening a store written
// before it needs no write (a full or read-only store still opens).
constexpr const char* kChecksummedSchema = R"sql(
CREATE TABLE IF NOT EXISTS checksummed(
  session    INTEGER PRIMARY KEY REFERENCES sessions(number) ON DELETE CASCADE);
)sql";

// The columns the readers below take, in their order.
#define KVN_SESSION_COLUMNS                                                                                 \
  "number, tape_name, tape_id, root, type, method, flags, format, status, files, kbytes, missed, bytes, " \
  "start_time, end_time, message, media"
#define KVN_OBJECT_COLUMNS "session, seq, path, kind, size, mtime, mode, uid, gid, chunk, offset, incomplete"

constexpr const char* kGetSession = "SELECT " KVN_SESSION_COLUMNS " FROM sessions WHERE number = ?";
constexpr const char* kListSessions = "SELECT " KVN_SESSION_COLUMNS " FROM sessions ORDER BY number";
constexpr const char* kListObjects = "SELECT " KVN_OBJECT_COLUMNS " FROM objects WHERE session = ? ORDER BY seq";
constexpr const char* kListIncomplete =
    "SELECT " KVN_OBJECT_COLUMNS " FROM objects WHERE session = ? AND incomplete != 0 ORDER BY seq";
constexpr const char* kFindObject =
    "SELECT " KVN_OBJECT_COLUMNS " FROM objects WHERE session = ? AND path = ? ORDER BY seq LIMIT 1";

#undef KVN_SESSION_COLUMNS
#undef KVN_OBJECT_COLUMNS

SessionRow ReadSession(const Stmt& q) {
  SessionRow r;
  r.number = q.i(0);
  r.tapeName = q.s(1);
  r.tapeId = q.i(2);
  r.root = q.s(3);
  r.type = q.i(4);
  r.method = q.i(5);
  r.flags = q.i(6);
  r.format = q.i(7);
  r.status = q.s(8);
  r.files = q.i(9);
  r.kbytes = q.i(10);
  r.missed = q.i(11);
  r.bytes = q.i(12);
  r.startTime = q.i(13);
  r.endTime = q.i(14);
  r.message = q.s(15);
  r.media = q.s(16);
  return r;
}

ObjectRow ReadObject(const Stmt& q) {
  ObjectRow o;
  o.session = q.i(0);
  o.seq = q.i(1);
  o.path = q.s(2);
  o.kind = q.s(3);
  o.size = q.i(4);
  o.mtime = q.i(5);
  o.mode = q.i(6);
  o.uid = q.i(7);
  o.gid = q.i(8);
  o.chunk = q.i(9);
  o.offset = q.i(10);
  o.incomplete = q.i(11);
  return o;
}

}  // namespace

Catalog::~Catalog() {
  if (db_) sqlite3_close(db_);
  if (!key_.empty()) explicit_bzero(key_.data(), key_.size());
  while (!locks_.empty()) ReleaseSession(locks_.back().first);
}

bool Catalog::LockSession(int64_t number) {
  const std::string path = dir_ + "/" + LockName(number);
  mkdir((dir_ + "/media").c_str(), 0700);  // a catalogue made without its store
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = "cannot lock " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  locks_.emplace_back(number, fd);
  return true;
}

void Catalog::ReleaseSession(int64_t number) {
  for (size_t i = 0; i < locks_.size(); ++i) {
    if (locks_[i].first != number) continue;
    // Unlinked while still held: another server that opens it now takes a
    // lock on a file nobody will look at again.
    unlink((dir_ + "/" + LockName(number)).c_str());
    close(locks_[i].second);
    locks_.erase(locks_.begin() + long(i));
    return;
  }
}

// sqlite3_errmsg describes the connection's latest call, so this has to run before a ROLLBACK or
// another statement. The false it returns lets callers write `run() || Fail(...)`.
bool Catalog::Fail(const char* what) {
  error_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
  return false;
}

bool Catalog::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    error_ = std::string("catalogue statement failed: ") + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

namespace {

// How long opening the catalogue waits for other servers that are making or
// changing it at the same moment.
constexpr auto kOpenPatience = std::chrono::seconds(30);

bool Busy(sqlite3* db) {
  // The low byte is the primary code: the extended SQLITE_BUSY_SNAPSHOT, 517, masks to 5, which is
  // SQLITE_BUSY.
  const int rc = sqlite3_errcode(db) & 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The file system holding the store has no room left for the catalogue.
bool OutOfSpace(sqlite3* db) {
  // The last two codes have other causes as well, so Open also asks StoreFullMessage before it
  // treats the store as full.
  const int rc = sqlite3_errcode(db) & 0xff;
  return rc == SQLITE_FULL || rc == SQLITE_IOERR || rc == SQLITE_CANTOPEN;
}

}  // namespace

bool Catalog::Open(const std::string& dir, bool write) {
  dir_ = dir;
  const std::string path = dir + "/catalog.db";
  // Several servers may create or open the store at once: a lock they hold
  // for a moment is waited for (SQLite's busy handler does not cover every
  // case, so the whole set-up is tried again within a bound).
  const auto deadline = std::chrono::steady_clock::now() + kOpenPatience;
  // The pause doubles from 1 ms to a cap of 100 ms: 1, 2, 4 and so on to 64, then 100. The
  // deadline is looked at between tries, so a try that is waiting inside SQLite can run past it.
  for (long nap = 1000;; nap = std::min(nap * 2, 100000L)) {
    if (Connect(path, false) && Prepare(path)) break;
    const bool busy = db_ && Busy(db_);
    const bool full = db_ && OutOfSpace(db_);
    if (busy && std::chrono::steady_clock::now() < deadline) {
      usleep(useconds_t(nap));
      continue;
    }
    // A full file system leaves no room for the shared index of the
    // write-ahead log: read the catalogue with the index in memory instead.
    // Nothing can be written then, but the sessions it holds can be listed
    // and read back.
    if (full && !StoreFullMessage(dir).empty()) {
      // The second attempt overwrites error_, so the first reason is kept to be reported if that
      // attempt fails too.
      const std::string why = error_;
      if (Connect(path, true) && Prepare(path)) {
        readOnly_ = true;
        return true;
      }
      error_ = why;
    }
    return false;
  }
  if (write) RecoverAbandoned();
  return true;
}

bool Catalog::Connect(const std::string& path, bool privateIndex) {
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
  // The catalogue names every file backed up: keep it private to its owner.
  mode_t old = umask(077);
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  umask(old);
  if (rc != SQLITE_OK) {
    error_ = "cannot open catalogue " + path + ": " + (db_ ? sqlite3_errmsg(db_) : strerror(errno));
    return false;
  }
  if (!key_.empty()) {
    std::string raw = "x'" + key_ + "'";
    const bool keyed = sqlite3_key(db_, raw.data(), int(raw.size())) == SQLITE_OK;
    explicit_bzero(raw.data(), raw.size());
    if (!keyed) {
      error_ = "cannot open catalogue " + path + ": " + sqlite3_errmsg(db_);
      return false;
    }
  }
  sqlite3_busy_timeout(db_, 10000);
  // An exclusive connection keeps the log's index in its own memory.
  if (privateIndex && !Exec("PRAGMA locking_mode = EXCLUSIVE;")) return false;
  if (!Exec("PRAGMA foreign_keys = ON;")) {
    error_ = "catalogue " + path + ": " + error_;
    return false;
  }
  return true;
}

bool Catalog::Prepare(const std::string& path) {
  // A catalogue that is complete needs no write here, so a store the user
  // may only read can still be listed; a new one is made in one immediate
  // transaction (one sync, and no other server in between).
  if (!CheckSchema(path)) return false;
  bool complete = false;
  {
    Stmt q(db_, "SELECT value FROM meta WHERE key = 'tape_name'");
    complete = q.ok() && q.step() == SQLITE_ROW && !q.s(0).empty();
    if (!q.ok() && Busy(db_)) return Fail(("catalogue " + path).c_str());
  }
  std::string mode;
  {
    Stmt q(db_, "PRAGMA journal_mode");
    if (q.ok() && q.step() == SQLITE_ROW) mode = q.s(0);
  }
  if (mode != "wal" && !Exec("PRAGMA journal_mode = WAL;")) {
    error_ = "catalogue " + path + ": " + error_;
    return false;
  }
  if (!Exec(complete ? "BEGIN" : "BEGIN IMMEDIATE")) {
    error_ = "catalogue " + path + ": " + error_;
    return false;
  }
  if (!Exec(kSchema)) {
    std::string why = error_;
    Exec("ROLLBACK");
    error_ = "catalogue " + path + ": " + why;
    return false;
  }
  if (Meta("tape_name").empty()) {
    std::random_device rd;
    if (!SetMeta("tape_name", "KVN-STORE") || !SetMeta("tape_id", std::to_string(1 + rd() % 65535))) {
      std::string why = error_;
      Exec("ROLLBACK");
      error_ = "catalogue " + path + ": " + why;
      return false;
    }
  }
  if (!Exec("COMMIT")) {
    std::string why = error_;
    Exec("ROLLBACK");
    error_ = "catalogue " + path + ": " + why;
    return false;
  }
  return true;
}

// A file that is not a catalogue of ours is never taken for an empty one:
// tables of another program, or ours without the columns we read, are an
// error that names the file.
bool Catalog::CheckSchema(const std::string& path) {
  std::vector<std::string> tables;
  {
    Stmt q(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) tables.push_back(q.s(0));
    if (rc != SQLITE_DONE) {
      if (Busy(db_)) return Fail(("catalogue " + path).c_str());
      error_ = "catalogue " + path + " cannot be read: " + sqlite3_errmsg(db_) +
               (key_.empty() ? "" : " (or the store key is not this store's)");
      return false;
    }
  }
  if (tables.empty()) return true;  // new
  struct Needed {
    std::string table;
    const char* columnsSql;  // the table's columns, one row each, the name in column 1
    std::vector<std::string> columns;
  };
  static const std::vector<Needed> kNeeded = {
      {"meta", "PRAGMA table_info(meta)", {"key", "value"}},
      {"sessions",
       "PRAGMA table_info(sessions)",
       {"number", "tape_name", "tape_id", "root", "type", "method", "flags", "format", "status", "files", "kbytes",
        "missed", "bytes", "start_time", "end_time", "message", "media", "owner_pid"}},
      {"objects",
       "PRAGMA table_info(objects)",
       {"session", "seq", "path", "kind", "size", "mtime", "mode", "uid", "gid", "chunk", "offset", "incomplete"}}};
  for (const auto& [table, columnsSql, columns] : kNeeded) {
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) {
      error_ = "catalogue " + path + " is not a kvnserver catalogue (it has no " + table + " table)";
      return false;
    }
    const std::vector<std::string> have = Stmt(db_, columnsSql).All([](const Stmt& q) { return q.s(1); });
    for (const std::string& c : columns)
      if (std::find(have.begin(), have.end(), c) == have.end()) {
        error_ = "catalogue " + path + " is not a kvnserver catalogue (its " + table + " table has no " + c +
                 " column)";
        return false;
      }
  }
  return true;
}

// A missing key and a failed query both give an empty string.
std::string Catalog::Meta(const char* key) {
  Stmt q(db_, "SELECT value FROM meta WHERE key = ?");
  q.bind(std::string(key));
  return q.step() == SQLITE_ROW ? q.s(0) : std::string();
}

bool Catalog::SetMeta(const char* key, const std::string& value) {
  Stmt q(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  q.bind(std::string(key)).bind(value);
  return q.run() || Fail("cannot store catalogue setting");
}

std::string Catalog::TapeName() { return Meta("tape_name"); }
int64_t Catalog::TapeId() { return std::atoll(Meta("tape_id").c_str()); }

namespace {
bool InsertRows(sqlite3* db, const std::vector<ObjectRow>& objects);
}

void Catalog::RecoverAbandoned() {
  std::vector<std::pair<int64_t, int64_t>> running;
  {
    Stmt q(db_, "SELECT number, owner_pid FROM sessions WHERE status = ?");
    q.bind(std::string(kStatusRunning));
    while (q.step() == SQLITE_ROW) running.emplace_back(q.i(0), q.i(1));
  }
  for (const auto& entry : running) {
    const auto number = entry.first;
    const auto pid = entry.second;
    if (std::any_of(locks_.begin(), locks_.end(), [number](const auto& l) { return l.first == number; })) continue;
    const std::string lockPath = dir_ + "/" + LockName(number);
    int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      // Its writer holds the lock for as long as it lives.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        continue;
      }
    } else if (pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM)) {
      continue;  // a server from before the lock files, still alive
    }
    auto row = GetSession(number);
    if (row) {
      // The row says what reached the media: the bytes there, and the
      // objects whose records lie whole in them (one cut off at the end is
      // kept as incomplete, those beyond are dropped).
      uint64_t bytes = 0;
      bool walked = false;
      std::vector<ObjectRow> whole;
      const bool measured = sizer_ && sizer_(sizerCtx_, *row, &bytes, &walked, &whole);
      Exec("BEGIN IMMEDIATE");
      Stmt u(db_,
             "UPDATE sessions SET status = ?, message = ?, end_time = ?, bytes = ?, kbytes = ? "
             "WHERE number = ? AND status = ?");
      u.bind(std::string(kStatusFailed))
          .bind(std::string("the server ended before the session was finished"))
          .bind(int64_t(time(nullptr)))
          .bind(int64_t(measured ? bytes : uint64_t(row->bytes)))
          .bind(int64_t(measured ? (bytes + 1023) / 1024 : uint64_t(row->kbytes)))
          .bind(number)
          .bind(std::string(kStatusRunning));
      // Another server may have finished it meanwhile: then nothing changes.
      const bool taken = u.run() && sqlite3_changes(db_) == 1;
      // Its directory lists, written as it ran, were never joined by a
      // chain row: they go.
      if (taken) DropListings(*this, number);
      if (taken && measured && walked) {
        // The objects are those whose records reached the media whole,
        // whether or not their rows had been written.
        Stmt del(db_, "DELETE FROM objects WHERE session = ?");
        del.bind(number);
        del.run();
        for (size_t i = 0; i < whole.size(); ++i) {
          whole[i].session = number;
          whole[i].seq = int64_t(i);
        }
        InsertRows(db_, whole);
        Stmt f(db_, "UPDATE sessions SET files = ? WHERE number = ?");
        f.bind(int64_t(whole.size())).bind(number);
        f.run();
      } else if (taken && measured) {
        // Rows that begin beyond the media go; the last that begins in
        // them may be cut off.
        std::vector<ObjectRow> objects = ListObjects(number);
        Stmt del(db_, "DELETE FROM objects WHERE session = ? AND seq = ?");
        Stmt cut(db_, "UPDATE objects SET incomplete = 1 WHERE session = ? AND seq = ?");
        int64_t last = -1;
        for (const ObjectRow& o : objects) {
          const uint64_t at = uint64_t(o.chunk) * 16384 + uint64_t(o.offset);
          if (at < bytes) {
            last = o.seq;
            continue;
          }
          del.reset();
          del.bind(number).bind(o.seq);
          del.run();
        }
        if (last >= 0) {
          cut.bind(number).bind(last);
          cut.run();
        }
      }
      Exec("COMMIT");
    }
    unlink(lockPath.c_str());
    if (fd >= 0) close(fd);
  }
}

int64_t Catalog::ReserveSession(const SessionRow& r) {
  if (!Exec("BEGIN IMMEDIATE")) return 0;
  int64_t number = 1;
  {
    Stmt q(db_, "SELECT COALESCE(MAX(number), 0) + 1 FROM sessions");
    if (q.step() == SQLITE_ROW) number = q.i(0);
  }
  Stmt ins(db_,
           "INSERT INTO sessions(number, tape_name, tape_id, root, format, status, start_time, media, "
           "owner_pid) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ins.bind(number).bind(r.tapeName).bind(r.tapeId).bind(r.root).bind(r.format)
      .bind(std::string(kStatusRunning)).bind(r.startTime).bind(r.media).bind(int64_t(getpid()));
  if (!ins.run()) {
    Fail("cannot reserve a session number");
    Exec("ROLLBACK");
    return 0;
  }
  // Locked before anyone can see the row, so no other server takes it for
  // abandoned.
  if (!LockSession(number)) {
    Exec("ROLLBACK");
    return 0;
  }
  if (!Exec("COMMIT")) {
    ReleaseSession(number);
    return 0;
  }
  return number;
}

bool Catalog::UpdateSession(const SessionRow& r) {
  Stmt u(db_,
         "UPDATE sessions SET tape_name = ?, tape_id = ?, root = ?, type = ?, method = ?, flags = ?, "
         "format = ?, status = ?, files = ?, kbytes = ?, missed = ?, bytes = ?, start_time = ?, "
         "end_time = ?, message = ?, media = ? WHERE number = ?");
  u.bind(r.tapeName).bind(r.tapeId).bind(r.root).bind(r.type).bind(r.method).bind(r.flags)
      .bind(r.format).bind(r.status).bind(r.files).bind(r.kbytes).bind(r.missed).bind(r.bytes)
      .bind(r.startTime).bind(r.endTime).bind(r.message).bind(r.media).bind(r.number);
  if (!u.run()) return Fail("cannot update session");
  if (r.status != kStatusRunning) ReleaseSession(r.number);
  return true;
}

bool Catalog::SetPasswordHash(int64_t number, const std::string& hash) {
  // Made by the first enciphered session, as the checksummed table.
  if (!Exec("CREATE TABLE IF NOT EXISTS secrets(session INTEGER PRIMARY KEY REFERENCES sessions(number) "
            "ON DELETE CASCADE, password_hash TEXT NOT NULL);"))
    return false;
  Stmt q(db_, "INSERT OR REPLACE INTO secrets(session, password_hash) VALUES(?, ?)");
  q.bind(number).bind(hash);
  return q.run() || Fail("cannot keep the session's password hash");
}

std::string Catalog::PasswordHash(int64_t number) {
  Stmt q(db_, "SELECT password_hash FROM secrets WHERE session = ?");
  q.bind(number);
  return q.step() == SQLITE_ROW ? q.s(0) : std::string();
}

bool Catalog::MarkChecksummed(int64_t number) {
  if (!Exec(kChecksummedSchema)) return false;
  // Marking a session twice is harmless, but its row must exist: OR IGNORE does not cover a broken
  // foreign key.
  Stmt q(db_, "INSERT OR IGNORE INTO checksummed(session) VALUES(?)");
  q.bind(number);
  return q.run() || Fail("cannot mark the session's checksums");
}

bool Catalog::IsChecksummed(int64_t number) {
  // No table: no session of the store was backed up with checksums.
  Stmt q(db_, "SELECT 1 FROM checksummed WHERE session = ?");
  q.bind(number);
  return q.step() == SQLITE_ROW;
}

bool Catalog::DeleteSession(int64_t number) {
  Stmt d(db_, "DELETE FROM sessions WHERE number = ?");
  d.bind(number);
  if (!d.run()) return Fail("cannot delete session");
  ReleaseSession(number);
  return true;
}

namespace {

// The transaction is left to the callers, which roll back on false, so a failure midway keeps none
// of the rows. One prepared statement serves the whole list.
bool InsertRows(sqlite3* db, const std::vector<ObjectRow>& objects) {
  Stmt ins(db,
           "INSERT INTO objects(session, seq, path, kind, size, mtime, mode, uid, gid, chunk, offset, "
           "incomplete) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const ObjectRow& o : objects) {
    ins.reset();
    ins.bind(o.session).bind(o.seq).bind(o.path).bind(o.kind).bind(o.size).bind(o.mtime)
        .bind(o.mode).bind(o.uid).bind(o.gid).bind(o.chunk).bind(o.offset).bind(o.incomplete);
    if (!ins.run()) return false;
  }
  return true;
}

}  // namespace

// The objects and the final session row are committed together or not at all. `replace` first
// removes rows stored earlier for the session, whose seq values could otherwise clash with the new
// ones in the primary key.
bool Catalog::FinishSession(const SessionRow& row, const std::vector<ObjectRow>& objects, bool replace) {
  if (!Exec("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  if (replace) {
    Stmt del(db_, "DELETE FROM objects WHERE session = ?");
    del.bind(row.number);
    ok = del.run();
  }
  ok = ok && InsertRows(db_, objects);
  if (!ok || !UpdateSession(row)) {
    Fail("cannot write the session's objects");
    Exec("ROLLBACK");
    return false;
  }
  return Exec("COMMIT");
}

bool Catalog::InsertObjects(const std::vector<ObjectRow>& objects) {
  if (!Exec("BEGIN IMMEDIATE")) return false;
  if (!InsertRows(db_, objects)) {
    Fail("cannot write the session's objects");
    Exec("ROLLBACK");
    return false;
  }
  return Exec("COMMIT");
}

bool Catalog::RebaseObjects(int64_t session, const std::vector<std::pair<int64_t, int64_t>>& ranges,
                            const std::string& oldRoot, const std::string& newRoot) {
  if (!Exec("BEGIN IMMEDIATE")) return false;
  Stmt q(db_, "SELECT seq, path FROM objects WHERE session = ? AND seq BETWEEN ? AND ?");
  Stmt u(db_, "UPDATE objects SET path = ? WHERE session = ? AND seq = ?");
  const std::string below = oldRoot == "/" ? "/" : oldRoot + "/";
  bool ok = q.ok() && u.ok();
  for (const auto& [first, last] : ranges) {
    if (!ok) break;
    q.reset();
    q.bind(session).bind(first).bind(last);
    std::vector<std::pair<int64_t, std::string>> moved;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      const std::string path = q.s(1);
      std::string rel;
      if (path == oldRoot) {
        rel = "";
      } else if (path.compare(0, below.size(), below) == 0) {
        rel = path.substr(below.size());
      } else {
        continue;  // not below the old root: nothing to move
      }
      moved.emplace_back(q.i(0), JoinPath(newRoot, rel));
    }
    ok = rc == SQLITE_DONE;
    for (const auto& [seq, path] : moved) {
      if (!ok) break;
      u.reset();
      u.bind(path).bind(session).bind(seq);
      ok = u.run();
    }
  }
  if (!ok) {
    Fail("cannot move the session's objects to its root");
    Exec("ROLLBACK");
    return false;
  }
  return Exec("COMMIT");
}

// ---- The writer thread ------------------------------------------------------------------

namespace {
constexpr size_t kRowBatch = 512;       // rows per transaction of the writer thread
constexpr size_t kRowQueueMax = 1024;   // rows waiting for it at most
// Bytes of directory names waiting for it at most, and handed over at once
// (a part holds up to a whole directory's names).
constexpr size_t kNamesQueueMax = size_t(4) << 20;
constexpr size_t kNamesBatch = size_t(1) << 20;
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// even if Finish was not called.
ObjectRowWriter::~ObjectRowWriter() {
  std::string ignored;
  Finish(&ignored);
}

bool ObjectRowWriter::Start(const std::string& dir, const std::string& key) {
  if (thread_.joinable()) return true;
  catalog_.SetKey(key);
  if (!catalog_.Open(dir, false)) return false;
  // The rows go in in order of their keys: the pages they touch are the last
  // few of each tree, so a small page cache does as well as the default 2 MiB
  // and the writer's memory stays the same whatever the size of the session.
  sqlite3_exec(catalog_.handle(), "PRAGMA cache_size = -256;", nullptr, nullptr, nullptr);
  // The rows' pages are copied from the log into the database by this
  // thread as the session goes, a little at a time, rather than all at once
  // by whoever closes the catalogue last, after the job.
  sqlite3_exec(catalog_.handle(), "PRAGMA wal_autocheckpoint = 64;", nullptr, nullptr, nullptr);
  closing_ = false;
  thread_ = std::thread([this] { Run(); });
  started_ = true;
  return true;
}

void ObjectRowWriter::Add(ObjectRow row) {
  rows_.push_back(std::move(row));
  if (rows_.size() + parts_.size() >= kRowBatch) HandOver();
}

void ObjectRowWriter::AddListing(ListingPart part) {
  partBytes_ += part.names.size() + part.dir.size();
  parts_.push_back(std::move(part));
  if (rows_.size() + parts_.size() >= kRowBatch || partBytes_ >= kNamesBatch) HandOver();
}

void ObjectRowWriter::HandOver() {
  const size_t n = rows_.size() + parts_.size();
  if (n == 0) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A bounded queue: a catalogue slower than the agent holds the job back
    // rather than letting the rows pile up for the whole session. What waits
    // here and in the caller's batch stays within the bound together.
    // A batch of very long lists waits for an empty queue.
    taken_.wait(lock, [&] {
      return (queue_.size() + queuedParts_.size() + n <= kRowQueueMax &&
              (queuedBytes_ == 0 || queuedBytes_ + partBytes_ <= kNamesQueueMax)) ||
             !thread_.joinable();
    });
    queuedBytes_ += partBytes_;
    if (queue_.empty()) queue_.swap(rows_);
    else std::move(rows_.begin(), rows_.end(), std::back_inserter(queue_));
    if (queuedParts_.empty()) queuedParts_.swap(parts_);
    else std::move(parts_.begin(), parts_.end(), std::back_inserter(queuedParts_));
  }
  rows_.clear();
  parts_.clear();
  partBytes_ = 0;
  wake_.notify_one();
}

void ObjectRowWriter::Run() {
  std::vector<ObjectRow> batch;
  std::vector<ListingPart> parts;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] {
        return closing_ || queue_.size() + queuedParts_.size() >= kRowBatch || queuedBytes_ >= kNamesBatch;
      });
      if (queue_.empty() && queuedParts_.empty() && closing_) return;
      batch.swap(queue_);
      parts.swap(queuedParts_);
      queuedBytes_ = 0;
    }
    taken_.notify_all();
    if (error_.empty() && !Write(batch, parts)) error_ = catalog_.error();
    batch.clear();
    parts.clear();
  }
}

// One transaction for the batch's rows and parts.
bool ObjectRowWriter::Write(const std::vector<ObjectRow>& rows, const std::vector<ListingPart>& parts) {
  if (parts.empty()) return catalog_.InsertObjects(rows);
  sqlite3* db = catalog_.handle();
  std::string why;
  if (!catalog_.Exec("BEGIN IMMEDIATE")) return false;
  bool ok = InsertRows(db, rows);
  if (ok && !tablesMade_) ok = tablesMade_ = EnsureChainTables(db, &why);
  if (ok) {
    ListingAppender lists(db);
    ok = lists.ok();
    for (size_t i = 0; ok && i < parts.size(); ++i) {
      const ListingPart& p = parts[i];
      ok = (!p.fresh || lists.Clear(p.session)) && lists.Add(p.session, p.dir, p.names);
    }
  }
  if (!ok) {
    if (why.empty()) catalog_.Fail("cannot write the session's objects");
    else catalog_.Fail(why.c_str());
    catalog_.Exec("ROLLBACK");
    return false;
  }
  return catalog_.Exec("COMMIT");
}

bool ObjectRowWriter::Finish(std::string* error) {
  if (thread_.joinable()) {
    HandOver();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  if (!error_.empty()) {
    *error = error_;
    return false;
  }
  return true;
}

std::optional<SessionRow> Catalog::GetSession(int64_t number) {
  Stmt q(db_, kGetSession);
  return q.bind(number).One(ReadSession);
}

std::vector<SessionRow> Catalog::ListSessions() { return Stmt(db_, kListSessions).All(ReadSession); }

std::vector<ObjectRow> Catalog::ListObjects(int64_t session) {
  Stmt q(db_, kListObjects);
  return q.bind(session).All(ReadObject);
}

std::vector<ObjectRow> Catalog::ListIncomplete(int64_t session) {
  Stmt q(db_, kListIncomplete);
  return q.bind(session).All(ReadObject);
}

std::optional<ObjectRow> Catalog::FindObject(int64_t session, const std::string& path) {
  Stmt q(db_, kFindObject);
  return q.bind(session).bind(path).One(ReadObject);
}

}  // namespace kvn
