// Chains of backup sessions: which full session each increment builds on,
// and the names every directory held at each backup, so that the tree of any
// backup (deletions and renames included) can be told from the catalogue.
//
// The tables are made by the first backup that records a chain, so that a
// store written before them opens without a write; a store without them
// simply has no chains.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/kvnserver/listings.h"
#include "tools/kvnserver/catalog.h"

namespace kvn {

inline constexpr const char* kLevelFull = "full";
inline constexpr const char* kLevelIncremental = "incremental";
inline constexpr const char* kLevelDifferential = "differential";
// The whole of the directories moved into the tree since an increment's base,
// taken right after the increment: with it, the point that increment stands for.
inline constexpr const char* kLevelSupplement = "supplement";

struct ChainRow {
  int64_t session = 0;
  std::string level = kLevelFull;
  int64_t base = 0;    // the session an increment holds the changes since (0 for a full one)
  int64_t since = 0;   // the time from which status changes were taken
  std::string host;
  std::string roots;   // the backup's paths, sorted, one per line
};

// Whether the normalised path is `top` or lies below it.
bool Below(const std::string& path, const std::string& top);

// The key of a set of backup paths.
std::string RootsKey(std::vector<std::string> paths);

// Writes the chain row and the directory lists of a session in one
// transaction. The lists are those the catalogue already holds under
// `streamed` (written while the job ran; 0 for none), followed by the parts
// in `rest`, which are joined to them.
bool RecordChain(Catalog& cat, const ChainRow& row, int64_t streamed, const DirListings& rest, std::string* error);
inline bool RecordChain(Catalog& cat, const ChainRow& row, const DirListings& listings, std::string* error) {
  return RecordChain(cat, row, 0, listings, error);
}

// Makes the tables of chains in a store that has none yet.
bool EnsureChainTables(sqlite3* db, std::string* error);
// Drops the directory lists of a session that records no chain.
void DropListings(Catalog& cat, int64_t session);

// Adds parts of directory lists (the names joined by NUL bytes), each joined
// to what its session already lists for the directory, inside a transaction
// the caller holds. The tables must exist.
class ListingAppender {
 public:
  explicit ListingAppender(sqlite3* db);
  ~ListingAppender();
  ListingAppender(const ListingAppender&) = delete;
  ListingAppender& operator=(const ListingAppender&) = delete;
  bool ok() const;
  bool Add(int64_t session, const std::string& dir, const std::string& names);
  // Drops what the session lists so far.
  bool Clear(int64_t session);

 private:
  struct Statements;
  sqlite3* db_;
  Statements* st_;
};
std::optional<ChainRow> GetChain(Catalog& cat, int64_t session);
std::vector<ChainRow> ListChains(Catalog& cat);

// The session a new backup of `level` builds on: the newest good session of
// the same host and paths (incremental) or the newest good full one
// (differential). nullopt when there is none.
std::optional<SessionRow> BaseFor(Catalog& cat, const std::string& level, const std::string& host,
                                  const std::string& roots);

// The sessions a point needs, the point first and its full session last.
// False with a reason when one of them is missing or not usable.
bool ChainOf(Catalog& cat, int64_t point, std::vector<int64_t>* chain, std::string* error);

struct PointTree {
  std::vector<ObjectRow> objects;     // by path; each row's session is the one that holds its copy
  std::vector<std::string> unheld;    // listed names no session of the chain holds
  std::vector<int64_t> chain;         // the point first
};
// The tree as it was at the backup `point`.
bool TreeAt(Catalog& cat, int64_t point, PointTree* out, std::string* error);

// Names listed in directories that are new since the base of `point` which
// no session of its chain holds (the unchanged files of a moved directory).
// With `tops`, the outermost of those new directories that hold them. With
// `movedOnly`, only directories last modified before the increment's time
// count (a directory made since holds new files, and names the filters
// left out are no sign of a move).
std::vector<std::string> UnheldInNewDirectories(Catalog& cat, int64_t point, std::vector<std::string>* tops = nullptr,
                                                bool movedOnly = false);

// The point a DATE or SESSION of --at names: a session number, or the newest
// good chain session made by then (a YYYY-MM-DD date means its end).
// 0 with a reason when there is none or the choice is not clear.
int64_t PointFor(Catalog& cat, const std::string& at, std::string* error);

// The time from which the status changes of a backup built on `base` are
// taken: its start, or for a supplement the start of the increment it completes.
int64_t ChangesSince(Catalog& cat, const SessionRow& base);

// Prune rules. Each session's time is its start time, in local time.
struct PruneRules {
  int64_t last = 0, daily = 0, weekly = 0, monthly = 0;
};
struct PruneCandidate {
  int64_t session = 0;
  int64_t time = 0;
  std::string group;   // host and paths (sessions of other groups never keep each other)
  std::string status;
  int64_t base = 0;
  bool supplement = false;  // completes its base: kept with it, never counted by the rules
};
struct PruneDecision {
  int64_t session = 0;
  bool keep = false;
  std::string why;     // "last", "daily", ..., "needed by N", "failed"
};
// Decides, group by group: the newest `last` good sessions, the newest of
// each of the newest `daily` days (weeks, months) that have good sessions,
// and every session a kept one builds on are kept; the rest (failed and
// aborted sessions among them) go. Running sessions are always kept.
std::vector<PruneDecision> DecidePrune(const std::vector<PruneCandidate>& sessions, const PruneRules& rules);

// Deletes sessions: their media files and every catalogue row, the rows in
// one transaction (media files are moved aside first and only removed once
// it is committed). False with a reason; nothing is deleted then.
bool DeleteSessions(Catalog& cat, const std::vector<int64_t>& sessions, std::string* error);

// The sessions that build on `session` directly.
std::vector<int64_t> Dependents(Catalog& cat, int64_t session);

}  // namespace kvn
