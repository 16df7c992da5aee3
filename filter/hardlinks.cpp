/*
 * Turns later names of an already restored file into hard links to its first name. postml asks
 * lookupml, which finds the file in a hash index or records the path as a new entry through
 * Remember; only a result of 1 makes postml touch the disk. The array, its counters and the index
 * are process-wide and unlocked, and they must change together because the index stores positions
 * in the array. free_ml resets them all, and the next lookup then starts a new table.
 */
#include "filter/hardlinks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "common/settings.h"
#include "filter/make_path.h"
#include "filter/pattern.h"
#include "messages/agent_log.h"

struct ml** ml = nullptr;
int mlinks = 0;
int Total_ml = 0;

namespace {

constexpr const char* kTag = "(postml) ";

struct FileId {
  uint64_t dev, ino;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  std::size_t operator()(const FileId& f) const {
    // The product is taken before the XOR and spreads neighbouring inode numbers over the word;
    // unsigned wrap-around is harmless. A collision cannot merge two files, since equality
    // compares both fields.
    return std::hash<uint64_t>{}(f.ino * 0x9E3779B97F4A7C15ull ^ f.dev);
  }
};

// Index over the table, so that a session with many links is not searched
// from the start for every entry; the table itself keeps the first-seen order.
std::unordered_map<FileId, int, FileIdHash> ml_index;
bool record_failure_logged = false;

int Remember(const char* path, FileId id) {
  if (mlinks == Total_ml) {
    // A failed realloc leaves the old block valid, so the result goes to a separate pointer and
    // the entries recorded so far survive.
    auto grown = static_cast<struct ml**>(realloc(ml, sizeof(struct ml*) * size_t(Total_ml + ML_GROWTH)));
    if (grown == nullptr) {
      PAGLogMsg(1, 0, 280026, kTag);
      return -1;
    }
    ml = grown;
    Total_ml += ML_GROWTH;
  }
  auto rec = static_cast<struct ml*>(malloc(sizeof(struct ml)));
  char* name = rec ? strdup(path) : nullptr;
  if (name == nullptr) {
    free(rec);
    if (!record_failure_logged) PAGLogMsg(1, 0, 280026, kTag);
    record_failure_logged = true;
    return -1;
  }
  rec->m_dev = id.dev;
  rec->m_ino = id.ino;
  rec->m_name = name;
  try {
    // The index is filled before the array slot and the counter: if this throws, mlinks is
    // unchanged and nothing refers to the record being freed.
    ml_index.emplace(id, mlinks);
  } catch (const std::bad_alloc&) {
    free(name);
    free(rec);
    if (!record_failure_logged) PAGLogMsg(1, 0, 280026, kTag);
    record_failure_logged = true;
    return -1;
  }
  ml[mlinks++] = rec;
  return 0;
}

}  // namespace

int lookupml(const char* path, const struct stat* st, const char** earlier) {
  if (ml == nullptr) {
    ml = static_cast<struct ml**>(malloc(sizeof(struct ml*) * ML_GROWTH));
    if (ml == nullptr) {
      PAGLogMsg(1, 0, 280026, kTag);
      return -1;
    }
    Total_ml = ML_GROWTH;
    mlinks = 0;
  }
  FileId id{uint64_t(st->st_dev), uint64_t(st->st_ino)};
  auto it = ml_index.find(id);
  if (it == ml_index.end()) return Remember(path, id);
  *earlier = ml[it->second]->m_name;
  // The same name again (a session restored twice in one process): linking it
  // to itself would first remove the only copy.
  return strcmp(*earlier, path) == 0 ? 0 : 1;
}

int postml(const char* path, const struct stat* st) {
  const char* earlier = nullptr;
  const int found = lookupml(path, st, &earlier);
  if (found != 1) return found;
  if (debugLevel >= 3) PAGLogMsg(1, 0, 280211, earlier, path);
  // link does not replace an existing name, so whatever stands at path has to go first. The result
  // is ignored because the name may simply not exist.
  unlink(path);
  if (link(earlier, path) != 0) {
    // The first link may have failed for want of a parent directory. For /a/b/f this creates /a
    // and /a/b but leaves the last name free for the link.
    if (make_path(path, 0) != 0) {
      PAGLogMsg(1, 0, 280018, kTag, path, strerror(errno));
      return -1;
    }
    if (link(earlier, path) != 0) {
      PAGLogMsg(1, 0, 280023, kTag, earlier, path, strerror(errno));
      return -1;
    }
  }
  set_time(path, st->st_atime, st->st_mtime);
  return 1;
}

void free_ml() {
  for (int i = 0; i < mlinks; ++i) {
    free(ml[i]->m_name);
    free(ml[i]);
  }
  free(ml);
  ml = nullptr;
  mlinks = 0;
  Total_ml = 0;
  ml_index.clear();
  record_failure_logged = false;
}
