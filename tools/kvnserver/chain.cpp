/*
 * Keeps, beside each catalogued session, which earlier session it builds on and what names its
 * directories held, and from that rebuilds the tree as it stood at a chosen backup. RecordChain
 * writes a chain row and its directory lists in one transaction. ChainOf then follows the base
 * links from newest to oldest, and BaseFor, TreeAt and UnheldInNewDirectories rest on that walk.
 * PointFor turns a session number or date into the session to rebuild from. DecidePrune works on
 * plain data without touching the catalogue, while DeleteSessions removes rows and media files
 * together. Readers check that both tables exist first, since a catalogue may have none.
 */
#include "tools/kvnserver/chain.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tools/kvnserver/script.h"
#include "tools/kvnserver/statement.h"

namespace kvn {
namespace {

// Both tables hang on sessions(number) with a cascade, which SQLite carries out only on a
// connection that has foreign keys switched on. `listings` holds one row per session and
// directory, its names joined by NUL bytes, a byte no file name can contain.
constexpr const char* kChainSchema = R"sql(
CREATE TABLE IF NOT EXISTS chains(
  session INTEGER PRIMARY KEY REFERENCES sessions(number) ON DELETE CASCADE,
  level   TEXT NOT NULL,
  base    INTEGER NOT NULL DEFAULT 0,
  since   INTEGER NOT NULL DEFAULT 0,
  host    TEXT NOT NULL,
  roots   TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS listings(
  session INTEGER NOT NULL REFERENCES sessions(number) ON DELETE CASCADE,
  dir     TEXT NOT NULL,
  names   BLOB NOT NULL,
  PRIMARY KEY(session, dir)) WITHOUT ROWID;
)sql";

// True only when both tables are there. Preparing a statement on a missing table fails in SQLite,
// so readers ask this first and treat a catalogue without chains as empty.
bool HasChainTables(sqlite3* db) {
  Stmt q(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('chains', 'listings')");
  return q.ok() && q.step() == SQLITE_ROW && q.i(0) == 2;
}

// `error` must not be null. It is written only on failure, and the message SQLite allocated is
// freed here.
bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    *error = std::string("catalogue: ") + (msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// An incomplete session counts as good: it finished, though with missed files, so others may build
// on it and a tree may be rebuilt from it.
bool Good(const std::string& status) { return status == kStatusOk || status == kStatusIncomplete; }

// ReadChain takes the columns by position, so the column order of both queries and its indexes
// must change together.
constexpr const char* kGetChain = "SELECT session, level, base, since, host, roots FROM chains WHERE session = ?";
constexpr const char* kListChains = "SELECT session, level, base, since, host, roots FROM chains ORDER BY session";

// A row of kGetChain or kListChains.
ChainRow ReadChain(const Stmt& q) {
  ChainRow r;
  r.session = q.i(0);
  r.level = q.s(1);
  r.base = q.i(2);
  r.since = q.i(3);
  r.host = q.s(4);
  r.roots = q.s(5);
  return r;
}

// Joins without doubling the slash at the root: "/" and "etc" give "/etc", "/etc" and "fstab" give
// "/etc/fstab". The results are compared with catalogue paths byte for byte.
std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

using Listing = std::unordered_map<std::string, std::vector<std::string>>;

// Maps each directory the session listed to its names. A directory listed as empty still gets an
// entry with no names; callers depend on the difference between that and a directory that was not
// listed at all.
Listing LoadListings(sqlite3* db, int64_t session) {
  Listing out;
  if (!HasChainTables(db)) return out;
  Stmt q(db, "SELECT dir, names FROM listings WHERE session = ?");
  q.bind(session);
  while (q.step() == SQLITE_ROW) {
    const std::string blob = q.s(1);
    auto& names = out[q.s(0)];
    for (size_t at = 0; at < blob.size();) {
      size_t end = blob.find('\0', at);
      // The last name has no NUL after it. "a", NUL, "b" gives "a" from 0 to 1, then "b" from 2 to
      // the end, and `at` becomes 4, past the size of 3, which ends the loop.
      if (end == std::string::npos) end = blob.size();
      names.push_back(blob.substr(at, end - at));
      at = end + 1;
    }
  }
  return out;
}

}  // namespace

// `top` counts as below itself. The check for '/' right after the prefix keeps "/a/bc" from
// passing as below "/a/b". `top` must carry no trailing slash, except for "/" itself.
bool Below(const std::string& path, const std::string& top) {
  return path == top || top == "/" ||
         (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// Makes one key for the same set of paths whatever their order, repeats or trailing slashes:
// {"/b/", "/a", "/b"} becomes "/a", newline, "/b". BaseFor compares these keys as whole strings,
// so normalising has to come before sorting and dropping repeats.
std::string RootsKey(std::vector<std::string> paths) {
  for (std::string& p : paths) p = NormalPath(p);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::string key;
  for (const std::string& p : paths) key += (key.empty() ? "" : "\n") + p;
  return key;
}

// Prepared once and reset for each use, as Add may run for a great many directories. The tables
// must exist before this is built, or preparing fails and ok() is false. In `append`, ?1 stands
// twice but is bound once, hence the bind order names, session, dir. Its CASE avoids a leading NUL
// after an empty first part, which LoadListings would read as an empty name.
struct ListingAppender::Statements {
  explicit Statements(sqlite3* db)
      : insert(db, "INSERT OR IGNORE INTO listings(session, dir, names) VALUES(?, ?, ?)"),
        append(db, "UPDATE listings SET names = CASE WHEN length(names) = 0 THEN ?1 ELSE names || x'00' || ?1 END "
                   "WHERE session = ?2 AND dir = ?3"),
        clear(db, "DELETE FROM listings WHERE session = ?") {}
  Stmt insert, append, clear;
};

ListingAppender::ListingAppender(sqlite3* db) : db_(db), st_(new Statements(db)) {}
ListingAppender::~ListingAppender() { delete st_; }

bool ListingAppender::ok() const { return st_->insert.ok() && st_->append.ok() && st_->clear.ok(); }

bool ListingAppender::Add(int64_t session, const std::string& dir, const std::string& names) {
  // A directory listed in parts not in a row gets them joined.
  Stmt& l = st_->insert;
  l.reset();
  if (!l.bind(session).bind(dir).blob(names).run()) return false;
  // An ignored insert changes no row, so a count above 0 means the directory was new and its names
  // are stored. Otherwise the row exists and the names are appended, unless there are none. The
  // count belongs to the latest statement, so it must be read before anything else runs on this
  // connection. Adding "a" and later "b" for one directory leaves "a", NUL, "b".
  if (sqlite3_changes(db_) > 0 || names.empty()) return true;
  Stmt& a = st_->append;
  a.reset();
  return a.blob(names).bind(session).bind(dir).run();
}

bool ListingAppender::Clear(int64_t session) {
  Stmt& d = st_->clear;
  d.reset();
  return d.bind(session).run();
}

// The schema uses IF NOT EXISTS, so calling this again changes nothing.
bool EnsureChainTables(sqlite3* db, std::string* error) { return Exec(db, kChainSchema, error); }

void DropListings(Catalog& cat, int64_t session) {
  if (session <= 0 || !HasChainTables(cat.handle())) return;
  Stmt d(cat.handle(), "DELETE FROM listings WHERE session = ?");
  d.bind(session).run();
}

// `streamed` is the session under which lists were already written while the job ran. When it
// equals row.session, those lists stay and `rest` is added to them; when it is another positive
// number, they are copied; at 0 or below, `rest` is all there is. `error` must not be null.
bool RecordChain(Catalog& cat, const ChainRow& row, int64_t streamed, const DirListings& rest, std::string* error) {
  sqlite3* db = cat.handle();
  // IMMEDIATE takes the write lock at the start, so a competing writer makes this fail before any
  // row is touched rather than halfway.
  if (!Exec(db, kChainSchema, error) || !Exec(db, "BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  {
    // The statements live in this inner block so that they are destroyed before COMMIT or ROLLBACK
    // runs.
    Stmt q(db, "INSERT OR REPLACE INTO chains(session, level, base, since, host, roots) VALUES(?, ?, ?, ?, ?, ?)");
    ok = q.ok() && q.bind(row.session).bind(row.level).bind(row.base).bind(row.since).bind(row.host).bind(row.roots).run();
    // The session's lists are the ones given here, whole: what an earlier
    // record of it listed goes. Those written as the job ran under another
    // session of the same job are copied.
    ListingAppender lists(db);
    ok = ok && lists.ok();
    if (ok && streamed != row.session) {
      // Clearing comes before the copy: a directory already listed for this session would break
      // the primary key of the plain INSERT below.
      ok = lists.Clear(row.session);
      if (ok && streamed > 0) {
        Stmt c(db, "INSERT INTO listings(session, dir, names) SELECT ?, dir, names FROM listings WHERE session = ?");
        ok = c.ok() && c.bind(row.session).bind(streamed).run();
      }
    }
    ok = ok && rest.ForEach([&](const std::string& dir, const std::string& names) {
      return lists.Add(row.session, dir, names);
    });
  }
  if (!ok) {
    *error = std::string("cannot record the chain of session ") + std::to_string(row.session) + ": " +
             (rest.error().empty() ? sqlite3_errmsg(db) : rest.error());
    // The message was composed before this point because ROLLBACK would replace what
    // sqlite3_errmsg reports.
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    // No chain, no lists: none a later backup could take for this one's.
    if (streamed == row.session) DropListings(cat, row.session);
    return false;
  }
  return Exec(db, "COMMIT", error);
}

// Nullopt means the session has no chain row or the catalogue has no chain tables. ChainOf takes
// either as a session that builds on nothing.
std::optional<ChainRow> GetChain(Catalog& cat, int64_t session) {
  if (!HasChainTables(cat.handle())) return std::nullopt;
  Stmt q(cat.handle(), kGetChain);
  return q.bind(session).One(ReadChain);
}

std::vector<ChainRow> ListChains(Catalog& cat) {
  if (!HasChainTables(cat.handle())) return {};
  return Stmt(cat.handle(), kListChains).All(ReadChain);
}

// Picks the newest good session with the same host and the same RootsKey, the higher number
// winning when start times are equal. A differential accepts only a full session; other levels
// accept any level. With full 10 and increment 12, a differential gets 10 and an incremental gets
// 12.
std::optional<SessionRow> BaseFor(Catalog& cat, const std::string& level, const std::string& host,
                                  const std::string& roots) {
  std::optional<SessionRow> best;
  for (const ChainRow& c : ListChains(cat)) {
    if (c.host != host || c.roots != roots) continue;
    if (level == kLevelDifferential && c.level != kLevelFull) continue;
    auto s = cat.GetSession(c.session);
    if (!s || !Good(s->status)) continue;
    // A base must itself be whole: every session it builds on still there.
    std::vector<int64_t> chain;
    std::string why;
    if (!ChainOf(cat, c.session, &chain, &why)) continue;
    if (!best || s->startTime > best->startTime || (s->startTime == best->startTime && s->number > best->number))
      best = s;
  }
  return best;
}

// Fills `chain` newest first, so chain[0] is the point and chain[1] what it directly builds on. If
// 14 builds on 12 and 12 on the full session 10, the result is 14, 12, 10. On failure `chain` may
// hold the part already walked, so callers must go by the return value.
bool ChainOf(Catalog& cat, int64_t point, std::vector<int64_t>* chain, std::string* error) {
  chain->clear();
  int64_t at = point;
  std::set<int64_t> seen;
  while (true) {
    auto s = cat.GetSession(at);
    if (!s) {
      *error = at == point ? "no session " + std::to_string(at)
                           : "session " + std::to_string(at) + ", which session " + std::to_string(chain->back()) +
                                 " builds on, has been deleted";
      return false;
    }
    if (!Good(s->status)) {
      *error = "session " + std::to_string(at) + (at == point ? "" : ", which the point builds on,") + " is " +
               s->status;
      return false;
    }
    chain->push_back(at);
    auto c = GetChain(cat, at);
    // A session without a chain row ends the walk like a full one. The base of a full session is
    // not followed, whatever its row says.
    if (!c || c->level == kLevelFull || c->base == 0) return true;
    // A base must have a lower number than the session built on it. Numbers therefore fall at each
    // step, and a damaged catalogue cannot make this loop run forever.
    if (!seen.insert(at).second || c->base >= at) {
      *error = "the chain of session " + std::to_string(point) + " is damaged in the catalogue";
      return false;
    }
    at = c->base;
  }
}

// Rebuilds the tree in three steps: the objects of the point itself, then its directories' lists
// to learn which other names existed, then the newest older copy of each such name. Listed names
// without a usable copy go to out->unheld. Objects come out sorted by path, and `out` is reset
// even when the call fails.
bool TreeAt(Catalog& cat, int64_t point, PointTree* out, std::string* error) {
  *out = PointTree{};
  if (!ChainOf(cat, point, &out->chain, error)) return false;
  const auto& chain = out->chain;
  std::vector<std::vector<ObjectRow>> objects(chain.size());
  // These point into the vectors of `objects`, which must not be resized or reassigned once their
  // paths are entered here.
  std::vector<std::unordered_map<std::string, const ObjectRow*>> byPath(chain.size());
  std::vector<Listing> lists(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    objects[i] = cat.ListObjects(chain[i]);
    for (const ObjectRow& o : objects[i]) byPath[i][o.path] = &o;
    lists[i] = LoadListings(cat.handle(), chain[i]);
  }
  // Everything the point's own session holds was there; every directory of
  // the tree is in it (a backup sends every directory it walks). The other
  // names of a directory are those of its latest list, each taken from the
  // newest session of the chain that holds it.
  // A point that is a supplement stands with the increment it completes
  // (and that one with its own supplements): their objects together are
  // what the point's own session would hold.
  size_t group = 1;
  // Counts how many sessions at the front of the chain make up the point. For supplement 15 on
  // increment 14 on full 10, 15 extends the group to 2 and 14 stops it, so 15 and 14 together are
  // the point and 10 only supplies older copies.
  while (group < chain.size()) {
    auto c = GetChain(cat, chain[group - 1]);
    if (!c || c->level != kLevelSupplement) break;
    ++group;
  }
  std::map<std::string, ObjectRow> tree;
  // emplace keeps an entry that is already there, so on a shared path the newer session's object
  // wins.
  for (size_t i = 0; i < group; ++i)
    for (const ObjectRow& o : objects[i]) tree.emplace(o.path, o);
  // The directories are gathered before files are added to `tree`. Insertion into a std::map moves
  // no existing element, so these pointers stay valid, and the files added later are never
  // directories.
  std::vector<const ObjectRow*> dirs;
  for (const auto& [p, o] : tree)
    if (o.kind == "dir") dirs.push_back(&o);
  for (const ObjectRow* dp : dirs) {
    const ObjectRow& d = *dp;
    const std::vector<std::string>* names = nullptr;
    // The newest list wins, even an empty one: an empty list says the directory had been emptied,
    // and nothing older comes back into it.
    for (size_t i = 0; i < chain.size() && !names; ++i)
      if (auto it = lists[i].find(d.path); it != lists[i].end()) names = &it->second;
    std::vector<std::string> guessed;
    if (!names) {
      // No backup of the chain listed it (a path too long for a list, or a
      // directory the job's own time filters passed over): what the chain
      // holds directly below it stands, deletions there unseen.
      std::set<std::string> seen;
      // Only direct children count. For "/a" the search for another '/' starts at index 3, so
      // "/a/b" gives "b" while "/a/b/c" is passed over.
      for (size_t i = group; i < chain.size(); ++i)
        for (const ObjectRow& o : objects[i])
          if (o.kind != "dir" && o.path.size() > d.path.size() && Below(o.path, d.path) &&
              o.path.find('/', d.path == "/" ? 1 : d.path.size() + 1) == std::string::npos)
            seen.insert(o.path.substr(d.path == "/" ? 1 : d.path.size() + 1));
      guessed.assign(seen.begin(), seen.end());
      names = &guessed;
    }
    for (const std::string& n : *names) {
      const std::string p = Child(d.path, n);
      if (tree.count(p)) continue;
      bool found = false;
      // Directories of older sessions are not taken: one that still existed would already be in
      // the tree from the point's own group.
      for (size_t i = group; i < chain.size() && !found; ++i)
        if (auto it = byPath[i].find(p); it != byPath[i].end() && it->second->kind != "dir") {
          tree[p] = *it->second;
          found = true;
        }
      if (!found) out->unheld.push_back(p);
    }
  }
  out->objects.reserve(tree.size());
  for (auto& [p, o] : tree) out->objects.push_back(std::move(o));
  std::sort(out->unheld.begin(), out->unheld.end());
  return true;
}

// Finds listed names in directories that are new since the session the point builds on and for
// which no session of the chain holds a copy. This happens when a directory is moved into the
// tree: its files may look unchanged although they were never backed up under that path. `tops`,
// when given, receives the outermost new directories above those names.
std::vector<std::string> UnheldInNewDirectories(Catalog& cat, int64_t point, std::vector<std::string>* tops,
                                                bool movedOnly) {
  std::vector<int64_t> chain;
  std::string why;
  if (!ChainOf(cat, point, &chain, &why) || chain.size() < 2) return {};
  auto c = GetChain(cat, point);
  const int64_t since = c ? c->since : 0;
  auto dirs = [&](int64_t session, std::unordered_set<std::string>* old) {
    std::unordered_set<std::string> out;
    Stmt q(cat.handle(), "SELECT path, mtime FROM objects WHERE session = ? AND kind = 'dir'");
    q.bind(session);
    while (q.step() == SQLITE_ROW) {
      out.insert(q.s(0));
      // A directory new to the tree but last modified before `since` was probably moved there
      // rather than created; `movedOnly` limits the search to these.
      if (old && q.i(1) < since) old->insert(q.s(0));
    }
    return out;
  };
  std::unordered_set<std::string> older;
  const auto now = dirs(point, &older), before = dirs(chain[1], nullptr);
  std::vector<std::string> fresh;
  for (const std::string& d : now)
    if (!before.count(d) && (!movedOnly || older.count(d))) fresh.push_back(d);
  if (fresh.empty()) return {};
  // Only the names of directories the base did not have can lack a copy
  // (elsewhere a name without a new status change was there at the base).
  std::vector<Listing> lists;
  for (int64_t s : chain) lists.push_back(LoadListings(cat.handle(), s));
  std::vector<std::string> out;
  for (const std::string& d : fresh) {
    const std::vector<std::string>* names = nullptr;
    for (size_t i = 0; i < lists.size() && !names; ++i)
      if (auto it = lists[i].find(d); it != lists[i].end()) names = &it->second;
    if (!names) continue;
    for (const std::string& n : *names) {
      const std::string p = Child(d, n);
      // Names that are directories in the point's session are present already and need no copy.
      if (now.count(p)) continue;
      bool held = false;
      for (size_t i = 0; i < chain.size() && !held; ++i) {
        auto o = cat.FindObject(chain[i], p);
        held = o && o->kind != "dir";
      }
      if (!held) out.push_back(p);
    }
  }
  // The search for tops below needs this order, as it brings the paths under one directory
  // together.
  std::sort(out.begin(), out.end());
  if (tops) {
    tops->clear();
    const std::set<std::string> freshSet(fresh.begin(), fresh.end());
    for (const std::string& p : out) {
      // The outermost new directory above p.
      std::string top;
      // Tries the prefixes from the shortest. With "/a/new" and "/a/new/sub" both new,
      // "/a/new/sub/f" stops at "/a/new".
      for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
        if (freshSet.count(p.substr(0, slash))) {
          top = p.substr(0, slash);
          break;
        }
      // Comparing with the last top is enough, because sorted paths that share a directory prefix
      // are adjacent.
      if (!top.empty() && (tops->empty() || !Below(top, tops->back()))) tops->push_back(top);
    }
  }
  return out;
}

// For a base that is a supplement, the time is the start of the increment it completes. Counting
// from the supplement's own later start would pass over what changed between the two starts.
int64_t ChangesSince(Catalog& cat, const SessionRow& base) {
  auto c = GetChain(cat, base.number);
  if (c && c->level == kLevelSupplement)
    if (auto inc = cat.GetSession(c->base)) return inc->startTime;
  return base.startTime;
}

namespace {

// An increment is completed by its supplement, when it has one.
int64_t WithSupplement(Catalog& cat, int64_t n) {
  // Passes repeat until one finds nothing further, so a supplement of a supplement is followed
  // too: 14 leads to 15, and 15 to 16.
  for (bool moved = true; moved;) {
    moved = false;
    for (const ChainRow& c : ListChains(cat))
      if (c.level == kLevelSupplement && c.base == n) {
        auto s = cat.GetSession(c.session);
        if (s && Good(s->status)) n = c.session, moved = true;
      }
  }
  return n;
}

}  // namespace

// Takes a session number when the text is all digits, otherwise a date. Returns 0 with *error set
// on failure, which is unambiguous because only positive numbers are accepted.
int64_t PointFor(Catalog& cat, const std::string& at, std::string* error) {
  if (!at.empty() && at.find_first_not_of("0123456789") == std::string::npos) {
    // Eighteen digits always fit in int64_t; longer input becomes 0 and is refused instead of
    // overflowing.
    const int64_t n = at.size() > 18 ? 0 : strtoll(at.c_str(), nullptr, 10);
    if (n <= 0 || !cat.GetSession(n)) {
      *error = "--at: no session " + at;
      return 0;
    }
    return WithSupplement(cat, n);
  }
  auto t = ParseDate(at);
  if (!t) {
    *error = "--at: '" + at + "' is neither a SESSION nor a date (YYYY-MM-DD or @SECONDS)";
    return 0;
  }
  int64_t until = int64_t(*t);
  if (at[0] != '@') {  // the whole day
    struct tm tm {};
    time_t base = time_t(until);
    localtime_r(&base, &tm);
    // mktime carries an overrun day into the next month, so 31 January plus one becomes 1
    // February. With tm_isdst at -1 it works out daylight saving itself, which keeps days of 23 or
    // 25 hours right. Local midnight thus becomes 23:59:59 of the same day.
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    until = int64_t(mktime(&tm)) - 1;
  }
  // The newest good session of each set of paths made by then.
  std::map<std::string, SessionRow> newest;
  for (const ChainRow& c : ListChains(cat)) {
    auto s = cat.GetSession(c.session);
    if (!s || !Good(s->status) || s->startTime > until) continue;
    auto& n = newest[c.host + "\n" + c.roots];
    // Number 0 marks an entry that operator[] has just created.
    if (n.number == 0 || s->startTime > n.startTime || (s->startTime == n.startTime && s->number > n.number)) n = *s;
  }
  if (newest.empty()) {
    *error = "--at " + at + ": no backup was made by then";
    return 0;
  }
  if (newest.size() > 1) {
    std::string which;
    for (const auto& [key, s] : newest) {
      // The key is the host, a newline, then the roots. Cutting after the first newline drops the
      // host, and the remaining newlines become spaces for the message.
      std::string roots = key.substr(key.find('\n') + 1);
      std::replace(roots.begin(), roots.end(), '\n', ' ');
      which += (which.empty() ? "" : ", ") + std::to_string(s.number) + " of " + roots;
    }
    *error = "--at " + at + ": backups of several sets of paths were made by then; name the SESSION (" + which + ")";
    return 0;
  }
  return WithSupplement(cat, newest.begin()->second.number);
}

// Decides in an order that matters: the retention rules first, then supplements of kept sessions,
// then the bases that kept sessions need. The last step must see all earlier choices, or a base
// could be dropped under a session that stays. The result is ordered by session number.
std::vector<PruneDecision> DecidePrune(const std::vector<PruneCandidate>& sessions, const PruneRules& rules) {
  std::map<int64_t, PruneDecision> d;
  std::map<int64_t, const PruneCandidate*> byNumber;
  std::map<std::string, std::vector<const PruneCandidate*>> groups;
  for (const PruneCandidate& c : sessions) {
    byNumber[c.session] = &c;
    d[c.session] = {c.session, false, ""};
    // Running sessions are kept outright. Failed or aborted ones start as droppable with their
    // status as the reason. Supplements join no group, so they do not use up places in the counts.
    if (c.status == kStatusRunning) d[c.session] = {c.session, true, "running"};
    else if (!Good(c.status)) d[c.session].why = c.status;
    else if (!c.supplement) groups[c.group].push_back(&c);
  }
  auto mark = [&](int64_t s, const std::string& why) {
    auto& x = d[s];
    if (!x.keep) x = {s, true, why};
    else if (x.why.find(why) == std::string::npos && x.why.compare(0, 6, "needed") != 0) x.why += ", " + why;
  };
  for (auto& group : groups) {
    auto& list = group.second;
    std::sort(list.begin(), list.end(), [](const PruneCandidate* a, const PruneCandidate* b) {
      return a->time != b->time ? a->time > b->time : a->session > b->session;
    });
    for (int64_t i = 0; i < rules.last && i < int64_t(list.size()); ++i) mark(list[size_t(i)]->session, "last");
    // Keeps the newest session of each of the `count` latest periods that have one. As the list
    // runs newest first, the first session seen in a period is its newest and equal periods are
    // adjacent. With a daily count of 2 and sessions on Monday 18:00, Monday 09:00, Sunday and
    // Friday, Monday 18:00 and Sunday are marked.
    auto bucketed = [&](int64_t count, const char* why, auto bucketOf) {
      if (count <= 0) return;
      std::string previous;
      int64_t taken = 0;
      for (const PruneCandidate* c : list) {
        const std::string b = bucketOf(c->time);
        if (b == previous) continue;
        previous = b;
        mark(c->session, why);
        if (++taken == count) break;
      }
    };
    auto fmt = [](int64_t t, const char* f) {
      time_t x = time_t(t);
      struct tm tm {};
      localtime_r(&x, &tm);
      char b[32];
      strftime(b, sizeof b, f, &tm);
      return std::string(b);
    };
    bucketed(rules.daily, "daily", [&](int64_t t) { return fmt(t, "%Y-%m-%d"); });
    // %G is the year that the ISO week belongs to. 30 December 2024 falls in 2025-01; with %Y it
    // would be put in 2024-01, together with the previous January.
    bucketed(rules.weekly, "weekly", [&](int64_t t) { return fmt(t, "%G-%V"); });
    bucketed(rules.monthly, "monthly", [&](int64_t t) { return fmt(t, "%Y-%m"); });
  }
  // A supplement stays with the increment it completes.
  for (const PruneCandidate& c : sessions)
    if (c.supplement && Good(c.status) && d.count(c.base) && d[c.base].keep && !d[c.session].keep)
      d[c.session] = {c.session, true, "completes " + std::to_string(c.base)};
  // Chains stay whole: what a kept session builds on is kept.
  for (auto& [s, x] : d) {
    if (!x.keep || x.why == "running") continue;
    int64_t at = s;
    // The bound ends the walk even if the bases given form a loop.
    for (int guard = 0; guard < 100000; ++guard) {
      auto it = byNumber.find(at);
      if (it == byNumber.end() || it->second->base == 0) break;
      const int64_t base = it->second->base;
      // Tested before d[base] is used, because operator[] would add a decision for a session that
      // was not among the candidates.
      if (!d.count(base)) break;
      if (!d[base].keep) d[base] = {base, true, "needed by " + std::to_string(at)};
      at = base;
    }
  }
  std::vector<PruneDecision> out;
  for (auto& [s, x] : d) out.push_back(x);
  return out;
}

// Gives direct dependents only. Full sessions are left out to match ChainOf, which does not follow
// their base.
std::vector<int64_t> Dependents(Catalog& cat, int64_t session) {
  if (!HasChainTables(cat.handle())) return {};
  Stmt q(cat.handle(), "SELECT session FROM chains WHERE base = ? AND level != 'full' ORDER BY session");
  return q.bind(session).All([](const Stmt& r) { return r.i(0); });
}

// Deletes all the sessions or none: files are renamed aside, rows go in one transaction, and the
// files are unlinked only after the commit. Sessions that build on the deleted ones are not looked
// for here; ChainOf will report their chains as broken, so callers need Dependents beforehand.
bool DeleteSessions(Catalog& cat, const std::vector<int64_t>& sessions, std::string* error) {
  sqlite3* db = cat.handle();
  // Media files are moved aside first, so that a failure puts them back.
  std::vector<std::pair<std::string, std::string>> moved;
  auto putBack = [&] {
    for (auto& [from, to] : moved) rename(to.c_str(), from.c_str());
  };
  for (int64_t n : sessions) {
    auto s = cat.GetSession(n);
    if (!s) {
      *error = "no session " + std::to_string(n);
      putBack();
      return false;
    }
    if (s->status == kStatusRunning) {
      *error = "session " + std::to_string(n) + " is still being written";
      putBack();
      return false;
    }
    std::vector<std::string> files;
    if (!s->media.empty()) {
      files.push_back(cat.dir() + "/" + s->media);
      const size_t dot = s->media.rfind('.');
      // The companion file has the media file's name with its last extension replaced by ".grm".
      if (dot != std::string::npos) files.push_back(cat.dir() + "/" + s->media.substr(0, dot) + ".grm");
    }
    for (const std::string& f : files) {
      const std::string aside = f + ".deleting";
      // A file that is already gone is no obstacle, so a session whose media are missing can still
      // be deleted.
      if (rename(f.c_str(), aside.c_str()) == 0) moved.emplace_back(f, aside);
      else if (errno != ENOENT) {
        *error = "cannot remove " + f + ": " + strerror(errno);
        putBack();
        return false;
      }
    }
  }
  bool ok = Exec(db, "BEGIN IMMEDIATE", error);
  for (size_t i = 0; ok && i < sessions.size(); ++i) {
    // Objects, chain rows, lists and other per-session rows go with the
    // session row (their foreign keys cascade).
    Stmt q(db, "DELETE FROM sessions WHERE number = ?");
    ok = q.ok() && q.bind(sessions[i]).run();
    if (!ok) *error = "cannot delete session " + std::to_string(sessions[i]) + ": " + sqlite3_errmsg(db);
  }
  if (ok) ok = Exec(db, "COMMIT", error);
  if (!ok) {
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    putBack();
    return false;
  }
  // The rows are committed by now, so a failed unlink is not reported; it only leaves a
  // ".deleting" file behind.
  for (auto& [from, to] : moved) unlink(to.c_str());
  return true;
}

}  // namespace kvn
