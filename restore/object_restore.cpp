// The per-object state machine of a restore: the only code that creates or
// changes restored objects on disk. Paths are relative to the working
// directory, which is the destination; see restore/object_restore.h for the
// rules that keep a session inside it.
#include "restore/object_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>
#include <utility>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "filter/hardlinks.h"
#include "filter/make_path.h"
#include "filter/pattern.h"
#include "fs/attr_stream.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "platform/file_flags.h"
#include "restore/dest_walk.h"
#include "restore/dmn_env.h"
#include "restore/file_finisher.h"
#include "restore/restore_paths.h"
#include "restore/stream_parser.h"
#include "restore/summary_batch.h"
#include "tape/session_api.h"
#include "transform/compress.h"

int KVRestoreOpt = RESTORE_OVERWRITE;
uint8_t rest_err = 0;
int rest_fd = -1;
int IsLnk = 0;
int IsHlnk = 0;
int isSpecial = 0;
uint64_t usRead = 0;
char linkpath[4096];
int myDir = 0;
char RestDestDir[4096];
uint32_t RestJobOptions = 0;
const char* RestCommonSrcDir = "";
void (*RestoreEndReportHook)(const char* destination, int nDir) = nullptr;
int RestoreFinishWorkers = 0;
P16PieceSink P16CompareSend = nullptr;

// State shared with the stream walkers (restore/stream_walk.cpp).
AttrStreamState RestAttrState;
char relativepath[UNAME_PATH_SIZE + 16];  // room for a ".KVn" suffix of the rename policy

namespace {

constexpr std::size_t kRawCacheSize = 65536;

u_stat unixStat;
struct stat Xstatb;
uint64_t entrySize = 0;
bool missedCounted = false;
bool sparseSeen = false;
std::size_t linkLen = 0;
unsigned char rawCache[kRawCacheSize];
std::size_t rawFill = 0;
bool createdFresh = false;  // rest_fd is a regular file this entry created with O_EXCL
bool createdBare = false;   // ... in a directory that hands it no file flags
bool createdOwned = false;  // ... with the entry's owner and group already
bool createdModed = false;  // ... with the entry's mode already
unsigned callCount = 0;
double totalRestoredBytes = 0;
// Files with more names that the session did not hold whole: their later
// names are links to the same damaged data.
std::set<std::pair<uint32_t, uint64_t>> damagedLinked;
bool entryIsFile = false;  // the entry in hand came with command 22, not 20

// Small new files are finished by workers (restore/file_finisher.h) while the
// next ones are made; the entry in hand gathers its data until it is known
// whether it is one of them.
constexpr std::size_t kFinishMaxData = 64 * 1024;
constexpr std::size_t kFinishBatchFiles = 64;
constexpr std::size_t kFinishBatchBytes = 512 * 1024;
constexpr std::size_t kFinishMaxBatches = 3;
FileFinisher* finisher = nullptr;
bool gathering = false;  // the data of the entry in hand are gathered, not written yet
std::vector<unsigned char> gathered;
std::vector<FinishDeflated> gatheredDeflated;  // its compressed blocks, to inflate into gathered
BlockInflater& syncInflater = *new BlockInflater;  // for the blocks of a file finished here after all
int finishedFatal = 0;  // REST_FATAL once a finished file could not be written
int finishSkipped = 0;  // files not written after it
std::unordered_set<std::string> finishingKeys;  // the entries handed over and not reaped yet

// A compressed block of a file that did not inflate, found after the walk
// passed it: reported as the walk reports it, with the file.
void ReportBadBlock(const char* path, const char* what, uint64_t at) {
  char why[160];
  snprintf(why, sizeof why, "%s at byte %llu of the session", what, static_cast<unsigned long long>(at));
  PAGLogMsg(3, 523, 300233);
  PAGLogMsg(3, 523, 300309, path, why);
}

// What the workers found, reported with each file's path; with wait, once
// every file handed over is finished.
void ReapFinished(bool wait) {
  if (finisher == nullptr) return;
  for (const std::unique_ptr<FinishJob>& job : finisher->TakeDone(wait)) {
    finishingKeys.erase(job->key);
    const char* path = job->path.c_str();
    if (job->skipped) {
      // Made, never written: removed again, as the restore ends before it.
      std::string_view leaf;
      const int dir = DestParent(job->key, &leaf, false);
      if (dir >= 0) unlinkat(dir, std::string(leaf).c_str(), 0);
      ++finishSkipped;
    }
    if (job->damage && !job->writeErr) {
      ReportBadBlock(path, job->damage, job->damageAt);
      totalRestoredBytes -= double(job->size);
      if (KVN_s) {
        KVN_s->kBytesToTarget = uint32_t(std::min(std::max(totalRestoredBytes, 0.0) / 1024, 4294967295.0));
        if (KVN_s->filesToTarget > 0) --KVN_s->filesToTarget;
        ++KVN_s->nFilesMissed;
      }
      continue;
    }
    if (job->writeErr || job->skipped) {
      if (job->writeErr) {
        PAGLogMsg(3, 523, 300021, "(Restore[ENDF]) ", path, strerror(job->writeErr));
        if (job->writeErr == ENOSPC) PAGLogMsg(1, 0, 280198);
      }
      finishedFatal = REST_FATAL;
      // Counted as restored when it was handed over.
      totalRestoredBytes -= double(job->size);
      if (KVN_s) {
        KVN_s->kBytesToTarget = uint32_t(std::min(std::max(totalRestoredBytes, 0.0) / 1024, 4294967295.0));
        if (KVN_s->filesToTarget > 0) --KVN_s->filesToTarget;
      }
    } else if (job->ownerErr || job->timesErr) {
      if (job->ownerErr) {
        PAGLogMsg(1, 0, 300009, path, strerror(job->ownerErr));
        PAGLogMsg(3, 523, 280088, path);
      }
      if (job->timesErr) {
        PAGLogMsg(1, 0, 280014, "(Restore[ENDF]) ", path, strerror(job->timesErr));
        PAGLogMsg(3, 523, 280087, path);
      }
    } else {
      continue;
    }
    if (KVN_s) ++KVN_s->nFilesMissed;
  }
  if (wait && finishSkipped) {
    PAGLogMsg(3, 523, 0, "(Restore[ENDF]) %d files after it are not restored: the restore stops there", finishSkipped);
    finishSkipped = 0;
  }
}

bool InRawSession() { return RawDevice != 0 || CurrentTapeFormat == TAPE_FORMAT_RAW; }

void SetAbort() {
  if (shmbuff) shmbuff->e.abortjob = 1;
  job.abortjob = 1;
}

bool JobAbortSet() { return shmbuff ? shmbuff->e.abortjob != 0 : job.abortjob != 0; }

void CountMissed() {
  if (missedCounted) return;
  missedCounted = true;
  if (KVN_s) ++KVN_s->nFilesMissed;
}

void CloseEntry() {
  gathering = false;
  gathered.clear();
  gatheredDeflated.clear();
  if (rest_fd >= 0) close(rest_fd);
  rest_fd = -1;
  createdFresh = false;
  createdBare = false;
  createdOwned = false;
  createdModed = false;
}

// Writes all of n bytes. 0, or -1 with errno.
int WriteAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= std::size_t(w);
  }
  return 0;
}

// Piece of a sparse file: every run of zeros is sought over instead of
// written, so holes come back as holes (the file is freshly created, so what
// is sought over reads as zeros). Runs are cut at 4 KiB file positions so
// that whole blocks stay unallocated. 0, or -1 with errno.
constexpr std::size_t kHoleGranule = 4096;
const unsigned char kZeroGranule[kHoleGranule] = {};

int WriteSparsePiece(int fd, const unsigned char* p, std::size_t n) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  std::size_t i = 0;
  while (i < n) {
    std::size_t runEnd = i;
    bool zero = false;
    for (bool first = true; runEnd < n; first = false) {
      const std::size_t seg = std::min(n - runEnd, kHoleGranule - std::size_t(uint64_t(pos) + runEnd) % kHoleGranule);
      const bool z = memcmp(p + runEnd, kZeroGranule, seg) == 0;
      if (first) zero = z;
      else if (z != zero) break;
      runEnd += seg;
    }
    const std::size_t len = runEnd - i;
    if (zero) {
      if (lseek(fd, off_t(len), SEEK_CUR) < 0) return -1;
      sparseSeen = true;
    } else if (WriteAll(fd, p + i, len) != 0) {
      return -1;
    }
    i = runEnd;
  }
  return 0;
}

void WriteFailed(const char* tag, int err) {
  PAGLogMsg(3, 523, 300021, tag, relativepath, strerror(err));
  if (err == ENOSPC) PAGLogMsg(1, 0, 280198);
  rest_err = REST_FATAL;
  CountMissed();
}

// The entry's gathered data written out: it is finished here after all.
// 0, or -1 when the write failed (reported).
int StopGathering(const char* tag) {
  if (!gathering) return 0;
  gathering = false;
  bool whole = true;
  FinishJob blocks;
  if (!gatheredDeflated.empty()) {
    blocks.data.swap(gathered);
    blocks.deflated.swap(gatheredDeflated);
    whole = FileFinisher::Inflate(&blocks, &syncInflater);
    gathered.swap(blocks.data);
  }
  int r = 0;
  if (!gathered.empty() && rest_fd >= 0 && WriteAll(rest_fd, gathered.data(), gathered.size()) != 0) {
    WriteFailed(tag, errno);
    r = -1;
  }
  gathered.clear();
  if (r == 0 && !whole) {
    ReportBadBlock(relativepath, blocks.damage, blocks.damageAt);
    CountMissed();
    rest_err = REST_DAMAGED_DATA;
    r = -1;
  }
  return r;
}

int FlushRawCache(const char* tag) {
  if (rawFill == 0 || rest_fd < 0) {
    rawFill = 0;
    return 0;
  }
  int r = WriteAll(rest_fd, rawCache, rawFill);
  int err = errno;
  rawFill = 0;
  if (r != 0) WriteFailed(tag, err);
  return r;
}

struct stat TapeStat() {
  struct stat st {};
  st.st_dev = unixStat.dev;
  st.st_ino = static_cast<ino_t>(UStatInode(unixStat));
  st.st_mode = unixStat.mode;
  st.st_nlink = unixStat.nlink;
  st.st_uid = unixStat.uid;
  st.st_gid = unixStat.gid;
  st.st_rdev = unixStat.rdev;
  st.st_atime = unixStat.atime;
  st.st_mtime = unixStat.mtime;
  st.st_size = static_cast<off_t>(entrySize);
  return st;
}

// ---- Where the entry goes ------------------------------------------------------------------------

// The entry's key below the destination, and its name in its directory (the
// tail of entryKey, so NUL-terminated).
std::string entryKey;
const char* entryLeaf = "";

// The path as the user knows it: the destination, then the key.
std::string Shown(std::string_view key) {
  std::string s(RestDestDir);
  if (s.empty() || s.back() != '/') s += '/';
  s.append(key);
  return s;
}

// The directory of the entry (made with its parents when make is set).
// -1 with errno when it cannot be reached.
int EntryDir(bool make) {
  std::string_view leaf;
  int fd = DestParent(entryKey, &leaf, make);
  entryLeaf = entryKey.c_str() + (leaf.data() - entryKey.data());
  return fd;
}

bool WayBlocked(int err) { return err == ELOOP || err == ENOTDIR; }

// The message of a walk that failed with err on the way to key: a link or a
// file where a directory should be, or a directory that could not be made.
void WayMessage(const char* tag, std::string_view key, int err) {
  const std::string path = Shown(key);
  if (WayBlocked(err)) {
    const std::string why = Shown(DestBlockedAt(key)) +
                            (err == ELOOP ? " is a symbolic link, not followed below the destination" : " is not a directory");
    PAGLogMsg(3, 523, 300007, path.c_str(), why.c_str());
  } else {
    PAGLogMsg(3, 523, 280018, tag, path.c_str(), strerror(err));
  }
}

// The entry's directory, made when missing; on failure the entry is missed
// with code (its message first).
int EntryDirOrFail(const char* tag, int code) {
  int fd = EntryDir(false);
  if (fd < 0 && errno == ENOENT) fd = EntryDir(true);
  if (fd >= 0) return fd;
  WayMessage(tag, entryKey, errno);
  rest_fail(code, relativepath);
  return -1;
}

// Files and nodes are made owner-only and get their modes once complete.
mode_t CreationMode() { return unixStat.mode & S_IRWXU; }

// ---- Command 20 --------------------------------------------------------------------------------------

void MakeDirectory(const _uname* u) {
  const char* tag = "(Restore[MKDIR]) ";
  errno = 0;
  rest_err = 0;
  IsHlnk = 0;
  missedCounted = false;
  entryIsFile = false;
  const char* path = u->shortpath[0] ? u->shortpath : ".";
  if (debugLevel > 1) PAGLogMsg(1, 0, 280195);
  if (UagCheckRestoreKey(path, &entryKey) != 0) {
    rest_err = REST_REFUSED;
    return;
  }
  if (UagIsRestoredLink(path)) {
    // A directory entry at a link this restore made would be set up through it.
    PAGLogMsg(3, 523, 0, "Not restoring %s: it is a symbolic link restored earlier", path);
    CountMissed();
    rest_err = REST_REFUSED;
    return;
  }
  if (!entryKey.empty()) {
    // Made owner-only; its mode, owner and times come when the directory
    // stack pops it, after its contents.
    int dir = EntryDir(false);
    if (dir < 0 && errno == ENOENT) dir = EntryDir(true);
    struct stat st {};
    int err = 0;
    if (dir < 0) {
      err = errno;
    } else if (fstatat(dir, entryLeaf, &st, DestWalkFollowsLinks() ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        PAGLogMsg(3, 523, 300007, Shown(entryKey).c_str(), "a symbolic link stands at its place");
        rest_err = REST_REFUSED;
        CountMissed();
        return;
      }
      if (!S_ISDIR(st.st_mode)) err = EEXIST;
    } else if (errno != ENOENT) {
      err = errno;
    } else if (mkdirat(dir, entryLeaf, S_IRWXU) != 0) {
      err = errno;
    }
    if (err) {
      if (dir < 0) WayMessage(tag, entryKey, err);
      else PAGLogMsg(3, 523, 300020, tag, Shown(entryKey).c_str(), strerror(err));
      rest_err = REST_NO_CREATE;
      CountMissed();
      return;
    }
  }
  ++myDir;
  UAG_DEBUG("Increase myDir to [%d] for directory (%s)", myDir, path);
}

// ---- Command 22 --------------------------------------------------------------------------------------

enum class Conflict { Create, Overwrite, Done };

Conflict ResolveConflict(const char* tag, bool announced) {
  for (;; announced = false) {
    if (debugLevel > 0 && !announced) PAGLogMsg(1, 0, 280196, static_cast<unsigned long long>(entrySize));
    const int dir = EntryDir(false);
    if (dir < 0 || fstatat(dir, entryLeaf, &Xstatb, AT_SYMLINK_NOFOLLOW) != 0) return Conflict::Create;
    if (finisher && finishingKeys.count(entryKey)) {
      // It may be a file of this session still being finished: decide on
      // what it will be.
      ReapFinished(true);
      if (fstatat(dir, entryLeaf, &Xstatb, AT_SYMLINK_NOFOLLOW) != 0) return Conflict::Create;
    }
    if (S_ISDIR(Xstatb.st_mode)) {
      rest_fail(REST_NO_CREATE, relativepath);
      return Conflict::Done;
    }
    switch (KVRestoreOpt) {
      case RESTORE_KEEP_EXISTING:
        rest_err = REST_KEPT;
        if (debugLevel > 0) PAGLogMsg(5, 523, 280085, relativepath);
        return Conflict::Done;
      case RESTORE_RENAME_NEW: {
        char old[sizeof relativepath];
        snprintf(old, sizeof old, "%s", relativepath);
        if (strlen(relativepath) + 12 >= sizeof relativepath) {
          rest_fail(REST_NO_CREATE, relativepath);
          return Conflict::Done;
        }
        rename_file(relativepath);
        if (UagCheckRestoreKey(relativepath, &entryKey) != 0) {
          rest_err = REST_REFUSED;
          return Conflict::Done;
        }
        if (debugLevel > 0) PAGLogMsg(1, 0, 280197, old, relativepath);
        const bool root = strcmp(RestDestDir, "/") == 0;
        PAGLogMsg(0x41, 0, 0, "%s Update Path LocalTmpPath=(%s%s%s)", tag, RestDestDir, root ? "" : "/", relativepath);
        continue;
      }
      case RESTORE_OVERWRITE_OLDER:
        if (time_t(unixStat.mtime) <= Xstatb.st_mtime) {
          rest_err = REST_KEPT;
          if (debugLevel > 0) PAGLogMsg(5, 523, 280085, relativepath);
          return Conflict::Done;
        }
        return Conflict::Overwrite;
      default:
        return Conflict::Overwrite;
    }
  }
}

// The disk file is about to be replaced: lock check, then removal. False when
// the entry is done.
bool PrepareOverwrite(const char* tag) {
  const int dir = EntryDir(false);
  if (dir < 0) return true;  // it went away meanwhile
  const bool mandatory = S_ISREG(Xstatb.st_mode) &&
                         (UagFlagIsSet(CheckLockFlag) || ((Xstatb.st_mode & S_ISGID) && !(Xstatb.st_mode & S_IXGRP)));
  if (mandatory) {
    int fd = openat(dir, entryLeaf, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const bool busy = errno == ETXTBSY;
      rest_fail(REST_NO_OPEN, relativepath);
      if (busy) rest_err = REST_KEPT;
      return false;
    }
    const int retries = qzqj ? qzqj->OpenFileInfo.nRetryCount : 0;
    const int interval = qzqj ? qzqj->OpenFileInfo.nRetryInterval : 0;
    int r = check_lock(fd, F_WRLCK, retries, interval);
    close(fd);
    if (r == -2) {
      rest_fail(REST_LOCKED, relativepath);
      return false;
    }
    if (r == -1) {
      rest_fail(REST_LOCK_CHECK, relativepath);
      PAGLogMsg(1, 0, 300018, tag, relativepath);
      return false;
    }
  }
  if (InRawSession()) {
    rawFill = 0;
    return true;
  }
  if (unlinkat(dir, entryLeaf, 0) != 0)
    PAGLogMsg(1, 0, 280020);
  else
    UagForgetRestoredLink(relativepath);
  return true;
}

// The entry becomes a second name of the file at key (its directory walked
// like the entry's own). False when the link could not be made.
bool LinkTo(const char* tag, const std::string& key, const char* shownTarget) {
  std::string_view targetLeaf = key;
  std::string targetDir;
  if (const std::size_t slash = key.rfind('/'); slash != std::string::npos) {
    targetDir = key.substr(0, slash);
    targetLeaf = std::string_view(key).substr(slash + 1);
  }
  const int from = DestOpenDirectory(targetDir);
  if (from < 0) {
    WayMessage(tag, key, errno);
    return false;
  }
  const std::string leaf(targetLeaf);
  int dir = EntryDir(false);
  if (dir >= 0) unlinkat(dir, entryLeaf, 0);
  int r = dir >= 0 ? linkat(from, leaf.c_str(), dir, entryLeaf, 0) : -1;
  if (r != 0 && (dir < 0 || errno == ENOENT)) {
    if ((dir = EntryDir(true)) < 0) {
      WayMessage(tag, entryKey, errno);
      close(from);
      return false;
    }
    r = linkat(from, leaf.c_str(), dir, entryLeaf, 0);
  }
  const int err = errno;
  close(from);
  if (r != 0) {
    PAGLogMsg(1, 523, 0, "Failure creating link '%s' to '%s'. Error %d", relativepath, shownTarget, err);
    return false;
  }
  return true;
}

// A later name of a file restored earlier becomes a hard link. False when the
// entry is done.
bool MakeHardLink(const char* tag) {
  if (unixStat.nlink <= 1 || S_ISDIR(unixStat.mode)) return true;
  if (CurrentTapeFormat == TAPE_FORMAT_TAR) {
    char target[4096];
    std::string key;
    if (GetTarHDLinkPath(target) != 0 || UagCheckRestoreKey(target, &key) != 0) {
      rest_err = REST_REFUSED;
      return false;
    }
    if (!LinkTo(tag, key, target)) rest_fail(REST_NO_LINK, relativepath);
    rest_err = REST_NO_DATA;
    IsHlnk = 1;
    return false;
  }
  struct stat st = TapeStat();
  const char* earlier = nullptr;
  switch (lookupml(relativepath, &st, &earlier)) {
    case -1:
      rest_fail(REST_NO_LINK, relativepath);
      return false;
    case 1: {
      std::string key;
      if (debugLevel >= 3) PAGLogMsg(1, 0, 280211, earlier, relativepath);
      if (UagRestoreKey(earlier, &key, nullptr) != 0 || !LinkTo(tag, key, earlier)) {
        rest_fail(REST_NO_LINK, relativepath);
        return false;
      }
      rest_err = REST_NO_DATA;
      IsHlnk = 1;
      if (damagedLinked.count({unixStat.dev, UStatInode(unixStat)})) {
        PAGLogMsg(3, 523, 300309, relativepath, "it is a hard link of a file the session does not hold whole");
        CountMissed();
      }
      const int dir = EntryDir(false);
      const struct timespec times[2] = {{time_t(unixStat.atime), 0}, {time_t(unixStat.mtime), 0}};
      struct stat now {};
      if (dir >= 0) {
        utimensat(dir, entryLeaf, times, AT_SYMLINK_NOFOLLOW);
        if (fstatat(dir, entryLeaf, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode))
          UagNoteRestoredLink(relativepath);
      }
      return false;
    }
    default:
      return true;
  }
}

void CreateRegular(const char* tag) {
  int dir = EntryDir(false);
  if (dir >= 0) {
    rest_fd = openat(dir, entryLeaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, CreationMode());
    if (rest_fd >= 0) return;
  }
  if ((dir = EntryDirOrFail(tag, REST_NO_CREATE)) < 0) return;
  rest_fd = openat(dir, entryLeaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, CreationMode());
  if (rest_fd >= 0) return;
  const int err = errno;
  PAGLogMsg(1, 0, 300007, relativepath, strerror(err));
  rest_fail(REST_NO_CREATE, relativepath);
  if (err == ENOSPC || err == ENFILE) rest_err = REST_FATAL;
}

// A plain file whose name is still free is created in one step: O_EXCL
// fails on anything that stands at the path (a symbolic link included), and
// the entry then takes the way through the conflict policy. True when the
// file was created.
bool MayCreateFresh() {
  if (!S_ISREG(unixStat.mode) || unixStat.nlink > 1 || InRawSession()) return false;
  return !(CurrentTapeFormat == TAPE_FORMAT_TAR && (tartype == 8 || tartype == 9));
}

bool CreateFresh() {
  if (debugLevel > 0) PAGLogMsg(1, 0, 280196, static_cast<unsigned long long>(entrySize));
  const int dir = EntryDir(false);
  if (dir < 0) return false;
  // A new file gets the process's owner (and its directory's group when
  // that is set-group-ID): when that is the entry's, no chown is needed. Such
  // a file may then start with its own mode when the umask takes nothing from
  // it, as nobody gains access a chown would take away; set-ID and sticky
  // bits always come last.
  const DestDirFacts& facts = DestParentFacts(dir);
  const mode_t mode = unixStat.mode & 07777;
  const bool owned = facts.ownerKnown && uid_t(unixStat.uid) == facts.uid && gid_t(unixStat.gid) == facts.gid;
  const bool moded = owned && facts.plainMode && (mode & 07000) == 0 && (mode & facts.umask) == 0;
  rest_fd = openat(dir, entryLeaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, moded ? mode : CreationMode());
  createdFresh = rest_fd >= 0;
  createdBare = createdFresh && !facts.passesFlags;
  createdOwned = createdFresh && owned;
  createdModed = createdFresh && moded;
  gathering = createdFresh && finisher != nullptr;
  return createdFresh;
}

void CreateSpecial(const char* tag) {
  const dev_t rdev = S_ISFIFO(unixStat.mode) ? 0 : dev_t(unixStat.rdev);
  const mode_t mode = (unixStat.mode & S_IFMT) | CreationMode();
  int dir = EntryDir(false);
  int r = dir < 0 ? -1 : mknodat(dir, entryLeaf, mode, rdev);
  if (r != 0 && (dir < 0 || errno == ENOENT)) {
    if ((dir = EntryDirOrFail(tag, REST_NO_NODE)) < 0) return;
    r = mknodat(dir, entryLeaf, mode, rdev);
  }
  if (r != 0 && errno != EEXIST) {
    const int err = errno;
    PAGLogMsg(1, 0, 280021);
    rest_fail(REST_NO_NODE, relativepath);
    if (err == ENOSPC) {
      PAGLogMsg(1, 0, 280198);
      rest_err = REST_FATAL;
    }
    return;
  }
  const bool made = r == 0;
  if (InRawSession() && (S_ISCHR(mode) || S_ISBLK(mode)) && entrySize > 0) {
    const bool jobDevice = RawDevice == 2 && RawDevName[0];
    const char* target = jobDevice ? RawDevName : relativepath;
    // The data of a raw device go to the job's device or to a device that was
    // already at the destination, never into a node the session just had made.
    if (made && !jobDevice) {
      PAGLogMsg(3, 523, 0, "Not writing the data of %s: the device node was made by this restore", relativepath);
      rest_fail(REST_NO_OPEN, relativepath);
      return;
    }
    if (debugLevel > 0) PAGLogMsg(1, 0, 280199, double(entrySize));
    const int at = jobDevice ? AT_FDCWD : EntryDir(false);
    rest_fd = at == -1 ? -1 : openat(at, jobDevice ? target : entryLeaf, O_WRONLY | O_CLOEXEC | (jobDevice ? 0 : O_NOFOLLOW));
    if (rest_fd < 0) {
      PAGLogMsg(1, 0, 300008, tag, target, strerror(errno));
      rest_fail(REST_NO_OPEN, relativepath);
    }
  }
}

void OpenFile(const _uname* u) {
  const char* tag = "(Restore[OPENFILE]) ";
  ReapFinished(false);
  if (JobAbortSet() || finishedFatal) {
    rest_err = REST_FATAL;
    return;
  }
  IsLnk = IsHlnk = 0;
  rest_err = 0;
  usRead = 0;
  missedCounted = false;
  entryIsFile = true;
  sparseSeen = false;
  linkLen = 0;
  linkpath[0] = '\0';
  RestAttrState = AttrStreamState{};
  CloseEntry();
  unixStat = u->f.file_info;
  entrySize = uint64_t(u->f.h_size) << 32 | u->f.size;
  snprintf(relativepath, sizeof relativepath, "%s", u->shortpath);
  if (KVN_s) {
    KVN_s->fileSize = u->f.size;
    KVN_s->HBfileSize = u->f.h_size;
  }
  const mode_t mode = unixStat.mode;
  isSpecial = S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode);
  // Unprivileged users can make FIFOs; device nodes need root (or a raw session).
  if (isSpecial && geteuid() != 0 && !InRawSession() && S_ISBLK(mode)) {
    rest_fail(REST_NO_NODE, relativepath);
    return;
  }
  if (relativepath[0] == '\0' || UagCheckRestoreKey(relativepath, &entryKey) != 0 || entryKey.empty()) {
    rest_err = REST_REFUSED;
    return;
  }
  // Nothing is made or looked at through a link (or a file) in the way; a
  // directory that is only missing is made later.
  if (EntryDir(false) < 0 && errno != ENOENT) {
    WayMessage("(Restore[OPENFILE]) ", entryKey, errno);
    rest_err = REST_REFUSED;
    CountMissed();
    return;
  }
  const bool fresh = MayCreateFresh();
  if (fresh && CreateFresh()) return;
  switch (ResolveConflict(tag, fresh)) {
    case Conflict::Done:
      return;
    case Conflict::Overwrite:
      if (!PrepareOverwrite(tag)) return;
      break;
    case Conflict::Create:
      break;
  }
  if (!MakeHardLink(tag)) return;
  if (S_ISLNK(mode)) {
    IsLnk = 1;
    return;
  }
  if (CurrentTapeFormat == TAPE_FORMAT_TAR && (tartype == 8 || tartype == 9)) {
    rest_err = REST_NO_DATA;
    return;
  }
  if (isSpecial) {
    CreateSpecial(tag);
    return;
  }
  if (InRawSession() && (S_ISCHR(mode) || S_ISBLK(mode))) return;
  CreateRegular(tag);
}

// ---- Commands 7 and 8 ---------------------------------------------------------------------------------

void AppendLinkText(const unsigned char* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
  n = std::min(n, sizeof linkpath - 1 - linkLen);
  memcpy(linkpath + linkLen, p, n);
  linkLen += n;
  linkpath[linkLen] = '\0';
}

void DataPiece(const unsigned char* p, uint32_t size, uint64_t offset, int flags) {
  const char* tag = "(Restore[MOF]) ";
  if (CurrentTapeFormat == TAPE_FORMAT_CPIO && cpiotype == 5) {
    snprintf(linkpath, sizeof linkpath, "%s", lnkname);
    return;
  }
  if (rest_err != 0) return;
  if (IsLnk) {
    // The piece is (part of) the link target; a target never exceeds the entry size.
    if (usRead < entrySize) AppendLinkText(p, std::min<uint64_t>(size, entrySize - usRead));
    usRead += size;
    return;
  }
  usRead += size;
  if (rest_fd < 0) return;
  if (gathering) {
    if (offset == 0 && !(flags & RS_SPARSE_PIECE) && gathered.size() + size <= kFinishMaxData) {
      gathered.insert(gathered.end(), p, p + size);
      return;
    }
    if (StopGathering(tag) != 0) return;
  }
  if (!InRawSession() || size >= kRawCacheSize) {
    if (FlushRawCache(tag) != 0) return;
    if (offset != 0) {
      sparseSeen = true;
      off_t r = (flags & RS_OFFSET_RELATIVE) ? lseek(rest_fd, off_t(offset), SEEK_CUR)
                                             : lseek(rest_fd, off_t(offset), SEEK_SET);
      if (r < 0) {
        WriteFailed(tag, errno);
        return;
      }
    }
    const bool holes = (flags & RS_SPARSE_PIECE) && !InRawSession() && S_ISREG(unixStat.mode);
    if (size && (holes ? WriteSparsePiece(rest_fd, p, size) : WriteAll(rest_fd, p, size)) != 0)
      WriteFailed(tag, errno);
    return;
  }
  while (size > 0) {
    std::size_t n = std::min<std::size_t>(size, kRawCacheSize - rawFill);
    memcpy(rawCache + rawFill, p, n);
    rawFill += n;
    p += n;
    size -= uint32_t(n);
    if (rawFill == kRawCacheSize && FlushRawCache(tag) != 0) return;
  }
}

// The file flags through the open descriptor of a regular file. A file this
// entry created has only what its directory passed on: none at all in most
// directories, so nothing is asked unless the entry carries flags; one ioctl
// otherwise shows whether anything is to change.
void RestoreFlagsFd(int fd, uint32_t flags) {
  if (createdBare && (flags & BSD_FLAGS_MAPPED) == 0) return;
  uint32_t now = 0;
  int r;
  if (createdFresh) {
    r = GetOpenFileFlags(fd, &now);
    if (r == 0 && now != LinuxToBsdFlags(BsdToLinuxFlags(flags, 0))) r = SetFileFlagsFd(fd, flags);
  } else {
    r = SetFileFlagsFd(fd, flags);
  }
  if (r != 0 && debugLevel > 3)
    PAGLogMsg(1, 0, 0, "(%s) chflags file %s failed", "UAGRestoreSpecificAttr", relativepath);
}

// The extended attributes of the entry in hand: after its data and owner (a
// change of either makes the kernel drop a file capability), before its times
// and flags. Through the open descriptor, else the entry's leaf in dir.
void RestoreExtendedAttributes(int fd, int dir) {
  if (RestAttrState.eas.empty()) return;
  if (UAGRestoreEAList(RestAttrState.eas, fd, dir, entryLeaf, relativepath) != 0) CountMissed();
  if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) UAGRestoreEA end", "tli_RS_Sparse_SendWS");
}

// An attribute stream the checks refused: named with the entry, which is not
// restored whole.
void AttrStreamRefused(bool dir, const char* what) {
  const char* path = relativepath;
  if (dir) path = GetURIndex() > 0 && URDirStack[GetURIndex() - 1].dname ? URDirStack[GetURIndex() - 1].dname : "";
  PAGLogMsg(3, 11, 280332, path, what ? what : "");
  if (!dir)
    CountMissed();
  else if (KVN_s)
    ++KVN_s->nFilesMissed;
}

// Mode, owner, times of a finished file through its descriptor (the path may
// no longer be what was opened), then the file flags by path.
void FinishFile(const char* tag) {
  const mode_t mode = unixStat.mode & 07777;
  int fd = rest_fd;
  bool ok = true;
  if (fd >= 0) {
    if ((!createdModed && fchmod(fd, mode) != 0) || (!createdOwned && fchown(fd, unixStat.uid, unixStat.gid) != 0) ||
        ((mode & (S_ISUID | S_ISGID)) && fchmod(fd, mode) != 0)) {
      PAGLogMsg(1, 0, 300009, relativepath, strerror(errno));
      rest_fail(REST_NO_OWNER, relativepath);
      ok = false;
    }
    RestoreExtendedAttributes(fd, -1);
    const struct timespec times[2] = {{time_t(unixStat.atime), 0}, {time_t(unixStat.mtime), 0}};
    if (futimens(fd, times) != 0) {
      PAGLogMsg(1, 0, 280014, tag, relativepath, strerror(errno));
      rest_fail(REST_NO_TIMES, relativepath);
      ok = false;
    }
  } else {
    // A node: never follow a link that stands at its path.
    struct stat now {};
    const int dir = EntryDir(false);
    if (dir < 0 || fstatat(dir, entryLeaf, &now, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(now.st_mode)) {
      rest_fail(REST_NO_OWNER, relativepath);
      return;
    }
    if (fchmodat(dir, entryLeaf, mode, 0) != 0 || fchownat(dir, entryLeaf, unixStat.uid, unixStat.gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ((mode & (S_ISUID | S_ISGID)) && fchmodat(dir, entryLeaf, mode, 0) != 0)) {
      PAGLogMsg(1, 0, 300009, relativepath, strerror(errno));
      rest_fail(REST_NO_OWNER, relativepath);
      ok = false;
    }
    RestoreExtendedAttributes(-1, dir);
    const struct timespec times[2] = {{time_t(unixStat.atime), 0}, {time_t(unixStat.mtime), 0}};
    if (utimensat(dir, entryLeaf, times, AT_SYMLINK_NOFOLLOW) != 0) {
      PAGLogMsg(1, 0, 280014, tag, relativepath, strerror(errno));
      rest_fail(REST_NO_TIMES, relativepath);
      ok = false;
    }
  }
  (void)ok;
  if (RestAttrState.haveFlags) {
    // A regular file takes its flags through the descriptor, last of all;
    // devices and FIFOs keep none on this platform.
    if (fd >= 0 && S_ISREG(unixStat.mode)) {
      RestoreFlagsFd(fd, RestAttrState.flags);
    } else if (debugLevel > 3) {
      PAGLogMsg(1, 0, 0, "(%s) chflags file %s failed", "UAGRestoreSpecificAttr", relativepath);
    }
    CloseEntry();
    if (debugLevel > 3) PAGLogMsg(1, 0, 0, "(%s) UAGRestoreSpecificAttr end", "tli_RS_Sparse_SendWS");
  }
  CloseEntry();
}

// The file in hand goes to a worker with its data, mode, owner and times.
void HandOver() {
  auto job = std::make_unique<FinishJob>();
  job->fd = rest_fd;
  job->data.swap(gathered);
  job->deflated.swap(gatheredDeflated);
  job->mode = unixStat.mode & 07777;
  job->chmod = !createdModed;
  job->chown = !createdOwned;
  job->uid = unixStat.uid;
  job->gid = unixStat.gid;
  job->times[0] = {time_t(unixStat.atime), 0};
  job->times[1] = {time_t(unixStat.mtime), 0};
  job->path = relativepath;
  job->key = entryKey;
  job->size = entrySize;
  rest_fd = -1;
  CloseEntry();
  finishingKeys.insert(entryKey);
  finisher->Submit(std::move(job));
}

void MakeSymlink(const char* tag) {
  if (CurrentTapeFormat == TAPE_FORMAT_TAR || CurrentTapeFormat == TAPE_FORMAT_CPIO)
    snprintf(linkpath, sizeof linkpath, "%s", lnkname);
  int dir = EntryDir(false);
  int r = dir < 0 ? -1 : symlinkat(linkpath, dir, entryLeaf);
  if (r != 0 && (dir < 0 || errno == ENOENT)) {
    if ((dir = EntryDirOrFail(tag, REST_NO_CREATE)) < 0) return;
    r = symlinkat(linkpath, dir, entryLeaf);
  }
  if (r != 0) {
    PAGLogMsg(1, 0, 280022, tag, linkpath, relativepath, strerror(errno));
    rest_fail(REST_NO_CREATE, relativepath);
    return;
  }
  UagNoteRestoredLink(relativepath);
  if (fchownat(dir, entryLeaf, unixStat.uid, unixStat.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    PAGLogMsg(1, 0, 280019, tag, relativepath, strerror(errno));
    rest_fail(REST_NO_OWNER, relativepath);
  }
  RestoreExtendedAttributes(-1, dir);
  const struct timespec times[2] = {{time_t(unixStat.atime), 0}, {time_t(unixStat.mtime), 0}};
  utimensat(dir, entryLeaf, times, AT_SYMLINK_NOFOLLOW);
}

void EndOfFile(const unsigned char* p, uint32_t size) {
  const char* tag = "(Restore[ENDF]) ";
  FlushRawCache(tag);
  if (IsLnk && rest_err == 0 && CurrentTapeFormat == TAPE_FORMAT_OLD && size) {
    if (usRead < entrySize) AppendLinkText(p, std::min<uint64_t>(size, entrySize - usRead));
  }
  usRead += size;
  if (rest_err != 0) CloseEntry();
  switch (rest_err) {
    case REST_NO_DATA:
      PAGLogMsg(1, 0, 280200, tag, relativepath);
      break;
    case REST_KEPT:
    case REST_REFUSED:
    case REST_DAMAGED_DATA:
      if (shmbuff) shmbuff->e.da_err = 0;
      return;
    case REST_OK:
    case REST_NO_WRITE:
      if (IsLnk) {
        MakeSymlink(tag);
        break;
      }
      if (gathering && size && gathered.size() + size <= kFinishMaxData) {
        gathered.insert(gathered.end(), p, p + size);
        size = 0;
      }
      if (size && StopGathering(tag) != 0) {
        CloseEntry();
        return;
      }
      if (size && rest_fd >= 0) {
        if (WriteAll(rest_fd, p, size) != 0) {
          const int err = errno;
          if (err == ENOSPC) {
            PAGLogMsg(1, 0, 280198);
          } else {
            rest_fail(REST_NO_WRITE, relativepath);
          }
          rest_err = REST_FATAL;
          CloseEntry();
          return;
        }
      }
      // Pieces placed by offset or zeros sought over may end in a hole: the
      // file still reaches the end of its last piece and its recorded size.
      if (sparseSeen && rest_fd >= 0 && S_ISREG(unixStat.mode)) {
        struct stat now {};
        const off_t end = std::max<off_t>(lseek(rest_fd, 0, SEEK_CUR), off_t(entrySize));
        if (fstat(rest_fd, &now) == 0 && now.st_size < end && ftruncate(rest_fd, end) != 0) {
          if (errno == ENOSPC) PAGLogMsg(1, 0, 280198);
          else rest_fail(REST_NO_WRITE, relativepath);
          rest_err = REST_FATAL;
          CloseEntry();
          return;
        }
      }
      if (!isSpecial && rest_fd < 0 && !InRawSession()) break;  // not created: nothing to finish
      // Files with extended attributes, or flags to set, are finished here.
      if (gathering && !sparseSeen && RestAttrState.eas.empty() &&
          (!RestAttrState.haveFlags || (createdBare && (RestAttrState.flags & BSD_FLAGS_MAPPED) == 0))) {
        HandOver();
        break;
      }
      if (StopGathering(tag) != 0) {
        CloseEntry();
        return;
      }
      FinishFile(tag);
      break;
    default:
      return;
  }
  if (rest_err == REST_OK || rest_err == REST_NO_DATA || rest_err == REST_NO_OWNER || rest_err == REST_NO_TIMES) {
    totalRestoredBytes += double(entrySize);
    if (KVN_s) {
      KVN_s->kBytesToTarget = uint32_t(std::min(totalRestoredBytes / 1024, 4294967295.0));
      ++KVN_s->filesToTarget;
      KVN_s->xferSize = KVN_s->HBxferSize = 0;
    }
  }
}

void EndOfJob() {
  ReapFinished(true);
  FlushSummaryBatch();
  if (debugLevel > 0) PAGLogMsg(1, 0, 280162, int(nMsecs), int(getpid()));
  if (RestoreEndReportHook) RestoreEndReportHook(shmbuff ? shmbuff->e.rootPath : RestDestDir, myDir);
  if (!shmbuff) return;
  shmbuff->e.eoj = 1;
  while (shmbuff && shmbuff->count > 0) {
    if (debugLevel > 3) UAG_DEBUG("Waiting for shmcount to zero at EOJ - current %d", int(shmbuff->count));
    if (countdown() != 0) break;
  }
}

}  // namespace

// ---- Entry record ------------------------------------------------------------------------------------

int init_stat(_uname* u, const FILE_HEADER* h, const char* shortpath) {
  memset(&u->f, 0, sizeof u->f);
  u->f.file_info = GetFileHeaderUStat(*h);
  u->f.wr_time = uint16_t(h->time & 0xFFFF);
  u->f.wr_date = uint16_t(h->time >> 16);
  u->f.size = h->fSize;
  u->f.attrib = uint8_t(h->attributes & 0xFF);
  u->f.h_size = h->rSize;
  const std::size_t n = strlen(shortpath ? shortpath : "");
  if (n >= UNAME_PATH_SIZE) {
    u->shortpath[0] = '\0';
    return -1;
  }
  memcpy(u->shortpath, shortpath ? shortpath : "", n + 1);
  return 0;
}

// ---- Set-up ---------------------------------------------------------------------------------------------

namespace {

std::string Normalised(const char* path) {
  std::string p(path ? path : "");
  std::string out;
  for (char c : p)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

int IsOriginalPlace(const char* destDir, uint32_t options, const char* commonSrcDir) {
  const std::string dest = Normalised(destDir);
  if (dest == "/" || (options & RESTORE_OPT_ORIGINAL_PLACE)) return 1;
  return !(options & (RESTORE_OPT_WHOLE_PATH | RESTORE_OPT_BASE_DIR)) && !dest.empty() &&
         dest == Normalised(commonSrcDir);
}

void InitObjectRestore(const char* destDir, uint32_t options, const char* commonSrcDir) {
  snprintf(RestDestDir, sizeof RestDestDir, "%s", destDir ? destDir : "");
  RestJobOptions = options;
  RestCommonSrcDir = commonSrcDir ? commonSrcDir : "";
  CloseEntry();
  rest_err = 0;
  IsLnk = IsHlnk = isSpecial = 0;
  usRead = 0;
  myDir = 0;
  rawFill = 0;
  callCount = 0;
  totalRestoredBytes = 0;
  damagedLinked.clear();
  UagForgetAllRestoredLinks();
  ResetEARefusals();
  P16AttrRefusedHook = AttrStreamRefused;
  DestWalkBegin(IsOriginalPlace(RestDestDir, options, RestCommonSrcDir));
  delete finisher;
  finisher = RestoreFinishWorkers > 0 ? new FileFinisher(RestoreFinishWorkers, kFinishBatchFiles, kFinishBatchBytes, kFinishMaxBatches) : nullptr;
  finishedFatal = 0;
  finishSkipped = 0;
  finishingKeys.clear();
}

int FinishRestoredFiles() {
  ReapFinished(true);
  return finishedFatal;
}

void EndObjectRestore() {
  CloseEntry();
  ReapFinished(true);
  delete finisher;
  finisher = nullptr;
  UagForgetAllRestoredLinks();
  DestWalkEnd();
}

// ---- The state machine --------------------------------------------------------------------------------

void rest_fail(int code, const char* path) {
  rest_err = uint8_t(code);
  const char* p = path ? path : "";
  switch (code) {
    case REST_NO_CREATE: PAGLogMsg(3, 523, 280084, p); break;
    case REST_NO_OWNER: PAGLogMsg(3, 523, 280088, p); break;
    case REST_NO_TIMES: PAGLogMsg(3, 523, 280087, p); break;
    case REST_NO_WRITE: PAGLogMsg(3, 523, 280089, p); break;
    case REST_NO_LINK: PAGLogMsg(3, 523, 280086, p); break;
    case REST_NO_NODE: PAGLogMsg(3, 523, 280083, p); break;
    case REST_NO_OPEN: PAGLogMsg(3, 523, 300017, "", p, strerror(errno)); break;
    case REST_LOCK_CHECK: PAGLogMsg(3, 523, 280078, p); break;
    case REST_LOCKED: PAGLogMsg(3, 523, 280079, p); break;
    case REST_KEPT:
      if (debugLevel > 0) PAGLogMsg(5, 523, 280085, p);
      return;
    default: break;
  }
  if (code == REST_NO_CREATE || code == REST_NO_WRITE || code == REST_NO_NODE || code == REST_LOCKED) {
    if (shmbuff) shmbuff->e.pa_err = 2;
  }
  CountMissed();
}

int tli_RS_SendWS(int command, const void* buffer, uint32_t size) {
  return tli_RS_Sparse_SendWS(command, buffer, size, 0, 0);
}

int tli_RS_Sparse_SendWS(int command, const void* buffer, uint32_t size, uint64_t offset, int flags) {
  SetENVShm(rest_err);
  if (LocalBackupOption && ++callCount % 64 == 0) {
    UAG_DEBUG("Check if job is cancelled/aborted (%d)", int(callCount));
    FlushSummaryBatch();
    PAGWatchAbort();
    if (IsJobCancelledByTask()) {
      SetAbort();
      return 100;
    }
    PAGWatchDog(0);
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  switch (command) {
    case RS_MKDIR:
      if (buffer) MakeDirectory(static_cast<const _uname*>(buffer));
      break;
    case RS_OPENFILE:
      if (buffer) OpenFile(static_cast<const _uname*>(buffer));
      break;
    case RS_MOF:
      DataPiece(bytes, bytes ? size : 0, offset, flags);
      break;
    case RS_ENDF:
      EndOfFile(bytes, bytes ? size : 0);
      break;
    case RS_TRAILER:
      PAGLogMsg(3, 11, 280255, relativepath);
      break;
    case RS_DAMAGED:
      if (bytes) PAGLogMsg(3, 523, 300309, relativepath, reinterpret_cast<const char*>(bytes));
      StopGathering("(Restore[MOF]) ");
      CloseEntry();
      CountMissed();
      if (entryIsFile && unixStat.nlink > 1) damagedLinked.insert({unixStat.dev, UStatInode(unixStat)});
      break;
    case RS_ABORT:
      PAGLogMsg(1, 0, 300024);
      UAG_DEBUG("%s", "ABORT");
      SetAbort();
      break;
    case RS_EOJ:
      EndOfJob();
      break;
    case RS_NOP:
      break;
    default:
      PAGLogMsg(1, 0, 280024, "(tli_RS_SendWS) ", command);
      break;
  }
  return 0;
}

bool tli_RS_TakeDeflated(const unsigned char* p, uint32_t csize, uint32_t osize, uint64_t sessionAt) {
  if (!gathering || rest_err != 0 || IsLnk || rest_fd < 0 || gathered.size() + osize > kFinishMaxData) return false;
  FinishDeflated d;
  d.at = gathered.size();
  d.osize = osize;
  d.bytes.assign(p, p + csize);
  d.sessionAt = sessionAt;
  gatheredDeflated.push_back(std::move(d));
  gathered.resize(gathered.size() + osize);
  usRead += osize;
  return true;
}

int GetTarHDLinkPath(char* out) {
  std::string name(lnkname);
  std::string part = name;
  if (!(RestJobOptions & RESTORE_OPT_WHOLE_PATH)) {
    std::string common(RestCommonSrcDir ? RestCommonSrcDir : "");
    if (RestJobOptions & RESTORE_OPT_BASE_DIR) {
      std::size_t s = common.find('/', 1);
      common = s == std::string::npos ? std::string() : common.substr(0, s);
      if (common.empty()) common = RestCommonSrcDir ? RestCommonSrcDir : "";
    }
    std::string cmp = common;
    if (!name.empty() && name[0] != '/' && !cmp.empty() && cmp[0] == '/') cmp.erase(0, 1);
    if (!cmp.empty() && name.compare(0, cmp.size(), cmp) == 0 &&
        (name.size() == cmp.size() || name[cmp.size()] == '/'))
      part = name.substr(cmp.size());
  }
  std::string root(RestDestDir);
  std::string target = root;
  if (!(root.size() && root.back() == '/') && !(part.size() && part[0] == '/')) target += '/';
  target += part;
  if (target.size() >= 4096) return -1;
  memcpy(out, target.c_str(), target.size() + 1);
  return 0;
}
